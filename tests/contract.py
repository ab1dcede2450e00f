#!/usr/bin/env python3
"""The program's contract, tested as a black box: what it writes to standard
output and standard error, and how it exits, for what it reads.

Groups: Figures, Terminal, ReadErrors, WriteErrors, Memory (see common.py
for the settings). Memory also takes:

  PEAK_RSS    the helper that reports a command's peak memory
  SCANF_READ  a program that reads the size with scanf("%d")
"""

import errno
import fcntl
import functools
import os
import pty
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import typing
import unittest

from common import (COMMAND, EOL, PROGRAM, PROMPT, WINDOWS, causes, figure,
                    first_bytes, main, run)

if not PROGRAM:
    sys.exit("PYRAMID is not set: it names the program under test, as in\n"
             "  PYRAMID=build/release/pyramid "
             "CAUSES=build/release/tests/causes "
             "python3 tests/contract.py Figures\n"
             "(tests/common.py lists every setting)")

# The figures of the smallest sizes, written out by hand, to check figure().
LITERAL = {
    1: b"*\n",
    2: b"***\n *\n",
    3: b"*****\n ***\n  *\n",
}


# What the program reads, and the size it must draw for it.
CASES = [
    ("size 1", b"1\n", 1),
    ("size 2", b"2\n", 2),
    ("size 3", b"3\n", 3),
    ("size 4", b"4\n", 4),
    ("size 300", b"300\n", 300),
    ("size 0", b"0\n", 0),
    ("negative size", b"-5\n", 0),
    ("white space and empty lines first", b"  \t\n\n \r\n 4\n", 4),
    ("a vertical tab and a form feed are white space too", b"\v\f4\n", 4),
    ("plus sign", b"+4\n", 4),
    ("minus sign", b"-4\n", 0),
    ("letters right after the number", b"5abc\n", 5),
    ("a second number on the line", b"3 9\n", 3),
    ("a second line", b"2\n7\n", 2),
    ("no line end", b"6", 6),
    ("leading zeros are decimal", b"010\n", 10),
    ("more leading zeros than any number has digits", b"0" * 25 + b"3\n", 3),
    ("a hex prefix stops at the x", b"0x7\n", 0),
    ("a decimal point stops the number", b"3.9\n", 3),
    ("empty input", b"", 0),
    ("white space only", b" \n\t\n", 0),
    ("letters", b"abc\n", 0),
    ("a lone sign", b"-\n", 0),
    ("a sign apart from its digits", b"+ 5\n", 0),
    ("a NUL byte before the digits", b"\x005\n", 0),
    ("the lowest int", b"-2147483648\n", 0),
    ("below the lowest int", b"-2147483649\n", 0),
    ("far below the lowest int", b"-99999999999999999999\n", 0),
]

# Sizes whose top row is longer than anyone will wait for: the output starts
# with the prompt and then asterisks only. Sizes above INT_MAX mean INT_MAX.
ENDLESS = [
    ("top row of INT_MAX asterisks", b"1073741824\n"),
    ("top row of INT_MAX + 2 asterisks", b"1073741825\n"),
    ("INT_MAX", b"2147483647\n"),
    ("INT_MAX + 1", b"2147483648\n"),
    ("2**32 + 3, not 3", b"4294967299\n"),
    ("twenty digits", b"99999999999999999999\n"),
]


class Figures(unittest.TestCase):
    def test_figure_matches_the_literal_figures(self):
        for size, literal in LITERAL.items():
            self.assertEqual(figure(size), literal)

    def test_cases(self):
        for what, stdin, size in CASES:
            with self.subTest(what, stdin=stdin):
                result = run(stdin)
                expected = PROMPT + figure(size, EOL)
                self.assertEqual(result.stdout, expected)
                self.assertEqual(
                    len(result.stdout),
                    len(PROMPT) + size * (3 * size + 1) // 2
                    + size * (len(EOL) - 1))
                self.assertEqual(result.returncode, 0)
                if not WINDOWS:  # Wine may talk on standard error itself.
                    self.assertEqual(result.stderr, b"")

    def test_arguments_are_ignored(self):
        result = run(b"2\n", args=["--help", "5"])
        self.assertEqual(result.stdout, PROMPT + figure(2, EOL))
        self.assertEqual(result.returncode, 0)

    def test_endless_figures_start_with_asterisks_only(self):
        count = 4096
        for what, stdin in ENDLESS:
            with self.subTest(what, stdin=stdin):
                self.assertEqual(first_bytes(stdin, len(PROMPT) + count),
                                 PROMPT + b"*" * count)

    def test_a_top_row_of_millions_of_asterisks_is_whole(self):
        # Too long to draw in full, but its first row ends where the
        # geometry says: 2 * size - 1 asterisks, then the second row's blank.
        size = 1_500_000
        start = PROMPT + b"*" * (2 * size - 1) + EOL + b" *"
        self.assertEqual(first_bytes(b"%d\n" % size, len(start)), start)


def openpty(test):
    """A pseudo-terminal, or the test skipped where the machine has none
    (a build chroot without /dev/pts)."""
    try:
        return pty.openpty()
    except OSError as error:
        test.skipTest("this machine gives no pseudo-terminal (%s): is "
                      "/dev/pts mounted?" % error)


class Terminal(unittest.TestCase):
    """On a terminal the prompt must show before anything is typed."""

    def read_some(self, fd, timeout=30):
        ready, _, _ = select.select([fd], [], [], timeout)
        self.assertTrue(ready, "no output within %d s" % timeout)
        try:
            return os.read(fd, 4096)
        except OSError as err:  # the terminal is gone once the program ends
            if err.errno == errno.EIO:
                return b""
            raise

    def test_prompt_then_echo_then_rows(self):
        master, slave = openpty(self)
        proc = subprocess.Popen(COMMAND, stdin=slave, stdout=slave,
                                stderr=slave, start_new_session=True)
        os.close(slave)
        try:
            seen = b""
            while len(seen) < len(PROMPT):
                chunk = self.read_some(master)
                self.assertTrue(chunk, "output ended before the prompt")
                seen += chunk
            self.assertEqual(seen, PROMPT)
            self.assertIsNone(proc.poll(), "ended before reading a size")

            os.write(master, b"3\n")
            expected = PROMPT + b"3\r\n" + b"*****\r\n ***\r\n  *\r\n"
            while True:
                chunk = self.read_some(master)
                if not chunk:
                    break
                seen += chunk
                # A program that does not stop is not read without end.
                self.assertLessEqual(len(seen), len(expected), seen[:100])
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            proc.kill()
            proc.wait()
            os.close(master)
        # The terminal echoes the typed line and turns each \n into \r\n.
        self.assertEqual(seen, expected)


def close_stdout():
    os.close(1)


def close_stdin():
    os.close(0)


def reopened(test, preexec, fd):
    """Skips the test where a new process finds the descriptor fd open all
    the same once preexec closed it: what the environment preloads (such as
    libfaketime) may open a file of its own, which takes the lowest free
    descriptor."""
    if subprocess.run([sys.executable, "-c", "import os; os.fstat(%d)" % fd],
                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, preexec_fn=preexec,
                      check=False).returncode == 0:
        test.skipTest("in this environment a new process finds its closed "
                      "descriptor %d open again: something it preloads "
                      "(LD_PRELOAD=%s) opens a file that takes its place"
                      % (fd, os.environ.get("LD_PRELOAD", "")))


def limit_file_size(limit):
    """Writes to files past limit bytes fail with EFBIG instead of killing.
    Standard error is a file too, so its message must fit."""
    def preexec():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


def unread_bytes(fd):
    """How many bytes wait to be read on a terminal."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def syscall(pid):
    """The system call a process waits in and its arguments, as
    /proc/PID/syscall gives them (its number first), or [] if it is gone."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()
    except OSError:
        return []


@functools.lru_cache(maxsize=None)
def read_syscall():
    """The number of read(2) on this machine, as /proc/PID/syscall gives it:
    learnt from a process that does nothing but wait in a read of its
    standard input, whatever the processor or personality."""
    with subprocess.Popen([sys.executable, "-c",
                           "import os; os.read(0, 1)"],
                          stdin=subprocess.PIPE) as reader:
        try:
            deadline = time.monotonic() + 60
            seen = []
            while time.monotonic() < deadline:
                now = syscall(reader.pid)[:2]
                # Still in the same call a moment later, on descriptor 0.
                if now[1:] == ["0x0"] and seen == now:
                    return now[0]
                seen = now
                time.sleep(0.05)
            raise AssertionError("no process was seen waiting in read(2)")
        finally:
            reader.kill()


def waits_reading(pid):
    """Whether the process waits in read(2) on its standard input."""
    return syscall(pid)[:2] == [read_syscall(), "0x0"]


def failure(kind, code):
    """The line a failed read or write writes on standard error, in the
    words of the program's C library."""
    cause = causes()[errno.errorcode[code]]
    return ("pyramid: %s error: %s" % (kind, cause)).encode() + EOL


class Failures(unittest.TestCase):
    """What a failed read or write gets: the prompt if it could be written,
    one line on standard error, and status 1."""

    def assert_failed(self, result, kind, code):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, failure(kind, code))


class ReadErrors(Failures):
    def test_input_that_cannot_be_read(self):
        directory = os.open("/", os.O_RDONLY)
        self.addCleanup(os.close, directory)
        cases = [
            # (what, standard input, set-up in the child, errno; under Wine
            # every such read fails with EINVAL)
            ("standard input is a directory", directory, None,
             errno.EISDIR),
            ("standard input is closed", subprocess.DEVNULL, close_stdin,
             errno.EBADF),
        ]
        for what, stdin, preexec, code in cases:
            with self.subTest(what):
                if preexec is close_stdin:
                    reopened(self, preexec, 0)
                result = run(stdin=stdin, preexec_fn=preexec)
                self.assertEqual(result.stdout, PROMPT, result)
                self.assert_failed(result, "read",
                                   errno.EINVAL if WINDOWS else code)

    @unittest.skipIf(WINDOWS, "Wine takes a failed terminal read for its end")
    def test_digits_then_a_failed_read(self):
        # A raw terminal whose other side closes fails a read that waits on
        # it with EIO: the digits read before it may be only part of the
        # number. (A read that starts once the hang-up is through reads the
        # end of input instead, so the other side closes only when the
        # program, or the emulator running it, waits in read(2).)
        master, slave = openpty(self)
        tty.setraw(slave)
        os.write(master, b"12")

        def hang_up_while_read_waits(proc):
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not (
                    unread_bytes(slave) == 0 and waits_reading(proc.pid)):
                time.sleep(0.01)
            os.close(master)

        try:
            result = run(stdin=slave, while_running=hang_up_while_read_waits)
        finally:
            os.close(slave)
        self.assertEqual(result.stdout, PROMPT, result)
        self.assert_failed(result, "read", errno.EIO)


class WriteCase(typing.NamedTuple):
    """A write that fails: what it is, what is typed, and the cause; where
    standard output goes (/dev/full, or a file that takes what is written,
    after set_up runs in the child); whether it is tried under Wine, and the
    cause there when Wine's differs."""
    what: str
    stdin: bytes
    cause: int
    on_full_disk: bool = False
    set_up: typing.Optional[typing.Callable[[], None]] = None
    written: bytes = b""
    under_wine: bool = True
    wine_cause: typing.Optional[int] = None


class WriteErrors(Failures):
    def test_failed_writes(self):
        limit = 1 << 20
        endless = PROMPT + b"*" * limit
        cases = [
            WriteCase("full disk: the prompt fails, and a size 3 is never "
                      "read", b"3\n", errno.ENOSPC, on_full_disk=True),
            WriteCase("full disk: the prompt fails, and a size 0 is never "
                      "read", b"0\n", errno.ENOSPC, on_full_disk=True),
            WriteCase("full disk: the prompt fails, and an endless size is "
                      "never read", b"2147483647\n", errno.ENOSPC,
                      on_full_disk=True),
            WriteCase("closed: the prompt fails", b"3\n", errno.EBADF,
                      set_up=close_stdout, written=b""),
            # Wine reports a write cut short by the limit as a success.
            WriteCase("file size limit: the last flush fails", b"30\n",
                      errno.EFBIG, set_up=limit_file_size(100),
                      written=(PROMPT + figure(30))[:100],
                      under_wine=False),
            WriteCase("file size limit: a row of an endless figure fails",
                      b"2147483647\n", errno.EFBIG,
                      set_up=limit_file_size(limit), written=endless[:limit],
                      wine_cause=errno.EINVAL),
        ]
        for case in cases:
            code = case.cause
            if WINDOWS:
                if not case.under_wine:
                    continue
                code = case.wine_cause or case.cause
            with self.subTest(case.what):
                if case.on_full_disk:
                    with open("/dev/full", "wb") as full, \
                            tempfile.TemporaryFile() as given:
                        given.write(case.stdin)
                        given.seek(0)
                        result = run(stdin=given, stdout=full)
                        # The program shares the file's offset: had it read
                        # the size, the offset would have moved.
                        self.assertEqual(
                            os.lseek(given.fileno(), 0, os.SEEK_CUR), 0,
                            "the size was read after the prompt failed")
                else:
                    if case.set_up is close_stdout:
                        reopened(self, close_stdout, 1)
                    result = run(case.stdin, preexec_fn=case.set_up)
                    self.assertEqual(result.stdout, case.written)
                self.assert_failed(result, "write", code)

    def test_a_reader_that_goes_away(self):
        def ignore_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        if WINDOWS:
            cases = [
                # Windows has no broken-pipe signal.
                ("it ends quietly with status 1", None, 1, b""),
            ]
        else:
            cases = [
                # (what, set-up in the child, status, standard error)
                ("the broken-pipe signal ends it, as any filter", None,
                 -signal.SIGPIPE, b""),
                ("with that signal ignored, the failed write is reported",
                 ignore_sigpipe, 1, failure("write", errno.EPIPE)),
            ]
        for what, preexec, status, stderr in cases:
            with self.subTest(what), tempfile.TemporaryFile() as err, \
                    subprocess.Popen(COMMAND, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=err,
                                     preexec_fn=preexec) as proc:
                if WINDOWS:
                    # Wine reports a pipe write that the reader's leaving
                    # cuts short as "Invalid argument", with no Windows
                    # cause, where Windows fails the write whole. So the
                    # reader goes before the figure starts, and every write
                    # of it fails whole.
                    self.assertEqual(proc.stdout.read(len(PROMPT)), PROMPT)
                    proc.stdout.close()
                    proc.stdin.write(b"2147483647\n")
                    proc.stdin.close()
                else:
                    proc.stdin.write(b"2147483647\n")
                    proc.stdin.close()
                    self.assertEqual(proc.stdout.read(100),
                                     PROMPT + b"*" * 80)
                    proc.stdout.close()
                try:
                    self.assertEqual(proc.wait(timeout=60), status)
                finally:
                    proc.kill()
                err.seek(0)
                self.assertEqual(err.read(), stderr)


class Memory(unittest.TestCase):
    """Peak memory must not grow with the size nor with the input's length."""

    LIMIT_KIB = 1024

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.inputs = {}
        for name, data in [("size 3", b"3\n"), ("size 3000", b"3000\n"),
                           ("20 MB of digits", b"0" * 20_000_000 + b"3\n")]:
            path = os.path.join(cls.tmp.name, name)
            with open(path, "wb") as f:
                f.write(data)
            cls.inputs[name] = path

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def peak_kib(self, program, name):
        with open(self.inputs[name], "rb") as stdin:
            result = subprocess.run(
                [os.environ["PEAK_RSS"], program], stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                timeout=300, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        last = result.stderr.decode().split()
        self.assertEqual(last[-2], "peak_rss_kib")
        return int(last[-1])

    def test_peak_stays_flat(self):
        base = self.peak_kib(PROGRAM, "size 3")
        for name in ["size 3000", "20 MB of digits"]:
            with self.subTest(name):
                peak = self.peak_kib(PROGRAM, name)
                self.assertLessEqual(abs(peak - base), self.LIMIT_KIB,
                                     "%s: %d KiB, size 3: %d KiB"
                                     % (name, peak, base))

    def test_the_check_catches_a_read_that_keeps_the_digits(self):
        program = os.environ["SCANF_READ"]
        base = self.peak_kib(program, "size 3")
        peak = self.peak_kib(program, "20 MB of digits")
        self.assertGreater(peak - base, self.LIMIT_KIB)


if __name__ == "__main__":
    main()

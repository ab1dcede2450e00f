#!/usr/bin/env python3
"""Black-box tests of pyramid: what it writes and how it exits for what it reads.

Run groups by naming them: test_pyramid.py Figures (or Terminal, ReadErrors,
WriteErrors, Memory, Linkage, Manual, Packages, Reproducible, WindowsImports,
WindowsPackage). Settings come from the environment:

  PYRAMID          the program under test
  PYRAMID_WINDOWS  1 when it is the Windows build: its figure's line ends are
                   CRLF, and it runs under wine (found on the PATH)
  PEAK_RSS         the helper that reports a command's peak memory (Memory)
  SCANF_READ       a program that reads the size with scanf("%d") (Memory)
  MANUAL, LICENSE  the manual page's and the license's sources
  PACKAGES         the folder of the Linux packages (Packages)
  ZIP              the Windows package (WindowsPackage)
  VERSION          the version the packages carry
  SOURCE_DIR       the project's git checkout (Reproducible)
"""

import errno
import fcntl
import glob
import gzip
import hashlib
import os
import pty
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import termios
import threading
import time
import tty
import unittest
import zipfile

PROGRAM = os.environ.get("PYRAMID", "")
WINDOWS = os.environ.get("PYRAMID_WINDOWS") == "1"
WINE = shutil.which("wine") or ""
COMMAND = [WINE, PROGRAM] if WINDOWS else [PROGRAM]
EOL = b"\r\n" if WINDOWS else b"\n"
PROMPT = b"Enter pyramid size: "

# The figures of the smallest sizes, written out by hand, to check figure().
LITERAL = {
    1: b"*\n",
    2: b"***\n *\n",
    3: b"*****\n ***\n  *\n",
}


def figure(size, eol=b"\n"):
    """The inverted pyramid of a size, drawn from its geometry: on a grid
    2*size-1 columns wide, row r holds an asterisk wherever the column is at
    most size-1-r away from the centre column; blanks at the end are cut."""
    centre = size - 1
    rows = []
    for row in range(size):
        reach = size - 1 - row
        cells = "".join("*" if abs(col - centre) <= reach else " "
                        for col in range(2 * size - 1))
        rows.append(cells.rstrip().encode() + eol)
    return b"".join(rows)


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
    ("plus sign", b"+4\n", 4),
    ("minus sign", b"-4\n", 0),
    ("letters right after the number", b"5abc\n", 5),
    ("a second number on the line", b"3 9\n", 3),
    ("a second line", b"2\n7\n", 2),
    ("no line end", b"6", 6),
    ("leading zeros are decimal", b"010\n", 10),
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


def run(data=None, args=(), stdout=None, preexec_fn=None, stdin=None,
        command=None):
    """Runs the program (or command) to its end, with data (or, if it is
    None, stdin) on its standard input: its status, its standard output
    (unless stdout names where it goes instead) and its standard error.
    Output goes through files, not pipes, since Wine's helper processes keep
    a pipe open for seconds after the program ends."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run((command or COMMAND) + list(args), input=data,
                              stdin=stdin,
                              stdout=out if stdout is None else stdout,
                              stderr=err, preexec_fn=preexec_fn,
                              timeout=120, check=False)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode,
                                           out.read(), err.read())


def first_bytes(stdin, count):
    """The first count bytes of the output (fewer if it ends sooner); then the
    program is stopped."""
    with subprocess.Popen(COMMAND, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as proc:
        watchdog = threading.Timer(120, proc.kill)
        watchdog.start()
        try:
            proc.stdin.write(stdin)
            proc.stdin.close()
            data = b""
            while len(data) < count:
                chunk = proc.stdout.read1(count - len(data))
                if not chunk:
                    break
                data += chunk
        finally:
            watchdog.cancel()
            proc.kill()
    return data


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
        master, slave = pty.openpty()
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
            while True:
                chunk = self.read_some(master)
                if not chunk:
                    break
                seen += chunk
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            proc.kill()
            proc.wait()
            os.close(master)
        # The terminal echoes the typed line and turns each \n into \r\n.
        self.assertEqual(seen, PROMPT + b"3\r\n" + b"*****\r\n ***\r\n  *\r\n")


def close_stdout():
    os.close(1)


def close_stdin():
    os.close(0)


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


def failure(kind, code):
    """The line a failed read or write writes on standard error."""
    return ("pyramid: %s error: %s" % (kind, os.strerror(code))).encode() + EOL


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
                result = run(stdin=stdin, preexec_fn=preexec)
                self.assertEqual(result.stdout, PROMPT)
                self.assert_failed(result, "read",
                                   errno.EINVAL if WINDOWS else code)

    @unittest.skipIf(WINDOWS, "Wine takes a failed terminal read for its end")
    def test_digits_then_a_failed_read(self):
        # A raw terminal whose other side closes fails the next read with
        # EIO: the digits read before it may be only part of the number.
        master, slave = pty.openpty()
        tty.setraw(slave)
        os.write(master, b"12")

        def hang_up_once_read():
            deadline = time.monotonic() + 60
            while unread_bytes(slave) and time.monotonic() < deadline:
                time.sleep(0.01)
            os.close(master)

        closer = threading.Thread(target=hang_up_once_read)
        closer.start()
        try:
            result = run(stdin=slave)
        finally:
            closer.join()
            os.close(slave)
        self.assertEqual(result.stdout, PROMPT)
        self.assert_failed(result, "read", errno.EIO)


class WriteErrors(Failures):
    def test_failed_writes(self):
        limit = 1 << 20
        endless = PROMPT + b"*" * limit
        cases = [
            # (what, stdin, set-up in the child, errno, errno under Wine or
            # None where it is not tried there, what reaches the file that is
            # standard output; None: it is /dev/full)
            ("full disk: the prompt fails, and a size 3 is never read",
             b"3\n", None, errno.ENOSPC, errno.ENOSPC, None),
            ("full disk: the prompt fails, and a size 0 is never read",
             b"0\n", None, errno.ENOSPC, errno.ENOSPC, None),
            ("full disk: the prompt fails, and an endless size is never read",
             b"2147483647\n", None, errno.ENOSPC, errno.ENOSPC, None),
            ("closed: the prompt fails", b"3\n", close_stdout, errno.EBADF,
             errno.EBADF, b""),
            # Wine reports a write cut short by the limit as a success.
            ("file size limit: the last flush fails", b"30\n",
             limit_file_size(100), errno.EFBIG, None,
             (PROMPT + figure(30))[:100]),
            ("file size limit: a row of an endless figure fails",
             b"2147483647\n", limit_file_size(limit), errno.EFBIG,
             errno.EINVAL, endless[:limit]),
        ]
        for what, stdin, preexec, code, wine_code, written in cases:
            if WINDOWS:
                if wine_code is None:
                    continue
                code = wine_code
            with self.subTest(what):
                if written is None:
                    with open("/dev/full", "wb") as full:
                        result = run(stdin, stdout=full)
                else:
                    result = run(stdin, preexec_fn=preexec)
                    self.assertEqual(result.stdout, written)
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
                proc.stdin.write(b"2147483647\n")
                proc.stdin.close()
                self.assertEqual(proc.stdout.read(100), PROMPT + b"*" * 80)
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


class Linkage(unittest.TestCase):
    """The Linux program is a static PIE, hardened as Debian does it."""

    def readelf(self, *options):
        return subprocess.run(["readelf", "-W", *options, PROGRAM],
                              capture_output=True, text=True,
                              check=True).stdout

    def test_static_position_independent_and_hardened(self):
        headers = self.readelf("--file-header", "--program-headers")
        self.assertIn("DYN (Position-Independent Executable file)", headers)
        table = headers.split("Program Headers:")[1].split("\n\n")[0]
        # Each segment's type and its flags (the column before the last).
        segments = {line.split()[0]: line.split()[-2]
                    for line in table.splitlines()[2:]}
        self.assertNotIn("INTERP", segments, "it needs a dynamic loader")
        self.assertIn("GNU_RELRO", segments)
        self.assertEqual(segments.get("GNU_STACK"), "RW",
                         "the stack must not be executable")
        self.assertIn("BIND_NOW", self.readelf("--dynamic"))


class Manual(unittest.TestCase):
    def test_the_manual_page_is_clean(self):
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning",
                               os.environ["MANUAL"]],
                              capture_output=True, text=True, check=False)
        self.assertEqual(lint.stdout + lint.stderr, "")
        self.assertEqual(lint.returncode, 0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Packages(unittest.TestCase):
    """The .deb and the .tar.gz hold the same tree: the program, its manual
    page and its license."""

    FILES = {
        "bin/pyramid": 0o755,
        "share/man/man1/pyramid.1.gz": 0o644,
        "share/doc/pyramid/copyright": 0o644,
    }

    @classmethod
    def setUpClass(cls):
        version = os.environ["VERSION"]
        folder = os.environ["PACKAGES"]
        cls.deb = os.path.join(folder, "pyramid_%s_amd64.deb" % version)
        cls.tgz = os.path.join(folder,
                               "pyramid-%s-linux-x86_64.tar.gz" % version)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.unpacked = os.path.join(cls.tmp.name, "deb")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.unpacked], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_deb_fields(self):
        control = subprocess.run(["dpkg-deb", "-f", self.deb],
                                 capture_output=True, text=True,
                                 check=True).stdout
        fields = dict(line.split(": ", 1) for line in control.splitlines()
                      if line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "pyramid")
        self.assertEqual(fields["Version"], os.environ["VERSION"])
        self.assertEqual(fields["Architecture"], "amd64")
        self.assertEqual(fields["Description"],
                         "draw an inverted pyramid of asterisks")
        longer = [line for line in control.splitlines()
                  if line.startswith(" ")]
        self.assertGreaterEqual(len(longer), 2, "no longer description")
        for field in ["Depends", "Pre-Depends", "Recommends"]:
            self.assertNotIn(field, fields)

    def test_deb_file_list(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb],
                                 capture_output=True, text=True,
                                 check=True).stdout
        files = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, {
            "./usr/" + path: stat.filemode(stat.S_IFREG | mode)
            for path, mode in self.FILES.items()})

    def test_deb_contents(self):
        usr = os.path.join(self.unpacked, "usr")
        result = run(b"3\n", command=[os.path.join(usr, "bin", "pyramid")])
        self.assertEqual(result.stdout, PROMPT + figure(3))
        self.assertEqual(result.returncode, 0)
        page = read(os.path.join(usr, "share/man/man1/pyramid.1.gz"))
        # Compressed with no name and no time stamp.
        self.assertEqual(page[3] & 0x08, 0, "a file name in the gzip header")
        self.assertEqual(page[4:8], b"\0\0\0\0", "a time in the gzip header")
        self.assertEqual(gzip.decompress(page), read(os.environ["MANUAL"]))
        self.assertEqual(read(os.path.join(usr, "share/doc/pyramid/copyright")),
                         read(os.environ["LICENSE"]))

    def test_the_tarball_holds_the_same_tree(self):
        top = os.path.basename(self.tgz)[:-len(".tar.gz")]
        with tarfile.open(self.tgz) as tar:
            files = {member.name: member for member in tar.getmembers()
                     if member.isfile()}
            self.assertEqual(set(files),
                             {top + "/" + path for path in self.FILES})
            for path, mode in self.FILES.items():
                member = files[top + "/" + path]
                self.assertEqual(member.mode, mode, path)
                self.assertEqual(
                    tar.extractfile(member).read(),
                    read(os.path.join(self.unpacked, "usr", path)), path)


class WindowsPackage(unittest.TestCase):
    def test_the_zip_holds_program_license_and_read_me(self):
        path = os.environ["ZIP"]
        top = os.path.basename(path)[:-len(".zip")]
        with zipfile.ZipFile(path) as archive, \
                tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(
                sorted(archive.namelist()),
                [top + "/" + name
                 for name in ["LICENSE.txt", "README.txt", "pyramid.exe"]])
            archive.extractall(tmp)
            folder = os.path.join(tmp, top)
            license_text = read(os.path.join(folder, "LICENSE.txt"))
            self.assertEqual(license_text,
                             read(os.environ["LICENSE"]).replace(b"\n",
                                                                 b"\r\n"))
            readme = read(os.path.join(folder, "README.txt"))
            self.assertIn(b"\r\n", readme)
            self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"),
                             "a line end that is not CRLF")
            result = run(b"3\n", command=[
                WINE, os.path.join(folder, "pyramid.exe")])
        self.assertEqual(result.stdout, PROMPT + figure(3, b"\r\n"))
        self.assertEqual(result.returncode, 0)


class Reproducible(unittest.TestCase):
    """The programs and packages built twice, from two copies of the source
    at different paths, at different times and in different time zones,
    with nothing set by the caller, are the same byte for byte."""

    ARTIFACTS = ["build/package/pyramid", "build/package/*.deb",
                 "build/package/*.tar.gz"]
    WINDOWS_ARTIFACTS = ["build/windows/pyramid.exe", "build/windows/*.zip"]

    def test_two_builds_are_the_same(self):
        source = os.environ["SOURCE_DIR"]
        git = ["git", "-C", source]
        if subprocess.run(git + ["rev-parse"], capture_output=True,
                          check=False).returncode != 0:
            self.skipTest("not a git checkout")
        # The source as it stands, uncommitted changes included: the files
        # git would commit, written to a tree through an index of our own.
        with tempfile.TemporaryDirectory() as tmp:
            index = dict(os.environ, GIT_INDEX_FILE=os.path.join(tmp, "index"))
            subprocess.run(git + ["add", "--all"], env=index, check=True)
            snapshot = subprocess.run(git + ["write-tree"], env=index,
                                      text=True, capture_output=True,
                                      check=True).stdout.strip()
        archive = subprocess.run(git + ["archive", snapshot],
                                 capture_output=True, check=True).stdout
        artifacts = list(self.ARTIFACTS)
        presets = ["package"]
        if shutil.which("x86_64-w64-mingw32-g++"):
            artifacts += self.WINDOWS_ARTIFACTS
            presets.append("windows")
        else:
            print("no MinGW-w64: the Windows artifacts are not built")
        env = {name: value for name, value in os.environ.items()
               if name != "SOURCE_DATE_EPOCH"}
        digests = []
        with tempfile.TemporaryDirectory() as tmp:
            for copy, zone in [("one", "UTC0"), ("second/copy", "XXX-13")]:
                # Some seconds apart, as time stamps count in seconds.
                time.sleep(2 * len(digests))
                tree = os.path.join(tmp, copy, "pyramid")
                os.makedirs(tree)
                subprocess.run(["tar", "-x", "-C", tree], input=archive,
                               check=True)
                for preset in presets:
                    subprocess.run(
                        ["cmake", "--workflow", "--preset", preset],
                        cwd=tree, env=dict(env, TZ=zone), check=True,
                        stdout=subprocess.DEVNULL)
                digests.append(self.sha256(tree, artifacts))
        for name in digests[0]:
            print("%s  %s  %s" % (digests[0][name], digests[1][name], name))
        self.assertEqual(digests[0], digests[1])

    @staticmethod
    def sha256(tree, patterns):
        digests = {}
        for pattern in patterns:
            paths = glob.glob(os.path.join(tree, pattern))
            if len(paths) != 1:
                raise AssertionError("%s: %s" % (pattern, paths))
            digests[os.path.relpath(paths[0], tree)] = hashlib.sha256(
                read(paths[0])).hexdigest()
        return digests


class WindowsImports(unittest.TestCase):
    def test_imports_only_the_two_system_dlls(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", PROGRAM],
                              capture_output=True, text=True, check=True)
        self.assertIn("file format pei-x86-64", dump.stdout)
        dlls = {line.split(":", 1)[1].strip().lower()
                for line in dump.stdout.splitlines()
                if line.strip().startswith("DLL Name:")}
        self.assertEqual(dlls, {"kernel32.dll", "msvcrt.dll"})


# What a group needs beyond Python: commands, and the Debian packages that
# bring them. A group whose commands are missing, or whose Windows program
# was not built, exits with status 77, which CTest reports as skipped.
NEEDS = {
    "Manual": {"mandoc": "mandoc"},
    "Packages": {"dpkg-deb": "dpkg"},
    "Reproducible": {"git": "git"},
    "WindowsImports": {"x86_64-w64-mingw32-objdump": "g++-mingw-w64-x86-64"},
}


def missing(group):
    """The packages a group lacks, or a reason it cannot run."""
    needs = dict(NEEDS.get(group, {}))
    if WINDOWS:
        needs.update({"wine": "wine wine64"})
    lacking = [package for command, package in needs.items()
               if not shutil.which(command)]
    if lacking:
        return "apt-get install " + " ".join(lacking)
    if WINDOWS and not os.path.isfile(PROGRAM):
        return "the Windows program was not built"
    return None


if __name__ == "__main__":
    groups = sys.argv[1:]
    for group in groups:
        reason = missing(group)
        if reason:
            print("skipped: %s needs what is missing (%s)" % (group, reason))
            sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + groups)

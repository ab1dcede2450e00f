#!/usr/bin/env python3
"""Benchmark of pyramid: speed against the limits and a peer, and peak memory.

Usage, from the project's folder: python3 bench/run.py
Needs gcc, g++, GNU time, musl, MinGW-w64 and Wine (apt-get install
--no-install-recommends g++ time musl-tools g++-mingw-w64-x86-64 wine64), and
three builds: the program
that ships, linked against musl, the one built against this system's C
library, and the Windows program:
cmake --workflow --preset amd64 && cmake --workflow --preset release
cmake --workflow --preset windows

The commands of a comparison take turns, run after run, so that a slow spell
of this machine hits them all alike; a command's figure is its median. Prints
a table for each comparison, and exits with 1 if a target is missed.
bench/README.md tells what the figures mean.
"""

import glob
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The program that ships (musl), as its .tar.gz holds it, and the one built
# against glibc.
PACKAGES = os.path.join(ROOT, "build", "amd64")
PYRAMID = None  # taken out of the package by build_tools
PYRAMID_GLIBC = os.path.join(ROOT, "build", "release", "pyramid")
MUSL_SPECS = os.path.join(ROOT, "build", "amd64", "musl.specs")
PYRAMID_EXE = os.path.join(ROOT, "build", "windows", "pyramid.exe")
PROMPT = b"Enter pyramid size: "
# Wine as the Windows row of cmake/platforms.json runs it, with its own
# server beside it: Debian's wine command may pick another architecture's.
with open(os.path.join(ROOT, "cmake", "platforms.json")) as table:
    WINE = json.load(table)["platforms"]["windows"]["emulator"]
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
BULK_SIZE = 20000
WINDOWS_SIZE = 12000
TYPICAL_SIZE = 10
DIGITS = 20_000_000
PIPE_BLOCKS = ["16K", "64K", "1M"]
BULK_RUNS = 5
TYPICAL_RUNS = 500
PEER_RUNS = 50


def output_bytes(size, eol=1):
    """The length of what pyramid writes for a size: the prompt and the
    rows, row i being 2*size - i characters with a one-byte line end."""
    return len(PROMPT) + size * (3 * size + 1) // 2 + size * (eol - 1)


def row(cells):
    print("| " + " | ".join(cells) + " |")


class Targets:
    """The targets judged so far, and those missed."""

    def __init__(self):
        self.missed = []

    def judge(self, name, met):
        if not met:
            self.missed.append(name)
        return "met" if met else "MISSED"


def checksum(command):
    """The SHA-256 and length of what a shell command writes."""
    digest = hashlib.sha256()
    length = 0
    with subprocess.Popen(command, shell=True, stdout=subprocess.PIPE) as p:
        for block in iter(lambda: p.stdout.read(1 << 20), b""):
            digest.update(block)
            length += len(block)
    return digest.hexdigest(), length


def check_same_bytes(title, commands, length):
    """Every command must write the same bytes, length of them."""
    digests = {}
    for name, command in commands.items():
        digest, written = checksum(command)
        if written != length:
            sys.exit("%s: %d bytes, not %d" % (name, written, length))
        digests[name] = digest
    if len(set(digests.values())) != 1:
        sys.exit("not the same bytes: %s" % digests)
    print("Checked: %s write the same %s bytes (SHA-256)."
          % (title, format(length, ",")))


def timed(commands, runs):
    """Median wall-clock and CPU seconds of each command, given as (argv,
    standard input): the commands take turns, runs times over. A command
    is spawned directly, with standard output to /dev/null; its CPU time is
    its user and system time and that of all it waited for."""
    wall = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    names = list(commands)
    for run in range(runs):
        # Each command in each place of the turn alike: a command that comes
        # after a heavy one finds the caches cold.
        turn = names[run % len(names):] + names[:run % len(names)]
        for name in turn:
            argv, stdin = commands[name]
            files = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
                     (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
            start = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, os.environ,
                                  file_actions=files)
            _, status, usage = os.wait4(pid, 0)
            wall[name].append(time.perf_counter() - start)
            cpu[name].append(usage.ru_utime + usage.ru_stime)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit("%s: status %d"
                         % (name, os.waitstatus_to_exitcode(status)))
    return ({name: statistics.median(times) for name, times in wall.items()},
            {name: statistics.median(times) for name, times in cpu.items()})


def piped(command):
    """A shell command whose output goes through a pipe into cat."""
    return (["sh", "-c", command + " | cat"], os.devnull)


def compare(title, times, targets, judged, unit="ms"):
    """A table of pyramid's time against each command's, with the targets
    for the ratio pyramid / command."""
    print("\n%s\n" % title)
    row(["command", "median", "pyramid / command", "target", ""])
    row(["---", "---:", "---:", "---", "---"])
    mine = times["pyramid"]
    for name, seconds in times.items():
        ratio = mine / seconds
        limit = targets.get(name)
        verdict = "" if limit is None else judged.judge(name, ratio <= limit)
        row([name, "%.3f %s" % (seconds * 1000, unit), "%.3f" % ratio,
             "" if limit is None else "<= %g" % limit, verdict])


def bulk(tools, judged):
    """A large figure through a pipe: pyramid against the per-character
    floor built against the same C library, the pipe itself and the Python
    peer. Returns the wall-clock times."""
    size_input = tools["input"](BULK_SIZE)
    length = output_bytes(BULK_SIZE)
    same = {
        "pyramid": "%s < %s" % (PYRAMID, size_input),
        "per-character floor": "%s < %s" % (tools["floor"], size_input),
        "pyramid (glibc)": "%s < %s" % (PYRAMID_GLIBC, size_input),
        "per-character floor (glibc)": "%s < %s" % (tools["floor-glibc"],
                                                    size_input),
        "Python peer": "python3 %s < %s" % (tools["peer"], size_input),
    }
    check_same_bytes("pyramid, the floors and the Python peer", same,
                     length)
    commands = dict(same)
    # The pipe's limit: as many bytes from dd in large blocks. Which block
    # size a pipe moves fastest differs from machine to machine, so several
    # are tried and the fastest is the limit.
    pipe = {}
    for block in PIPE_BLOCKS:
        pipe["pipe, %s blocks" % block] = (
            "dd if=/dev/zero bs=%s count=%d iflag=count_bytes status=none"
            % (block, length))
    commands.update(pipe)
    wall, _ = timed({name: piped(command)
                     for name, command in commands.items()}, BULK_RUNS)
    compare("Bulk: size %d, %s bytes piped into cat "
            "(wall-clock medians of %d runs)"
            % (BULK_SIZE, format(length, ","), BULK_RUNS), wall,
            {"per-character floor": 1.25}, judged)
    glibc = wall["pyramid (glibc)"] / wall["per-character floor (glibc)"]
    print("\npyramid (glibc) / per-character floor (glibc): %.3f (target "
          "<= 1.25: %s)" % (glibc, judged.judge("glibc floor",
                                                glibc <= 1.25)))
    limit = min(pipe, key=wall.get)
    print("The pipe's limit is its fastest row, %s: pyramid takes %.2f "
          "times as long." % (limit, wall["pyramid"] / wall[limit]))
    return wall


def start_up(tools, judged):
    """A small figure, where starting the process is nearly all of a run,
    against a process that links no C library and only exits, the true
    limit, and programs that only start and end. Returns the wall-clock
    times."""
    size_input = tools["input"](TYPICAL_SIZE)
    wall, _ = timed({
        "pyramid": ([PYRAMID], size_input),
        "no C library, exit only": ([tools["exit"]], size_input),
        "do-nothing static C program (musl)": ([tools["noop-musl"]],
                                               size_input),
        "pyramid (glibc)": ([PYRAMID_GLIBC], size_input),
        "do-nothing static C program (glibc)": ([tools["noop"]],
                                                size_input),
    }, TYPICAL_RUNS)
    compare("Start-up: size %d (wall-clock medians of %d runs)"
            % (TYPICAL_SIZE, TYPICAL_RUNS), wall,
            {"no C library, exit only": 1.2}, judged)
    return wall


def crossing(start, bulk_wall):
    """What musl costs in bulk, and the size from which the glibc build is
    the quicker: each build's run taken as its start-up plus a price per
    byte, from the two sizes measured."""
    bulk_bytes = output_bytes(BULK_SIZE)
    small_bytes = output_bytes(TYPICAL_SIZE)
    price = {}
    for name in ["pyramid", "pyramid (glibc)"]:
        price[name] = ((bulk_wall[name] - start[name])
                       / (bulk_bytes - small_bytes))
    print("\nBulk price of musl: %.2f ns a byte against glibc's %.2f ns "
          "(%.2f times), and %.3f ms against %.3f ms to start."
          % (price["pyramid"] * 1e9, price["pyramid (glibc)"] * 1e9,
             price["pyramid"] / price["pyramid (glibc)"],
             start["pyramid"] * 1000, start["pyramid (glibc)"] * 1000))
    extra = price["pyramid"] - price["pyramid (glibc)"]
    if extra <= 0:
        print("The musl build is the quicker at every size.")
        return
    saved = start["pyramid (glibc)"] - start["pyramid"]
    size = TYPICAL_SIZE
    while output_bytes(size) * extra < saved:
        size += 1
    print("The two cross at about size %d (%s bytes): below it the musl "
          "build is the quicker, above it the glibc build."
          % (size, format(output_bytes(size), ",")))


def peer(tools, judged):
    """A small figure against the Python peer. Timed apart from the start-up,
    since a heavy process leaves the caches cold for the one after it."""
    size_input = tools["input"](TYPICAL_SIZE)
    python = ["python3", tools["peer"]]
    check_same_bytes(
        "at size %d, pyramid and the Python peer" % TYPICAL_SIZE,
        {"pyramid": "%s < %s" % (PYRAMID, size_input),
         "Python peer": "%s < %s" % (" ".join(python), size_input)},
        output_bytes(TYPICAL_SIZE))
    wall, _ = timed({
        "pyramid": ([PYRAMID], size_input),
        "Python peer": (python, size_input),
    }, PEER_RUNS)
    compare("Typical: size %d (wall-clock medians of %d runs)"
            % (TYPICAL_SIZE, PEER_RUNS), wall, {"Python peer": 0.1}, judged)


def windows_bulk(tools, judged):
    """The Windows program under Wine against the Windows per-character
    floor, by CPU time: Wine's wall-clock time swings widely."""
    size_input = tools["input"](WINDOWS_SIZE)
    commands = {
        "pyramid": "%s %s < %s" % (WINE, PYRAMID_EXE, size_input),
        "per-character floor": "%s %s < %s"
                               % (WINE, tools["floor.exe"], size_input),
    }
    length = output_bytes(WINDOWS_SIZE, eol=2)
    check_same_bytes("under Wine, pyramid.exe and the Windows floor",
                     commands, length)
    _, cpu = timed({name: piped(command)
                    for name, command in commands.items()}, BULK_RUNS)
    compare("Windows bulk under Wine: size %d, %s bytes piped into cat "
            "(CPU-time medians of %d runs)"
            % (WINDOWS_SIZE, format(length, ","), BULK_RUNS), cpu,
            {"per-character floor": 1.25}, judged, unit="ms CPU")


def peak_kib(program, stdin_path):
    """Median peak resident memory of a run, as GNU time reports it: the
    benchmark's own high-water mark would be the figure of a child it
    spawned, so a small program must report it."""
    peaks = []
    for _ in range(BULK_RUNS):
        with open(stdin_path, "rb") as stdin:
            report = subprocess.run(
                ["/usr/bin/time", "-v", program], stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                check=True, text=True).stderr
        for line in report.splitlines():
            if "Maximum resident set size" in line:
                peaks.append(int(line.split(":")[1]))
    return statistics.median(peaks)


def memory(tools, judged):
    """Peak memory must not move with the size or the input's length."""
    inputs = {
        "size %d" % TYPICAL_SIZE: tools["input"](TYPICAL_SIZE),
        "size %d" % BULK_SIZE: tools["input"](BULK_SIZE),
        "%d MB of digits" % (DIGITS // 1_000_000):
            tools["input"](TYPICAL_SIZE, zeros=DIGITS),
    }
    peaks = {name: peak_kib(PYRAMID, path) for name, path in inputs.items()}
    print("\nPeak resident memory (GNU time, medians of %d runs)\n"
          % BULK_RUNS)
    row(["run", "peak", "target", ""])
    row(["---", "---:", "---", "---"])
    spread = max(peaks.values()) - min(peaks.values())
    for name, kib in peaks.items():
        row([name, "%d KiB" % kib, "", ""])
    row(["largest - smallest", "%d KiB" % spread, "<= 256 KiB",
         judged.judge("memory", spread <= 256)])


def build_tools(work):
    """The yardsticks, built into work, and a maker of input files."""
    global PYRAMID
    tools = {"peer": os.path.join(HERE, "peer.py")}
    package, = glob.glob(os.path.join(PACKAGES,
                                      "pyramid-*-linux-x86_64.tar.gz"))
    with tarfile.open(package) as tar:
        shipped = next(info for info in tar.getmembers()
                       if info.name.endswith("/bin/pyramid"))
        PYRAMID = os.path.join(work, "pyramid")
        with open(PYRAMID, "wb") as f:
            f.write(tar.extractfile(shipped).read())
    os.chmod(PYRAMID, 0o755)
    floor = os.path.join(HERE, "floor.cpp")
    # The floors' loops are aligned: where a loop happens to sit moves its
    # speed by some 15% here, and a floor should not be slow by chance.
    # As the musl toolchain file compiles and links, with its specs.
    musl = ["-nostdinc", "-isystem", "/usr/include/x86_64-linux-musl",
            "-fPIE", "-specs=" + MUSL_SPECS, "-static-pie"]
    for name, command in [
            ("floor", ["g++", "-std=c++17", "-O3", "-falign-loops=64",
                       "-nostdinc++", *musl, floor]),
            ("floor-glibc", ["g++", "-std=c++17", "-O3", "-falign-loops=64",
                             floor]),
            ("exit", ["gcc", "-O2", "-static", "-nostdlib",
                      os.path.join(HERE, "exit.c")]),
            ("noop-musl", ["gcc", "-O2", *musl,
                           os.path.join(HERE, "noop.c")]),
            ("floor.exe", ["x86_64-w64-mingw32-g++", "-std=c++17", "-O3",
                           "-falign-loops=64", "-static", floor]),
            ("noop", ["gcc", "-O2", "-static",
                      os.path.join(HERE, "noop.c")])]:
        tools[name] = os.path.join(work, name)
        subprocess.run(command + ["-o", tools[name]], check=True)

    def make_input(size, zeros=0):
        path = os.path.join(work, "input-%d-%d" % (size, zeros))
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(b"0" * zeros + b"%d\n" % size)
        return path

    tools["input"] = make_input
    return tools


def main():
    for path, build in [(PACKAGES, "amd64"), (PYRAMID_GLIBC, "release"),
                        (PYRAMID_EXE, "windows")]:
        if not os.access(path, os.R_OK):
            sys.exit("build %s first: cmake --workflow --preset %s"
                     % (path, build))
    for tool in ["gcc", "g++", "x86_64-w64-mingw32-g++", WINE,
                 "/usr/bin/time"]:
        if not shutil.which(tool):
            sys.exit("missing %s: see the usage at the top of %s"
                     % (tool, __file__))
    with tempfile.TemporaryDirectory() as work:
        # Wine in a prefix of its own, made once, never the user's, with one
        # server for all the runs: one that quits when a run ends can fail
        # the next run as it starts.
        os.environ.update(WINEPREFIX=os.path.join(work, "wineprefix"),
                          WINEDEBUG="-all")
        subprocess.run([WINE, "wineboot", "--init"], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "--kill"], check=False)
        subprocess.run([WINESERVER, "--wait"], check=False)
        subprocess.run([WINESERVER, "--persistent=60"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tools = build_tools(work)
        judged = Targets()
        try:
            bulk_wall = bulk(tools, judged)
            start = start_up(tools, judged)
            crossing(start, bulk_wall)
            peer(tools, judged)
            windows_bulk(tools, judged)
            memory(tools, judged)
        finally:
            subprocess.run([WINESERVER, "-k"], check=False)
    if judged.missed:
        sys.exit("\ntargets missed: " + ", ".join(judged.missed))
    print("\nEvery target is met.")


if __name__ == "__main__":
    main()

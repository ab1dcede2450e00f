#!/usr/bin/env python3
"""Benchmark of pyramid: speed against the limits and a peer, and peak memory.

Usage, from the project's folder: python3 bench/run.py [ROUNDS]
Needs g++, hyperfine and GNU time (apt-get install g++ hyperfine time), and
the release build (cmake --preset release && cmake --build --preset release).

Each comparison is measured in rounds that take the commands in turn, so that
a slow spell of this machine hits them all alike; a command's time is the
median over the rounds. Prints a table, and exits with 1 if a target is
missed.
"""

import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYRAMID = os.path.join(ROOT, "build", "release", "pyramid")
PROMPT = b"Enter pyramid size: "
BULK_SIZE = 20000
TYPICAL_SIZE = 10
DIGITS = 20_000_000


def output_bytes(size):
    """The length of what pyramid writes for a size: the prompt and the
    rows, row i being 2*size - i characters with its line end."""
    return len(PROMPT) + size * (3 * size + 1) // 2


def sh(command, stdin_path):
    return "%s < %s" % (command, stdin_path)


def checksum(command):
    """The SHA-256 and length of what a shell command writes."""
    digest = hashlib.sha256()
    length = 0
    with subprocess.Popen(command, shell=True, stdout=subprocess.PIPE) as p:
        for block in iter(lambda: p.stdout.read(1 << 20), b""):
            digest.update(block)
            length += len(block)
    return digest.hexdigest(), length


def timed_rounds(commands, rounds, runs, warmup, quiet=False):
    """Median seconds of each command: every round runs each command runs
    times in turn with hyperfine and keeps its median. quiet drops
    hyperfine's warnings."""
    seconds = {name: [] for name in commands}
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        for _ in range(rounds):
            subprocess.run(
                ["hyperfine", "--style", "none", "--runs", str(runs),
                 "--warmup", str(warmup), "--export-json", export.name]
                + [arg for name, command in commands.items()
                   for arg in ("--command-name", name, command)],
                check=True, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL if quiet else None)
            with open(export.name) as f:
                for result in json.load(f)["results"]:
                    seconds[result["command"]].append(result["median"])
    return {name: statistics.median(times) for name, times in seconds.items()}


def peak_kib(program, stdin_path, rounds):
    """Median peak resident memory of a run, as GNU time reports it."""
    peaks = []
    for _ in range(rounds):
        with open(stdin_path, "rb") as stdin:
            report = subprocess.run(
                ["/usr/bin/time", "-v", program], stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                check=True, text=True).stderr
        for line in report.splitlines():
            if "Maximum resident set size" in line:
                peaks.append(int(line.split(":")[1]))
    return statistics.median(peaks)


def row(cells):
    print("| " + " | ".join(cells) + " |")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if rounds < 5:
        sys.exit("at least five rounds")
    if not os.access(PYRAMID, os.X_OK):
        sys.exit("build pyramid first: cmake --preset release && "
                 "cmake --build --preset release")
    work = tempfile.TemporaryDirectory()
    floor = os.path.join(work.name, "floor")
    noop = os.path.join(work.name, "noop")
    # The floor's loops are aligned: where a loop happens to sit moves its
    # speed by some 15% here, and a floor should not be slow by chance.
    for source, binary in [("floor.cpp", floor), ("noop.cpp", noop)]:
        subprocess.run(["g++", "-std=c++17", "-O3", "-falign-loops=64",
                        "-o", binary, os.path.join(HERE, source)],
                       check=True)
    inputs = {}
    for name, data in [("bulk", b"%d\n" % BULK_SIZE),
                       ("typical", b"%d\n" % TYPICAL_SIZE),
                       ("digits", b"0" * DIGITS + b"%d\n" % TYPICAL_SIZE)]:
        inputs[name] = os.path.join(work.name, name)
        with open(inputs[name], "wb") as f:
            f.write(data)
    peer = "python3 " + os.path.join(HERE, "peer.py")
    bulk_bytes = output_bytes(BULK_SIZE)

    bulk = {
        "pyramid": sh(PYRAMID, inputs["bulk"]),
        "per-character floor": sh(floor, inputs["bulk"]),
        "pipe's limit": "head -c %d /dev/zero" % bulk_bytes,
        "Python peer": sh(peer, inputs["bulk"]),
    }
    typical = {
        "pyramid": sh(PYRAMID, inputs["typical"]),
        "do-nothing C++ program": sh(noop, inputs["typical"]),
        "Python peer": sh(peer, inputs["typical"]),
    }
    # Every command writes pyramid's bytes, but for these two: the pipe's
    # limit writes as many zeros, and the do-nothing program nothing.
    for size, commands in [(BULK_SIZE, bulk), (TYPICAL_SIZE, typical)]:
        digests = {}
        for name, command in commands.items():
            if name == "do-nothing C++ program":
                continue
            digest, length = checksum(command)
            if length != output_bytes(size):
                sys.exit("%s: %d bytes, not %d"
                         % (name, length, output_bytes(size)))
            if name != "pipe's limit":
                digests[name] = digest
        if len(set(digests.values())) != 1:
            sys.exit("not the same bytes: %s" % digests)

    print("Checked: pyramid, the floor and the Python peer write the same "
          "bytes (SHA-256).\n")
    bulk_times = timed_rounds(
        {name: command + " | cat > /dev/null"
         for name, command in bulk.items()}, rounds, runs=1, warmup=0)
    typical_times = timed_rounds(
        {name: command + " > /dev/null" for name, command in typical.items()},
        rounds, runs=20, warmup=3, quiet=True)
    peaks = {
        "size %d" % TYPICAL_SIZE: peak_kib(PYRAMID, inputs["typical"], rounds),
        "size %d" % BULK_SIZE: peak_kib(PYRAMID, inputs["bulk"], rounds),
        "%d MB of digits" % (DIGITS // 1_000_000):
            peak_kib(PYRAMID, inputs["digits"], rounds),
    }

    missed = []

    def judge(name, met):
        if not met:
            missed.append(name)
        return "met" if met else "MISSED"

    def compare(title, times, targets):
        print("%s (medians of %d rounds)\n" % (title, rounds))
        row(["command", "median", "pyramid / command", "target", ""])
        row(["---", "---:", "---:", "---", "---"])
        mine = times["pyramid"]
        for name, seconds in times.items():
            ratio = mine / seconds
            limit = targets.get(name)
            verdict = "" if limit is None else judge(name, ratio <= limit)
            row([name, "%.4f s" % seconds, "%.3f" % ratio,
                 "" if limit is None else "<= %g" % limit, verdict])
        print()

    compare("Bulk: size %d, %s bytes piped into cat > /dev/null"
            % (BULK_SIZE, format(bulk_bytes, ",")), bulk_times,
            {"per-character floor": 1.25})
    compare("Typical: size %d" % TYPICAL_SIZE, typical_times,
            {"do-nothing C++ program": 2.5, "Python peer": 0.1})

    print("Peak resident memory (GNU time, medians of %d runs)\n" % rounds)
    row(["run", "peak", "target", ""])
    row(["---", "---:", "---", "---"])
    spread = max(peaks.values()) - min(peaks.values())
    for name, kib in peaks.items():
        row([name, "%d KiB" % kib, "", ""])
    row(["largest - smallest", "%d KiB" % spread, "<= 256 KiB",
         judge("memory", spread <= 256)])
    if missed:
        sys.exit("\ntargets missed: " + ", ".join(missed))


if __name__ == "__main__":
    main()

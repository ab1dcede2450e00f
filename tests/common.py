"""What the test modules share: the program under test and how to run it, the
figure it must draw, and what each group of tests needs to run.

A module's groups run by naming them: contract.py Figures, artifacts.py
Packages, and so on. Settings come from the environment:

  PYRAMID          the program under test
  EMULATOR         the command that runs it here, when it is built for
                   another system (/usr/lib/wine/wine64, qemu-aarch64, or
                   qemu-arm -L /usr/arm-linux-gnueabihf); found on the PATH
  QEMU_CPU         the processor that qemu plays, where it is the emulator
  PYRAMID_WINDOWS  1 when it is the Windows build: its figure's line ends
                   are CRLF
  CAUSES           a helper built against the program's C library, which
                   prints how that library words the causes of failures
  LIBC             the C library linked into the program: glibc or musl
  NEEDS            the Debian packages that its platform needs
  PLATFORMS        cmake/platforms.json, the platforms a release ships

and from the variables each module names for its own groups.

Run as a program with the argument "packages", this file prints the Debian
packages that every group together needs, for the tests' setup to install;
with "release-packages", those that the platforms of a release need too.
"""

import functools
import json
import os
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

PROGRAM = os.environ.get("PYRAMID", "")
WINDOWS = os.environ.get("PYRAMID_WINDOWS") == "1"
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
COMMAND = [shutil.which(word) or word for word in EMULATOR[:1]] \
    + EMULATOR[1:] + [PROGRAM]
EOL = b"\r\n" if WINDOWS else b"\n"
PROMPT = b"Enter pyramid size: "

# No run of a program under test may write more than this to a file, so
# that a wrong program that draws without end cannot fill the disk. Every
# figure the tests compare in full is far smaller.
OUTPUT_CAP = 64 << 20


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(data=None, args=(), stdout=None, preexec_fn=None, stdin=None,
        command=None, while_running=None):
    """Runs the program (or command) to its end, with data (or, if it is
    None, stdin) on its standard input: its status, its standard output
    (unless stdout names where it goes instead) and its standard error.
    while_running, if given, is called with the process once it started.
    Output goes through files, not pipes, since Wine's helper processes keep
    a pipe open for seconds after the program ends; each file may take
    OUTPUT_CAP bytes at most, and a run that reaches that fails the test."""
    def cap_then_set_up():
        resource.setrlimit(resource.RLIMIT_FSIZE, (OUTPUT_CAP, OUTPUT_CAP))
        if preexec_fn:
            preexec_fn()

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        with subprocess.Popen((command or COMMAND) + list(args),
                              stdin=subprocess.PIPE if data is not None
                              else stdin,
                              stdout=out if stdout is None else stdout,
                              stderr=err,
                              preexec_fn=cap_then_set_up) as proc:
            try:
                if while_running:
                    while_running(proc)
                proc.communicate(data, timeout=120)
            finally:
                proc.kill()
        for stream in (out, err):
            if stream.seek(0, os.SEEK_END) >= OUTPUT_CAP:
                raise AssertionError("%s wrote %d bytes or more, the cap on "
                                     "a test's output" % (proc.args,
                                                          OUTPUT_CAP))
            stream.seek(0)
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
            chunks = []
            got = 0
            while got < count:
                chunk = proc.stdout.read1(count - got)
                if not chunk:
                    break
                chunks.append(chunk)
                got += len(chunk)
        finally:
            watchdog.cancel()
            proc.kill()
    return b"".join(chunks)


def python_with(module):
    """A Python that can import module: this one, or Debian's own, which is
    where Debian's python3-* packages install theirs."""
    for python in [sys.executable, "/usr/bin/python3"]:
        if os.path.isfile(python) and subprocess.run(
                [python, "-c", "import " + module], capture_output=True,
                check=False).returncode == 0:
            return python
    return None


@functools.lru_cache(maxsize=None)
def causes():
    """How the program's C library words the causes of failures, by their
    errno names, as the CAUSES helper prints them (asked once)."""
    said = subprocess.run(COMMAND[:-1] + [os.environ["CAUSES"]],
                          capture_output=True, check=True).stdout.decode()
    return dict(line.rstrip("\r").split(": ", 1)
                for line in said.splitlines())


# What a group needs beyond Python: commands, and the Debian packages that
# bring them. "python:MODULE" stands for a Python that has that module.
NEEDS = {
    "Linkage": {"readelf": "binutils"},
    "Manual": {"mandoc": "mandoc", "groff": "groff-base"},
    "Packages": {"dpkg-deb": "dpkg", "dpkg-gencontrol": "dpkg-dev",
                 "dpkg-shlibdeps": "dpkg-dev", "rpmbuild": "rpm",
                 "rpm2archive": "rpm2cpio", "lintian": "lintian",
                 "rpmlint": "rpmlint", "readelf": "binutils"},
    "WindowsImports": {
        "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64"},
    "WindowsPackage": {
        "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64",
        "python:pefile": "python3-pefile"},
    "Project": {"reuse": "reuse"},
    "Notices": {"dpkg": "dpkg", "git": "git",
                "python:debian": "python3-debian"},
    "Builders": {"git": "git", "rpmbuild": "rpm", "dpkg-deb": "dpkg",
                 "dpkg-gencontrol": "dpkg-dev"},
    "Release": {"git": "git", "rpmbuild": "rpm",
                "dpkg-gencontrol": "dpkg-dev",
                "sha256sum": "coreutils", "reuse": "reuse",
                "rpm2archive": "rpm2cpio",
                "python:license_expression": "python3-license-expression"},
    "Signing": {"gpg": "gnupg", "gpgv": "gpgv", "openssl": "openssl",
                "rpmsign": "rpm", "apt-ftparchive": "apt-utils",
                "createrepo_c": "createrepo-c", "dnf": "dnf",
                "osslsigncode": "osslsigncode", "dpkg-deb": "dpkg"},
    "Processors": {"qemu-arm": "qemu-user", "cmake": "cmake"},
}


def platforms():
    """The platforms a release ships, by name, in the table's order."""
    path = os.environ.get("PLATFORMS") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "cmake",
        "platforms.json")
    with open(path) as f:
        return json.load(f)["platforms"]


# Processors that no platform ships, each with Debian's glibc cross
# compiler for it: a plain build for each is tested under qemu (the
# Processors group). Each: the processor as uname -m gives it, the GNU
# triplet of its compiler and multiarch folder, its qemu, and what the
# builder adds when configuring (one builds as a distribution would,
# linked dynamically).
PROCESSORS = [("armv7l", "arm-linux-gnueabihf", "qemu-arm", []),
              ("i686", "i686-linux-gnu", "qemu-i386", []),
              ("s390x", "s390x-linux-gnu", "qemu-s390x", []),
              ("riscv64", "riscv64-linux-gnu", "qemu-riscv64", []),
              ("ppc64le", "powerpc64le-linux-gnu", "qemu-ppc64le",
               ["-DPYRAMID_STATIC=OFF"])]
for _, triplet, _, _ in PROCESSORS:
    NEEDS["Processors"][triplet + "-g++"] = "g++-" + triplet.replace("_", "-")


def shipped_needs():
    """What each group that builds every platform needs of them: each
    platform's Debian packages, as dpkg has them."""
    return {"package:" + package: package
            for row in platforms().values() for package in row["needs"]}


for group in ["Release", "Signing"]:
    NEEDS[group].update(shipped_needs())
# What the builders' tests build: the first platform of the table.
NEEDS["Builders"].update({"package:" + package: package for package in
                          next(iter(platforms().values()))["needs"]})

# What the release test uses where it can, and goes without where it
# cannot, saying so: reprotest and what its variations need.
REPROTEST = {"reprotest": "reprotest", "diffoscope": "diffoscope-minimal",
             "disorderfs": "disorderfs", "faketime": "faketime",
             "locale:et_EE.UTF-8": "locales-all"}


def found(command):
    if command.startswith("package:"):
        return subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", command[len("package:"):]],
            capture_output=True, text=True,
            check=False).stdout == "install ok installed"
    if command.startswith("python:"):
        return python_with(command[len("python:"):]) is not None
    if command.startswith("locale:"):
        return subprocess.run(["locale", "-a"], capture_output=True,
                              text=True, check=False).stdout.count(
            command[len("locale:"):].replace("UTF-8", "utf8")) > 0
    return shutil.which(command) is not None


def missing(group):
    """The packages a group lacks, or a reason it cannot run."""
    needs = dict(NEEDS.get(group, {}))
    if EMULATOR:
        needs[EMULATOR[0]] = os.environ.get("NEEDS", EMULATOR[0])
    lacking = sorted({package for command, package in needs.items()
                      if not found(command)})
    if lacking:
        return "apt-get install " + " ".join(lacking)
    if PROGRAM and not os.path.isfile(PROGRAM):
        return "%s was not built" % PROGRAM
    return None


def main():
    """Runs the groups named on the command line. Where a group's commands
    are missing, its program was not built, or every test skipped itself,
    it exits with status 77, which CTest reports as skipped."""
    groups = sys.argv[1:]
    for group in groups:
        reason = missing(group)
        if reason:
            print("skipped: %s needs what is missing (%s)" % (group, reason))
            sys.exit(77)
    result = unittest.main(module="__main__",
                           argv=[sys.argv[0], "-v"] + groups,
                           exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        for reason in dict.fromkeys(reason for _, reason in result.skipped):
            print("skipped: %s" % reason)
        sys.exit(77)


if __name__ == "__main__" and sys.argv[1:] in (["packages"],
                                               ["release-packages"]):
    groups = [needs for group, needs in NEEDS.items()
              if sys.argv[1] == "release-packages"
              or group not in ("Release", "Signing", "Processors")]
    everything = [package for needs in [*groups, REPROTEST]
                  for package in needs.values()]
    print(" ".join(sorted(set(" ".join(everything).split()))))

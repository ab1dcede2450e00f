#!/usr/bin/env python3
"""What a builder or publisher may set or have otherwise: the same bytes,
or one clear line before anything is built; a release that fails or is
stopped leaves the last one and nothing else.

Group: Builders (see common.py for the settings it shares). It also takes
SOURCE_DIR, the project's git checkout, and VERSION and NEWS.
"""

import datetime
import glob
import gzip
import io
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

from common import (Checkouts, main, member, news, one_line_refusal, output,
                    package_tarball, platforms, python_with, read,
                    release_files, speak_c, UNPRIVILEGED)

speak_c()


# Reads a Debian changelog with python3-debian, strictly: the lines of its
# newest entry's changes, but for empty ones, as JSON.
CHANGELOG = """
import json, sys
from debian.changelog import Changelog
log = Changelog(sys.stdin.read(), strict=True)
print(json.dumps([line for line in log[0].changes() if line.strip()]))
"""


# A shell with job control, as a publisher's terminal has: the session's
# leader, which runs its arguments as the terminal's foreground job, and
# ends once that job's process group has.
SHELL = """
import fcntl, os, signal, sys, termios, time
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
for stop in [signal.SIGINT, signal.SIGTTOU, signal.SIGQUIT]:
    signal.signal(stop, signal.SIG_IGN)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    for stop in [signal.SIGINT, signal.SIGTTOU, signal.SIGQUIT]:
        signal.signal(stop, signal.SIG_DFL)
    os.execvp(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(job, job)
except PermissionError:
    pass  # the job was first, and has started its program
os.tcsetpgrp(0, job)
os.waitpid(job, 0)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        os.killpg(job, 0)
    except ProcessLookupError:
        break
    time.sleep(0.1)
"""


def read_ready(fd, timeout):
    """What a terminal has to be read within timeout (b"" for nothing), or
    None once it is closed on the other side."""
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return b""
    try:
        return os.read(fd, 65536) or None
    except OSError:
        return None


# The platform that the builders' tests build: the table's first.
FIRST = next(iter(platforms()))


class Builders(Checkouts, unittest.TestCase):
    """What a builder may set or have differently gives the same bytes or
    one clear line before anything is built."""

    def setUp(self):
        super().setUp()
        self.tree = self.clone(os.path.join(self.tmp.name, "pyramid"))

    def configure(self, *options, preset=FIRST, **env_changes):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        env.update(env_changes)
        build = os.path.join(self.tmp.name, "build")
        shutil.rmtree(build, ignore_errors=True)
        return subprocess.run(
            ["cmake", "--preset", preset, "-B", build, *options],
            cwd=self.tree, env=env, capture_output=True, text=True,
            check=False), build

    def test_maintainers_refused(self):
        for value in ['Robert "Bob" Smith <bob@example.net>', "Just A Name",
                      "", "A; B <a@example.net>", "${HOME} <a@example.net>",
                      "$ENV{HOME} <a@example.net>", "A\\B <a@example.net>",
                      "%{_bindir} <a@example.net>",
                      "%(touch FILE) <a@example.net>",
                      "A <a@example.net>\nRequires: bash",
                      "Smith, John <john@example.net>",
                      # Latin-1, not UTF-8: é as the byte e9.
                      "Jos\udce9 <jose@example.net>"]:
            with self.subTest(value):
                result, build = self.configure(
                    "-DPYRAMID_MAINTAINER=" + value)
                one_line_refusal(self, result, "PYRAMID_MAINTAINER must be")
                self.assertFalse(os.path.exists(os.path.join(build,
                                                             "pyramid")))
                result = self.release(self.tree, options=[
                    "-DPYRAMID_MAINTAINER=" + value])
                one_line_refusal(self, result, "PYRAMID_MAINTAINER must be")
                self.assertFalse(os.path.exists(os.path.join(
                    self.tree, "build", FIRST)))

    def test_a_maintainer_reaches_every_package_as_given(self):
        value = "José O'Brien-Łukasz Jr. <jose.o-brien+pkg@example.net>"
        result, build = self.configure("-DPYRAMID_MAINTAINER=" + value)
        self.assertEqual(result.returncode, 0, result.stderr)
        for command in [["cmake", "--build", build],
                        ["cpack", "-B", build]]:
            subprocess.run(command, cwd=build, capture_output=True,
                           check=True)
        deb, = glob.glob(os.path.join(build, "*.deb"))
        rpm, = glob.glob(os.path.join(build, "*.rpm"))
        self.assertEqual(output("dpkg-deb", "-f", deb, "Maintainer").strip(),
                         value)
        self.assertEqual(output("rpm", "-qp", "--qf", "%{PACKAGER}", rpm),
                         value)
        debian = gzip.decompress(member(
            deb, "usr/share/doc/pyramid/changelog.gz")).decode()
        self.assertIn("\n -- %s  " % value, debian)
        changelog = output("rpm", "-qp", "--changelog", rpm)
        self.assertIn(" %s - " % value, changelog.splitlines()[0])
        # The MSI's Manufacturer is in Windows-1252, which has é and no Ł:
        # the name with Ł written as L.
        windows = next(name for name, row in platforms().items()
                       if "msi" in row["formats"])
        result, build = self.configure("-DPYRAMID_MAINTAINER=" + value,
                                       preset=windows)
        self.assertEqual(result.returncode, 0, result.stderr)
        for command in [["cmake", "--build", build],
                        ["cpack", "-B", build]]:
            made = subprocess.run(command, cwd=build, capture_output=True,
                                  text=True, check=False)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        msi, = glob.glob(os.path.join(build, "*.msi"))
        held = dict(line.split("\t", 1) for line in output(
            "msiinfo", "export", msi, "Property").splitlines()
            if "\t" in line)
        self.assertEqual(held["Manufacturer"], "José O'Brien-Lukasz Jr.")
        print("the MSI's Manufacturer of %s: %s"
              % (value, held["Manufacturer"]))

    def test_maintainers_the_msi_cannot_hold_refused(self):
        # Names in scripts that Windows-1252 has no form of: the packages
        # would take them, the MSI cannot. Refused before anything is built.
        for value in ["Иван Петров <ivan@example.net>",
                      "田中太郎 <taro@example.net>",
                      "Γιώργος <giorgos@example.net>"]:
            with self.subTest(value):
                result = self.release(self.tree, options=[
                    "-DPYRAMID_MAINTAINER=" + value])
                one_line_refusal(self, result, "cannot hold in any form")
                self.assertFalse(os.path.exists(os.path.join(
                    self.tree, "build", FIRST)))
                print([line for line in result.stderr.splitlines()
                       if "cannot hold" in line][0])

    def test_every_file_carries_the_release_time(self):
        # Even a time later than the build's, which dpkg-deb would not
        # clamp to: every member of every package holds it.
        epoch = 2000000000
        result, build = self.configure(SOURCE_DATE_EPOCH=str(epoch))
        self.assertEqual(result.returncode, 0, result.stderr)
        for command in [["cmake", "--build", build],
                        ["cpack", "-B", build]]:
            subprocess.run(command, cwd=build, capture_output=True,
                           check=True, env=dict(os.environ,
                                                SOURCE_DATE_EPOCH=str(epoch)))
        for kind in ["deb", "rpm", "tar.gz"]:
            package, = glob.glob(os.path.join(build, "*." + kind))
            with self.subTest(kind), tarfile.open(fileobj=io.BytesIO(
                    package_tarball(package))) as tar:
                self.assertEqual({member.name: member.mtime
                                  for member in tar.getmembers()
                                  if member.mtime != epoch}, {})

    def test_a_python_without_python3_debian(self):
        # Every Python the build may take lacks the module (a module of
        # that name that cannot be imported, first on their path): the
        # program and its manual page are built and installed, and one line
        # says that the notices and the packages are left out.
        fake = os.path.join(self.tmp.name, "no-debian")
        os.makedirs(fake)
        with open(os.path.join(fake, "debian.py"), "w") as f:
            f.write("raise ImportError('no python3-debian here')\n")
        result, build = self.configure(PYTHONPATH=fake)
        self.assertEqual(result.returncode, 0, result.stderr)
        said = [line for line in result.stdout.splitlines()
                if "python3-debian was not found" in line]
        self.assertEqual(len(said), 1, result.stdout)
        self.assertIn("the notices and the packages are left out", said[0])
        staged = os.path.join(self.tmp.name, "staged")
        for command in [["cmake", "--build", build],
                        ["cmake", "--install", build, "--prefix", "/usr"]]:
            subprocess.run(command, cwd=build, capture_output=True,
                           check=True, env=dict(os.environ, PYTHONPATH=fake,
                                                DESTDIR=staged))
        manual = gzip.decompress(read(os.path.join(
            staged, "usr/share/man/man1/pyramid.1.gz"))).decode()
        self.assertIn(".Os pyramid %s\n" % os.environ["VERSION"], manual)
        self.assertTrue(os.access(os.path.join(staged, "usr/bin/pyramid"),
                                  os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(
            staged, "usr/share/doc/pyramid/copyright")))
        print(said[0].strip())

    def test_source_date_epochs_refused(self):
        for value in ["", "garbage", "-1", "5000000000", "1e9", "12 34"]:
            with self.subTest(value):
                result, build = self.configure(SOURCE_DATE_EPOCH=value)
                one_line_refusal(self, result, "SOURCE_DATE_EPOCH must be")
                self.assertFalse(os.path.exists(os.path.join(build,
                                                             "pyramid")))
                result = self.release(self.tree, SOURCE_DATE_EPOCH=value)
                one_line_refusal(self, result, "SOURCE_DATE_EPOCH must be")

    def test_options_after_the_script_refused(self):
        result = self.release(self.tree, after=[
            "-DPYRAMID_MAINTAINER=A <a@example.net>"])
        one_line_refusal(self, result, "after -P is not read")

    def test_options_it_does_not_know_refused(self):
        # A misspelt option, in each way CMake takes one, or one that no
        # command has: refused before anything is built, naming it and the
        # nearest known one, if one is near.
        cases = [
            ("release", ["-DPYRAMID_SIGNNG_KEY=" + "0" * 40],
             "-DPYRAMID_SIGNNG_KEY is not one of its options (the nearest "
             "is PYRAMID_SIGNING_KEY): PYRAMID_MAINTAINER, "),
            ("release", ["-D", "PYRAMID_MAINTANER=A <a@example.net>"],
             "-DPYRAMID_MAINTANER is not one of its options (the nearest is "
             "PYRAMID_MAINTAINER)"),
            ("release", ["-DPYRAMID_PUBLISH:PATH=/nonexistent"],
             "-DPYRAMID_PUBLISH is not one of its options (the nearest is "
             "PYRAMID_PUBLISHED)"),
            ("release", ["-DPYRAMID_COLOUR=blue",
                         "-DPYRAMID_TOKEN=/nonexistent.so"],
             "-DPYRAMID_COLOUR is not one of its options: "),
            ("rebuild", ["-DPYRAMID_REBUILD=/nonexistent",
                         "-DPYRAMID_PUBLISHER=" + "0" * 40],
             "-DPYRAMID_PUBLISHER is not one of its options (the nearest is "
             "PYRAMID_PUBLISHER_KEY)")]
        for command, options, wanted in cases:
            with self.subTest(options):
                result = subprocess.run(
                    ["cmake", *options, "-P", "cmake/%s.cmake" % command],
                    cwd=self.tree, capture_output=True, text=True,
                    check=False)
                one_line_refusal(self, result, "%s: %s" % (command, wanted))
                self.assertFalse(os.path.exists(os.path.join(self.tree,
                                                             "build")))
        print(result.stderr.splitlines()[0])

    def test_a_checkout_of_another_user(self):
        if os.getuid() != 0:
            self.skipTest("only root can give a checkout to another user")
        subprocess.run(["chown", "-R", UNPRIVILEGED, self.tree], check=True)
        result = self.release(self.tree, HOME=self.tmp.name)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("safe.directory", result.stderr)
        self.assertNotIn("not itself a git checkout", result.stderr)

    def test_a_failed_release_leaves_none(self):
        # A package that a platform's build names, upgraded beside the
        # release while it runs: dpkg's every listing after its first
        # gives it another version.
        package = platforms()[FIRST]["needs"][0]
        upgraded = (
            "#!/bin/sh\ncase \"$*\" in *'${db:Status-Abbrev}'*)\n"
            "  if [ -e \"$0.seen\" ]; then /usr/bin/dpkg-query \"$@\" | awk "
            "-F '\\t' -v OFS='\\t' '$3 == \"%s\" { $4 = \"99:9-9\" } 1'; "
            "exit; fi\n  touch \"$0.seen\";;\nesac\n"
            "exec /usr/bin/dpkg-query \"$@\"\n" % package)
        cases = [("an rpmbuild that fails, after the first platform was "
                  "built", "rpmbuild", "#!/bin/sh\nexit 1\n",
                  "release: failed", [FIRST, "dist"]),
                 # Said as such, with the signal's name.
                 ("an rpmbuild killed by a signal", "rpmbuild",
                  "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n",
                  "rpmbuild failed: killed by SIGSEGV", [FIRST, "dist"]),
                 ("%s upgraded while it runs" % package, "dpkg-query",
                  upgraded, "release: packages changed while the release "
                  "ran, and its build-information file would name tools that "
                  "built none of it: %s was " % package,
                  list(platforms()) + ["dist"])]
        for number, (case, tool, script, wanted, left) in enumerate(cases):
            with self.subTest(case):
                shutil.rmtree(os.path.join(self.tree, "build"),
                              ignore_errors=True)
                fake = os.path.join(self.tmp.name, "fake%d" % number, tool)
                os.makedirs(fake)
                with open(os.path.join(fake, tool), "w") as f:
                    f.write(script)
                os.chmod(os.path.join(fake, tool), 0o755)
                # The temporary folder a release is given: the test's own.
                scratch = os.path.join(self.tmp.name, "scratch", str(number))
                os.makedirs(scratch)
                # The last release, which must stay as it was.
                dist = os.path.join(self.tree, "build", "dist")
                os.makedirs(dist)
                with open(os.path.join(dist, "pyramid_0.9.0_amd64.deb"),
                          "w") as f:
                    f.write("the last release\n")
                subprocess.run("sha256sum * > SHA256SUMS", shell=True,
                               cwd=dist, check=True)
                before = {name: read(os.path.join(dist, name))
                          for name in os.listdir(dist)}
                result = self.release(
                    self.tree, TMPDIR=scratch,
                    PATH=fake + os.pathsep + os.environ["PATH"])
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(wanted, result.stderr)
                print("%s: %s" % (case, [line for line in result.stderr
                                         .splitlines() if wanted in line]))
                self.assertEqual(sorted(os.listdir(os.path.join(
                    self.tree, "build"))), sorted(left))
                self.assertEqual({name: read(os.path.join(dist, name))
                                  for name in os.listdir(dist)}, before)
                check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"],
                                       cwd=dist, capture_output=True,
                                       text=True, check=False)
                self.assertEqual(check.returncode, 0,
                                 check.stdout + check.stderr)
                self.assertEqual(os.listdir(scratch), [])

    def test_what_the_release_cannot_use_refused_up_front(self):
        # Each refused before anything is built, in one line naming its
        # true cause.
        build = os.path.join(self.tree, "build")
        published = os.path.join(self.tmp.name, "web")
        os.makedirs(published)

        def link_dist():
            os.makedirs(build)
            os.symlink(published, os.path.join(build, "dist"))

        cases = [("a SOURCE_DATE_EPOCH later than now", None,
                  {"SOURCE_DATE_EPOCH": str(int(time.time()) + 3600)},
                  "SOURCE_DATE_EPOCH dates the release"),
                 ("build/dist a link to the published copy", link_dist, {},
                  "is a symbolic link")]
        if os.getuid() == 0:
            full = os.path.join(self.tmp.name, "small")
            os.makedirs(full)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m",
                               "tmpfs", full], capture_output=True,
                              check=False).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", full],
                                check=False)
                cases.append(("a temporary folder without room", None,
                              {"TMPDIR": full}, "MiB free"))
        for case, set_up, env, wanted in cases:
            with self.subTest(case):
                shutil.rmtree(build, ignore_errors=True)
                if set_up:
                    set_up()
                result = self.release(self.tree, **env)
                one_line_refusal(self, result, wanted)
                print("%s: %s" % (case, [line for line in result.stderr
                                         .splitlines() if wanted in line]))
                self.assertEqual(os.listdir(build) if os.path.isdir(build)
                                 else [], ["dist"] if set_up else [])
                self.assertEqual(os.listdir(published), [])

    def test_a_stopped_release_says_so_on_its_terminal(self):
        # Ctrl-C at the terminal stops cmake and the release at once:
        # cmake, which passes on what the release writes, says nothing
        # more, and the release says on the terminal that it stopped. The
        # terminal's session is a shell's, as a publisher's is.
        try:
            master, slave = pty.openpty()
        except OSError as error:
            self.skipTest("no pseudo-terminal here (%s)" % error)
        scratch = os.path.join(self.tmp.name, "scratch")
        os.makedirs(scratch)
        env = {name: value for name, value in os.environ.items()
               if name != "SOURCE_DATE_EPOCH"}
        env["TMPDIR"] = scratch
        with subprocess.Popen([sys.executable, "-c", SHELL, "cmake", "-P",
                               "cmake/release.cmake"], cwd=self.tree,
                              env=env, stdin=slave, stdout=slave,
                              stderr=slave, start_new_session=True) as shell:
            os.close(slave)
            deadline = time.monotonic() + 300
            said = b""
            while not os.path.exists(os.path.join(
                    self.tree, "build", FIRST, "CMakeFiles", "pyramid.dir")):
                self.assertLess(time.monotonic(), deadline)
                self.assertIsNone(shell.poll(), said[-2000:])
                said += read_ready(master, 0.01)
            os.write(master, b"\x03")
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                more = read_ready(master, 1)
                if more is None:
                    break
                said += more
            shell.wait(timeout=60)
        os.close(master)
        self.assertIn(b"release: stopped by SIGINT", said, said[-2000:])
        print(said.decode(errors="replace").splitlines()[-1])

    def test_a_stopped_release_leaves_none(self):
        # Stopped as Ctrl-C, a kill or a closed terminal stops it, by a
        # signal to its process group, at several points: it leaves the
        # build folders it began, and nothing in its temporary folder.
        first, second = list(platforms())[:2]

        def rpm_packing(build, scratch):
            return glob.glob(os.path.join(scratch, "*", "pyramid-rpm.*"))

        def building(build, scratch):
            return os.path.exists(os.path.join(build, first, "CMakeFiles",
                                               "pyramid.dir"))

        def configuring_the_second(build, scratch):
            return os.path.exists(os.path.join(build, second))

        for stop, point, begun in [
                (signal.SIGINT, configuring_the_second, [first, second]),
                (signal.SIGHUP, configuring_the_second, [first, second]),
                (signal.SIGHUP, building, [first]),
                (signal.SIGTERM, rpm_packing, [first])]:
            with self.subTest("%s %s" % (stop.name, point.__name__)):
                build = os.path.join(self.tree, "build")
                shutil.rmtree(build, ignore_errors=True)
                scratch = os.path.join(self.tmp.name, "scratch")
                shutil.rmtree(scratch, ignore_errors=True)
                os.makedirs(scratch)
                env = {name: value for name, value in os.environ.items()
                       if name != "SOURCE_DATE_EPOCH"}
                env["TMPDIR"] = scratch
                with subprocess.Popen(
                        ["cmake", "-P", "cmake/release.cmake"], cwd=self.tree,
                        env=env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                        start_new_session=True) as process:
                    deadline = time.monotonic() + 300
                    while not point(build, scratch):
                        self.assertLess(time.monotonic(), deadline)
                        self.assertIsNone(process.poll())
                        time.sleep(0.005)
                    os.killpg(process.pid, stop)
                    self.assertNotEqual(process.wait(timeout=60), 0)
                time.sleep(1)
                self.assertEqual(sorted(os.listdir(build)), sorted(begun))
                self.assertEqual(os.listdir(scratch), [])

    def test_paths_make_or_cmake_cannot_take_refused(self):
        for text in ['"', "?", ":", "|", ";", "$(x)", "${x}", "$x{y}",
                     "'#", "&#", "\n"]:
            with self.subTest(text):
                tree = self.clone(os.path.join(self.tmp.name, "a%sb" % text,
                                               "pyramid"))
                result = self.release(tree)
                one_line_refusal(self, result, "the project's path holds")
                self.assertFalse(os.path.exists(os.path.join(tree, "build")))

    def test_a_checkout_laid_out_otherwise(self):
        # project()'s arguments over lines, and a build folder that is a
        # link to a folder elsewhere: the release is whole all the same.
        path = os.path.join(self.tree, "CMakeLists.txt")
        text = read(path).decode()
        with open(path, "w") as f:
            f.write(text.replace("project(pyramid VERSION", "project(\n"
                                 "  pyramid\n  VERSION", 1))
        self.commit(self.tree)
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, os.path.join(self.tree, "build"))
        result = self.release(self.tree)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(elsewhere, "dist"))),
                         sorted(release_files(os.environ["VERSION"])))

    def test_a_machine_without_a_platforms_packages(self):
        # As dpkg says of a machine without a package of another
        # architecture that a platform needs (musl-dev:arm64, say): refused
        # before anything is built, naming what to install.
        package = next(package for row in platforms().values()
                       for package in row["needs"] if ":" in package)
        fake = os.path.join(self.tmp.name, "fake")
        os.makedirs(fake)
        with open(os.path.join(fake, "dpkg-query"), "w") as script:
            script.write('#!/bin/sh\nfor a; do [ "$a" = %s ] && '
                         'exit 1; done\nexec /usr/bin/dpkg-query "$@"\n'
                         % package)
        os.chmod(os.path.join(fake, "dpkg-query"), 0o755)
        result = self.release(self.tree,
                              PATH=fake + os.pathsep + os.environ["PATH"])
        one_line_refusal(self, result, "apt-get install "
                         "--no-install-recommends " + package)
        # Each command it gives, as it is typed: one architecture to each
        # dpkg --add-architecture.
        said = result.stderr[result.stderr.index("as root: ") + 9:]
        for command in said.splitlines()[0].split("; "):
            if command.startswith("dpkg --add-architecture"):
                self.assertEqual(len(command.split()), 3, command)
        self.assertFalse(os.path.exists(os.path.join(self.tree, "build")))

    def test_two_releases_at_once(self):
        # The second, started while the first builds, is refused; the first
        # is whole.
        env = {name: value for name, value in os.environ.items()
               if name != "SOURCE_DATE_EPOCH"}
        with subprocess.Popen(["cmake", "-P", "cmake/release.cmake"],
                              cwd=self.tree, env=env,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) as first:
            deadline = time.monotonic() + 300
            while not os.path.exists(os.path.join(self.tree, "build",
                                                  FIRST)):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            second = self.release(self.tree)
            self.assertEqual(first.wait(timeout=600), 0)
        one_line_refusal(self, second, "another release is being made")
        dist = os.path.join(self.tree, "build", "dist")
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist,
                               capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(sorted(os.listdir(dist)),
                         sorted(release_files(os.environ["VERSION"])))

    def test_news_mistakes_refused(self):
        # Each heading or item replaces the newest release's heading, or is
        # added after its items; each is refused before anything is built,
        # in one line naming NEWS.md.
        path = os.path.join(self.tree, "NEWS.md")
        original = read(path).decode()
        heading = "## %s (%s)" % (news()[0][0], news()[0][1].isoformat())
        version = os.environ["VERSION"]
        for case in [
                "## %s" % version,
                "## %s (2026-12-15) - the quick one" % version,
                "## %s (15 Dec 2026)" % version,
                "## %s (2026-02-30)" % version,
                "## %s (2026-00-15)" % version,
                "## %s (2026-13-01)" % version,
                "## %s (1979-12-31)" % version,
                "## %s (2038-01-20)" % version,
                "## %s~rc1 (2026-12-15)" % version,
                "## 99.0.0 (2026-12-15)",
                heading + "\n\nAn item without its dash.",
                heading + "\n\n- An item.\n\n## 99.0.0 (2020-01-01)\n\n- Old.",
                heading + "\n\n- An item.\n\n## 0.1.0 (2030-01-01)\n\n- Old.",
                heading + "\n\n## 0.1.0 (2020-01-01)\n\n- No items above.",
                # What rpm would read as its own: a file's contents, or a
                # spec that no longer parses.
                # Tomorrow, by UTC: its repositories would not be valid
                # yet.
                "## %s (%s)" % (version, (datetime.datetime.now(
                    datetime.timezone.utc).date()
                    + datetime.timedelta(days=1)).isoformat()),
                heading + "\n\n- Take\n  %include /etc/hostname",
                heading + "\n\n- End\n  %endif",
                # What a package format drops or cuts: a colour code pasted
                # from a terminal (createrepo_c leaves the RPM out of its
                # repository), other control characters, a NUL (rpm's line
                # ends there).
                *[heading + "\n\n- A %sbold item." % control for control in
                  ["\x1b[1m", "\x01", "\x07", "\x00", "\t", "\x7f",
                   "\x85"]],
                heading + "\n\n- An item.\n  \x1b[0mgoes on.",
                # Two releases on one day: the Debian changelog's newest
                # entry must be dated later.
                heading + "\n\n- An item.\n\n"
                + heading.replace(version, "0.9.0") + "\n\n- Older.",
                # Not UTF-8, as the packages hold it.
                heading + "\n\n- Caf\udce9."]:
            with self.subTest(repr(case)):
                with open(path, "wb") as f:
                    f.write(original.replace(heading, case, 1).encode(
                        "utf-8", "surrogateescape"))
                self.commit(self.tree)
                result = self.release(self.tree)
                one_line_refusal(self, result, "NEWS.md")
                self.assertFalse(os.path.exists(os.path.join(
                    self.tree, "build", FIRST)))

    def test_changelogs_hold_news_character_for_character(self):
        # Brackets, semicolons, quotes, an rpm macro's sign, a shell's and
        # CMake's, rpm's directives where they are text, and a link wrapped
        # over lines, in both changelogs as NEWS.md has them, read by
        # python3-debian and by rpm.
        items = [["Sizes in [1, 100) draw twice as fast; [a] and ${HOME},",
                  "$(id) and `id`, 100% of \"them\", %{name} and \\n."],
                 ["A [link](https://example.org/a", "b) wrapped."],
                 ["%include /etc/hostname and %endif, as written."]]
        with open(os.path.join(self.tree, "NEWS.md"), "w") as f:
            f.write("# News\n\n## %s (2026-12-15)\n\n" % os.environ["VERSION"]
                    + "".join("- %s\n" % "\n  ".join(item)
                              for item in items))
        result, build = self.configure()
        self.assertEqual(result.returncode, 0, result.stderr)
        for command in [["cmake", "--build", build], ["cpack", "-B", build]]:
            subprocess.run(command, cwd=build, capture_output=True,
                           check=True)
        deb, = glob.glob(os.path.join(build, "*.deb"))
        rpm, = glob.glob(os.path.join(build, "*.rpm"))
        changelog = gzip.decompress(member(
            deb, "usr/share/doc/pyramid/changelog.gz")).decode()
        changes = json.loads(output(python_with("debian"), "-c", CHANGELOG,
                                    input=changelog))
        self.assertEqual(changes, [
            ("  * " if index == 0 else "    ") + line
            for item in items for index, line in enumerate(item)])
        rpm_lines = output("rpm", "-qp", "--changelog", rpm).splitlines()
        self.assertEqual([line for line in rpm_lines[1:] if line], [
            ("- " if index == 0 else "  ") + line
            for item in items for index, line in enumerate(item)])

    def test_a_clone_that_turns_line_ends_to_crlf(self):
        # As a Windows developer's git does: the files are checked out as
        # they were committed all the same.
        crlf = os.path.join(self.tmp.name, "crlf")
        subprocess.run(["git", "-c", "core.autocrlf=true", "clone", "-q",
                        self.tree, crlf], check=True)
        status = output("git", "-C", crlf, "status", "--porcelain")
        self.assertEqual(status, "")
        for path in output("git", "-C", self.tree, "ls-files").splitlines():
            with self.subTest(path):
                self.assertEqual(read(os.path.join(crlf, path)),
                                 read(os.path.join(self.tree, path)))


if __name__ == "__main__":
    main()

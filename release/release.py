#!/usr/bin/env python3
"""Makes a release: run by cmake/release.cmake, which checks what the
publisher set.

It builds each platform of cmake/platforms.json with its preset in a fresh
build folder, then
gathers the packages, the committed tree as pyramid-VERSION.tar.gz, the bill
of materials (sbom.py) and SHA256SUMS in build/dist/. It writes into a
folder of its own, checks what it wrote, and only then moves it into place:
a release that fails or is stopped leaves the last one's build/dist/ as it
was.

The builds see an environment of the release's own, the same wherever it
runs: the caller's PATH, and nothing else of the caller's (no compiler or
linker flags, no GZIP or TAR_OPTIONS, no personal rpm macros in HOME), the C
locale, UTC, umask 022, the release's time as SOURCE_DATE_EPOCH, and a
temporary folder of the release's own (in the caller's TMPDIR, if set),
removed when it ends.
"""

import argparse
import ctypes
import fcntl
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import buildinfo
import formats
import intoto
import news
import pack
import sbom
from credentials import (DIGEST, SIGNING_TOOLS, check_gnupg_home,
                         check_rebuilders, check_signing, gnupg_home)
from signing import check_repositories, sign, sign_rpms, sign_windows
from steps import Refusal, said, signer, step, stoppable


def git(source, *arguments):
    """git's output, in the caller's environment: its settings may say which
    checkouts it trusts (safe.directory)."""
    result = subprocess.run(["git", "-C", source, *arguments],
                            capture_output=True, text=True, check=False)
    if result.returncode:
        raise Refusal("git cannot read %s as a checkout, and a release is "
                      "made from a commit. git says: %s" % (
                          source, " ".join(result.stderr.split())))
    return result.stdout


def project_version(source):
    """The version that project() in CMakeLists.txt gives, however its
    arguments are laid out over lines."""
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^\s*project\s*\(\s*pyramid\s[^)]*?\bVERSION\s+"
                      r"([0-9]+(?:\.[0-9]+)*)[\s)]", text, re.MULTILINE)
    if not match:
        raise Refusal("CMakeLists.txt: no project(pyramid VERSION ...) found")
    return match.group(1)


# What the release runs beside each platform's compilers, and the Debian
# packages that bring it.
TOOLS = {"git": "git", "tar": "tar", "gzip": "gzip", "sha256sum": "coreutils",
         "dpkg-deb": "dpkg", "dpkg-gencontrol": "dpkg-dev",
         "dpkg-query": "dpkg", "rpmbuild": "rpm", "rpm2archive": "rpm2cpio",
         "lintian": "lintian", "rpmlint": "rpmlint"}


def platforms(source):
    """The rows of cmake/platforms.json, by name, in its order."""
    with open(os.path.join(source, "cmake", "platforms.json"),
              encoding="utf-8") as f:
        return json.load(f)["platforms"]


def lacking(rows):
    """The Debian packages that the release and the platforms' rows need
    and this machine lacks."""
    missing = {package for command, package in TOOLS.items()
               if not shutil.which(command)}
    for row in rows.values():
        for package in row["needs"]:
            status = subprocess.run(
                ["dpkg-query", "-W", "-f=${Status}", package],
                capture_output=True, text=True, check=False).stdout
            if status != "install ok installed":
                missing.add(package)
    return sorted(missing)


def unoffered(packages):
    """The packages that apt offers no version of: this system's release
    lacks them (Debian 13 has no in-toto)."""
    said = subprocess.run(["apt-cache", "policy", *packages],
                          capture_output=True, text=True, check=False,
                          env=dict(os.environ, LC_ALL="C")).stdout
    offered = re.findall(r"^(\S+):\n +Installed: .*\n +Candidate: "
                         r"(?!\(none\))", said, re.MULTILINE)
    return [name for name in packages if name not in offered]


def main():
    parser = argparse.ArgumentParser(description="Makes a release.")
    parser.add_argument("--source", required=True,
                        help="the project's git checkout")
    parser.add_argument("--cmake", required=True, help="CMake")
    parser.add_argument("--cpack", required=True, help="CPack")
    parser.add_argument("--maintainer",
                        help="the packages' maintainer, Name <address>")
    parser.add_argument("--signing-key",
                        help="the OpenPGP fingerprint of the key that signs")
    parser.add_argument("--windows-cert",
                        help="the code-signing certificate (PEM), or a "
                        "PKCS#12 file with its key")
    parser.add_argument("--windows-key", help="its key (PEM)")
    parser.add_argument("--published",
                        help="the release as published before (its build/"
                        "dist/), whose packages the repositories keep")
    parser.add_argument("--windows-timestamp",
                        help="an RFC 3161 time-stamping server's URL, which "
                        "dates the Windows signature")
    parser.add_argument("--rebuilders",
                        help="the OpenPGP fingerprints of the rebuilders "
                        "whose statements users require, comma-separated")
    parser.add_argument("--rebuild-threshold",
                        help="how many of them must have reproduced a file")
    parser.add_argument("--source-archive",
                        help="for a rebuild: the published source archive, "
                        "which source is unpacked from, in place of a "
                        "checkout")
    options = parser.parse_args()
    # A stopped release still cleans up after itself: on Ctrl-C (SIGINT),
    # SIGTERM, a closed terminal (SIGHUP), and when the release command
    # that started it is stopped (PR_SET_PDEATHSIG). Those signals often
    # come two at once (the group's, and the parent's end): the first
    # stops it, and the rest wait until it has cleaned up.
    for stop in STOPS:
        signal.signal(stop, stopped)
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)
    if os.getppid() == 1:
        sys.exit("release: stopped")
    try:
        release(options)
    except (Refusal, news.NewsError, sbom.SbomError,
            buildinfo.linked.Unknown) as error:
        sys.exit("release: %s" % error)
    except OSError as error:
        sys.exit("release: %s%s" % (error.strerror, ": %s" % error.filename
                                    if error.filename else ""))
    except Stopped as stop:
        tell("release: stopped by %s: no release was made, and build/dist "
             "keeps the last one" % signal.Signals(stop.args[0]).name)
        sys.exit(1)


def tell(text):
    """Says text on the terminal the release was started from, where it
    has one: cmake, which passes on what the release writes, may have
    stopped already (Ctrl-C stops them both); elsewhere, on standard
    error."""
    try:
        with open("/dev/tty", "w", encoding="utf-8") as terminal:
            terminal.write(text + "\n")
            return
    except OSError:
        pass
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


class Stopped(BaseException):
    """A signal stopped the release; its number."""


def stopped(number, _):
    for stop in STOPS:
        signal.signal(stop, signal.SIG_IGN)
    raise Stopped(number)


# What a release takes, with room to spare: measured, a signed release's
# build/ came to 6 MiB at most, and its temporary files (rpmbuild's trees,
# the clients' downloads) to 2 MiB; ten times that, and more.
BUILD_SPACE = 64 << 20
TEMPORARY_SPACE = 64 << 20

# The systems a release is made on, as /etc/os-release names them: its
# bytes are those of the system's compilers and packaging tools, which its
# build-information file names, and a rebuilder reproduces them on the same
# release of it.
MADE_ON = [{"ID": "debian", "VERSION_ID": "12"},
           {"ID": "debian", "VERSION_ID": "13"}]


def release(options):
    try:
        system = platform.freedesktop_os_release()
    except OSError:
        system = {"PRETTY_NAME": "a system without /etc/os-release"}
    if not any(all(system.get(key) == value for key, value in row.items())
               for row in MADE_ON):
        raise Refusal("a release is made on Debian 12 or 13, whose "
                      "compilers and packaging tools its packages' bytes "
                      "are those of: this is %s"
                      % system.get("PRETTY_NAME", "another system"))
    if options.maintainer is not None:
        try:
            options.maintainer.encode("utf-8")
        except UnicodeEncodeError:
            raise Refusal("PYRAMID_MAINTAINER must be text in UTF-8, as "
                          "the packages hold it") from None
    source = os.path.realpath(options.source)
    # A key in the project could be committed, or given out in the source
    # archive: the GnuPG home holds the secret key.
    homes = [gnupg_home()] if options.signing_key else []
    for path in [options.windows_cert, options.windows_key] + homes:
        if path and (os.path.realpath(path) + os.sep).startswith(
                source + os.sep):
            raise Refusal("%s is inside the project's folder: keep keys and "
                          "certificates outside it, where no commit or "
                          "source archive can take them" % path)
    if options.signing_key:
        check_gnupg_home()
    version = project_version(source)
    if options.source_archive:
        # A rebuild, from the source archive a release gave out.
        if os.path.basename(options.source_archive) != \
                "pyramid-%s.tar.gz" % version:
            raise Refusal("%s is not the source archive of pyramid %s"
                          % (options.source_archive, version))
    else:
        top = git(source, "rev-parse", "--show-toplevel").strip()
        if os.path.realpath(top) != source:
            raise Refusal("%s is not itself a git checkout; a release is "
                          "made from a commit" % source)
        changes = git(source, "status", "--porcelain").splitlines()
        if changes:
            raise Refusal("uncommitted changes; commit them first: %s"
                          % ", ".join(line[3:] for line in changes[:5])
                          + (", ..." if len(changes) > 5 else ""))
    releases = news.parse(os.path.join(source, "NEWS.md"))
    newest, date, _ = releases[0]
    if newest != version:
        raise Refusal("NEWS.md's newest release is %s, project() in "
                      "CMakeLists.txt says %s: a release needs both the same"
                      % (newest, version))
    # Its repositories carry its time, and apt refuses metadata from the
    # future: a publisher east of UTC may be a day ahead of it.
    now = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    if os.environ.get("SOURCE_DATE_EPOCH"):
        epoch = int(os.environ["SOURCE_DATE_EPOCH"])
        if epoch > time.time():
            raise Refusal("SOURCE_DATE_EPOCH dates the release %s UTC, "
                          "later than now (%s UTC): apt would refuse its "
                          "repositories until then; set it to a time past, "
                          "or leave it out for NEWS.md's date" % (
                              time.strftime("%Y-%m-%d %H:%M",
                                            time.gmtime(epoch)), now))
    else:
        epoch = news.epoch(date)
        if epoch > time.time():
            raise Refusal("NEWS.md dates release %s %s, later than now (%s "
                          "UTC): apt would refuse its repositories until "
                          "then; date it by UTC's day"
                          % (version, date.isoformat(), now))
    rows = platforms(source)
    missing = lacking(rows)
    signing_lacks, carried, stamped_by = check_signing(
        options, [release[0] for release in releases], rows)
    missing = sorted(set(missing) | set(signing_lacks)
                     | set(check_rebuilders(options)))
    if missing:
        architectures = sorted({name.split(":")[1] for name in missing
                                if ":" in name})
        absent = unoffered(missing)
        installable = [name for name in missing if name not in absent]
        raise Refusal("this machine lacks what the platforms need%s%s" % (
            "; as root: %sapt-get install --no-install-recommends %s" % (
                "".join("dpkg --add-architecture %s; " % name
                        for name in architectures)
                + ("apt-get update; " if architectures else ""),
                " ".join(installable)) if installable else "",
            "; and this system's sources have no %s (doc/BUILDING.md)"
            % ", ".join(absent) if absent else ""))

    build = os.path.join(source, "build")
    dist = os.path.join(build, "dist")
    # The release replaces build/dist whole, and keeps the last one until
    # the new one is: a link there would be replaced, not what it leads to.
    if os.path.islink(dist):
        raise Refusal("%s is a symbolic link (to %s): the release replaces "
                      "build/dist whole; publish a copy of it instead"
                      % (dist, os.readlink(dist)))
    os.makedirs(build, exist_ok=True)
    for folder, needed in [(build, BUILD_SPACE),
                           (tempfile.gettempdir(), TEMPORARY_SPACE)]:
        free = shutil.disk_usage(folder).free
        if free < needed:
            raise Refusal("%s has %d MiB free, and a release needs about "
                          "%d MiB there: make room first"
                          % (folder, free >> 20, needed >> 20))
    folders = [build] + [os.path.join(build, name) for name in rows]
    for folder in folders:
        if os.path.exists(folder) and not os.access(folder, os.W_OK):
            raise Refusal("%s is not this user's to write in: a release by "
                          "another user made it; that user may remove it"
                          % folder)
    # One release at a time in a checkout: the build folder is locked.
    lock = os.open(build, os.O_RDONLY)
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Refusal("another release is being made in %s" % source) \
                from None
        partial = tempfile.mkdtemp(prefix="dist.partial.", dir=build)
        home = tempfile.mkdtemp(prefix="home.", dir=build)
        # A temporary folder of the release's own, in the caller's: every
        # build and tool it runs puts its temporary files there, and it
        # goes with them, however the release ends.
        scratch = tempfile.mkdtemp(prefix="pyramid-release.")
        os.environ["TMPDIR"] = tempfile.tempdir = scratch
        # What dpkg has installed, which the builds use: a machine changed
        # under them (an upgrade beside the release) is not published.
        env = dict(os.environ, LC_ALL="C")
        before = buildinfo.versions(env)
        try:
            build_into(partial, options, rows, source, version, epoch, home,
                       carried, stamped_by)
            changes = buildinfo.changed(before, os.path.join(
                partial, "pyramid_%s.buildinfo" % version), env)
            if changes:
                raise Refusal("packages changed while the release ran, and "
                              "its build-information file would name tools "
                              "that built none of it: %s; release again once "
                              "the machine is as it will stay"
                              % "; ".join(changes))
            # The last release stays until this one is whole and checked.
            old = os.path.join(build, "dist.old")
            shutil.rmtree(old, ignore_errors=True)
            if os.path.lexists(dist):
                os.rename(dist, old)
            os.rename(partial, dist)
            sync(build)
            shutil.rmtree(old, ignore_errors=True)
        finally:
            shutil.rmtree(partial, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(scratch, ignore_errors=True)
    finally:
        os.close(lock)
    with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as f:
        print("release %s in %s:\n%s" % (version, dist, f.read()), end="")
    if options.signing_key:
        print("signed by %s: SHA256SUMS.asc, the RPMs, the apt/ and rpm/ "
              "repositories" % options.signing_key)
    else:
        print("unsigned: -DPYRAMID_SIGNING_KEY=<fingerprint> signs it")


def build_into(partial, options, rows, source, version, epoch, home,
               carried, stamped_by):
    """Builds every platform and writes the release into partial; a signed
    one's repositories keep the carried files of the release published
    before."""
    env = {"PATH": os.environ["PATH"], "HOME": home, "LC_ALL": "C",
           "TZ": "UTC0", "SOURCE_DATE_EPOCH": str(epoch),
           "TMPDIR": os.environ["TMPDIR"]}
    os.umask(0o022)
    programs = []
    # What signs each file, by its format's signed (cmake/formats.json).
    table = formats.table(source)
    signed = {"rpm": [], "authenticode": [], None: []}
    for name, row in rows.items():
        folder = os.path.join(source, "build", name)
        shutil.rmtree(folder, ignore_errors=True)
        maintainer = ["-DPYRAMID_MAINTAINER=" + options.maintainer] \
            if options.maintainer is not None else []
        step([options.cmake, "--preset", name, *maintainer], env, source)
        step([options.cmake, "--build", "--preset", name], env, source)
        step([options.cpack, "--preset", name], env, source)
        # The files that the build's record lists, and no other.
        record = os.path.join(folder, "pyramid.json")
        with open(record, encoding="utf-8") as f:
            files = json.load(f)["files"]
        if not files:
            raise Refusal("the %s build ships no file: its record, %s, "
                          "lists none" % (name, record))
        for entry in files:
            how = table[entry["format"]]["signed"]
            signed[how].append(entry["name"])
            if how == "authenticode" and options.windows_cert:
                sign_windows(options, folder, entry["name"], epoch,
                             stamped_by)
            try:
                shutil.copyfile(os.path.join(folder, entry["name"]),
                                os.path.join(partial, entry["name"]))
            except FileNotFoundError:
                raise Refusal("the %s build did not make %s, which its "
                              "record lists" % (name, entry["name"])) \
                    from None
        programs.append(record)

    lint(partial, source, env)

    # The committed tree, owned by root, compressed without a name or time.
    archive = os.path.join(partial, "pyramid-%s.tar.gz" % version)
    if options.source_archive:
        shutil.copyfile(options.source_archive, archive)
    # git in the caller's environment, where its settings say which
    # checkouts it trusts; gzip in the release's own.
    elif not pack.gzipped(["git", "-C", source, "-c", "tar.umask=0022",
                           "archive", "--format=tar",
                           "--prefix=pyramid-%s/" % version, "HEAD"],
                          archive, env, command_env=dict(os.environ)):
        raise Refusal("git archive failed")

    # Signed RPMs are the files it describes, as shipped.
    if options.signing_key:
        sign_rpms(options, partial, signed["rpm"])
    sbom.write(partial, version, epoch, programs, source)
    describe(partial, options, rows, programs, version, epoch, env)
    names = sorted(os.listdir(partial))
    with open(os.path.join(partial, "SHA256SUMS"), "wb") as sums:
        result = subprocess.run(["sha256sum", "--", *names], cwd=partial,
                                stdout=sums, env=env, check=False)
    if result.returncode:
        raise Refusal("sha256sum could not write SHA256SUMS")
    # What was written is read back before the release is given out.
    check = subprocess.run(["sha256sum", "--check", "--quiet", "--strict",
                            "SHA256SUMS"], cwd=partial, env=env, check=False)
    if check.returncode:
        raise Refusal("the files written do not match their sums")
    if options.signing_key:
        sign(options, partial, epoch, carried)
        check_repositories(partial, rows, version)
    os.chmod(partial, 0o755)
    sync(partial)


def describe(partial, options, rows, programs, version, epoch, env):
    """The build-information file, and, for rebuilders, the layout: each
    signed, where the release is."""
    commands = list(TOOLS) + [options.cmake, options.cpack, sys.executable]
    named = set(TOOLS.values()) | {"python3-debian"}
    if options.signing_key:
        commands += list(SIGNING_TOOLS) + ["osslsigncode", "openssl"]
    if options.rebuilders:
        named.add("in-toto")
    native, depends = buildinfo.environment(rows, programs, commands, named,
                                            env)
    path = os.path.join(partial, "pyramid_%s.buildinfo" % version)
    buildinfo.write(path, sorted(os.listdir(partial)), partial, version,
                    epoch, depends, native, env)
    if options.signing_key:
        signer(["gpg", "--batch", "--yes", "--local-user",
                options.signing_key, "--digest-algo", DIGEST, "--clearsign",
                "--output", path + ".signed", path])
        os.replace(path + ".signed", path)
    if options.rebuilders:
        intoto.layout(os.path.join(partial, "pyramid-%s.layout" % version),
                      options.signing_key, options.rebuilders,
                      options.rebuild_threshold, version,
                      formats.table(os.path.realpath(options.source)))


def lint(partial, source, env):
    """The packages as their distributions judge them, lintian the .debs
    and rpmlint the RPMs: anything either finds stops the release."""
    def shipped(kind):
        return sorted(os.path.join(partial, name)
                      for name in os.listdir(partial) if name.endswith(kind))

    checks = [(["lintian"], ".deb", lambda said: all(
        line == "running with root privileges is not recommended!"
        for line in said.splitlines())),
              (["rpmlint", "-c", os.path.join(source, "cmake",
                                              "rpmlint.toml")], ".rpm",
               lambda said: " 0 errors, 0 warnings," in said)]
    for command, kind, clean in checks:
        packages = shipped(kind)
        if not packages:
            continue
        result = stoppable(command + packages, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env)
        if result.returncode or not clean(
                (result.stdout + result.stderr).decode(errors="replace")):
            raise Refusal("%s finds fault with the packages: %s"
                          % (command[0], said(result)))


def sync(folder):
    """Every file in a folder, and the folder, on the disk."""
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            descriptor = os.open(path, os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


if __name__ == "__main__":
    main()

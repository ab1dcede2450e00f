#!/usr/bin/env python3
"""Makes a release: run by cmake/release.cmake, which checks what the
publisher set.

Its first stage (plan.py) makes every check and leaves a plan that the
stages after it read: it builds each platform of cmake/platforms.json with
its preset in a fresh build folder, then gathers the packages, the
committed tree as pyramid-VERSION.tar.gz, the bill of materials (sbom.py)
and SHA256SUMS in build/dist/. It writes into a folder of its own, checks
what it wrote, and only then moves it into place: a release that fails or
is stopped leaves the last one's build/dist/ as it was.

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
import shutil
import signal
import sys
import tempfile

import buildinfo
import manifests
import pack
import plan as plans
import sbom
from credentials import DIGEST, SIGNING_TOOLS, WINDOWS_TOOLS
from signing import (check_repositories, check_signatures, sign,
                     sign_installer, sign_rpms, sign_windows)
from steps import Refusal, arguments, step
from tools import Failed, output, run, said


def options_given():
    """The release's command line, as cmake/release.cmake hands it on."""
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
    parser.add_argument("--windows-key", help="its key (PEM), or the "
                        "PKCS#11 URI of its key in a token")
    parser.add_argument("--pkcs11-module",
                        help="the PKCS#11 module of the token that holds it")
    parser.add_argument("--published",
                        help="the release as published before (its build/"
                        "dist/), whose packages the repositories keep")
    parser.add_argument("--windows-timestamp",
                        help="an RFC 3161 time-stamping server's URL, which "
                        "dates the Windows signature")
    parser.add_argument("--url", default="https://example.org/pyramid/",
                        help="the https:// address where the release's "
                        "files are published, which the Windows package "
                        "managers' manifests name")
    parser.add_argument("--winget-id", default="Example.Pyramid",
                        help="the package's identifier in winget, "
                        "Publisher.Package")
    parser.add_argument("--layout",
                        help="the in-toto layout that names the rebuilders "
                        "(cmake/layout.cmake), published unchanged")
    parser.add_argument("--plan-only", help="only check and print the "
                        "plan (ON), building nothing")
    parser.add_argument("--plan-json", help="the plan as JSON (ON)")
    parser.add_argument("--source-archive",
                        help="for a rebuild: the published source archive, "
                        "which source is unpacked from, in place of a "
                        "checkout")
    return arguments(parser)


def main():
    options = options_given()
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
        if on(options.plan_only):
            show_plan(options)
        else:
            release(plans.make(options))
    except Failed as error:
        sys.exit("release: %s" % error)
    except OSError as error:
        sys.exit("release: %s%s" % (error.strerror, ": %s" % error.filename
                                    if error.filename else ""))
    except Stopped as stop:
        tell("release: stopped by %s: no release was made, and build/dist "
             "keeps the last one" % signal.Signals(stop.args[0]).name)
        sys.exit(1)


def on(option):
    """Whether an option is one that CMake takes for true."""
    return (option or "").upper() in ("1", "ON", "YES", "TRUE", "Y")


def show_plan(options):
    """Every check that comes before building, then the plan, printed for
    a person or, with --plan-json, as JSON; nothing is built, and what the
    checks write goes into a temporary folder that is removed."""
    scratch = tempfile.mkdtemp(prefix="pyramid-plan.")
    os.environ["TMPDIR"] = tempfile.tempdir = scratch
    try:
        plan = plans.make(options, write=False)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    described = plans.describe(plan)
    if on(options.plan_json):
        print(json.dumps(described, indent=2, ensure_ascii=False))
        return
    print("pyramid %s, dated %s (SOURCE_DATE_EPOCH %d)" % (
        described["version"], described["date"], described["epoch"]))
    for name, row in described["platforms"].items():
        print("%s: %s" % (name, ", ".join(row["files"])))
    print("publishes in build/dist/: %s" % ", ".join(described["files"]))
    for signer in described["signing"]:
        print("signed by %s %s: %s" % (signer["kind"], signer["key"],
                                       ", ".join(signer["signs"])))
    if not described["signing"]:
        print("unsigned: -DPYRAMID_SIGNING_KEY=<fingerprint> signs it")
    print("NEWS.md's releases: %s; the repositories carry %s" % (
        ", ".join(described["versions"]),
        ", ".join(described["carries"]) or "nothing published before"))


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


def release(plan):
    """Makes the release that plan describes, in build/dist/."""
    # One release at a time in a checkout: the build folder is locked.
    lock = os.open(plan.build, os.O_RDONLY)
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Refusal("another release is being made in %s"
                          % plan.source) from None
        partial = tempfile.mkdtemp(prefix="dist.partial.", dir=plan.build)
        home = tempfile.mkdtemp(prefix="home.", dir=plan.build)
        # A temporary folder of the release's own, in the caller's: every
        # build and tool it runs puts its temporary files there, and it
        # goes with them, however the release ends.
        scratch = tempfile.mkdtemp(prefix="pyramid-release.")
        os.environ["TMPDIR"] = tempfile.tempdir = scratch
        # What dpkg has installed, which the builds use: a machine changed
        # under them (an upgrade beside the release) is not published.
        before = buildinfo.versions(dict(os.environ, LC_ALL="C"))
        try:
            build_into(plan, partial, home)
            check_unchanged(plan, partial, before)
            put_in_place(plan, partial)
        finally:
            shutil.rmtree(partial, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(scratch, ignore_errors=True)
    finally:
        os.close(lock)
    with open(os.path.join(plan.dist, plan.files["sums"]),
              encoding="utf-8") as f:
        print("release %s in %s:\n%s" % (plan.version, plan.dist, f.read()),
              end="")
    print("winget/ and scoop/: the manifests of the MSI and the .zip "
          "(Scoop's of the .zip), published at %s" % plan.url)
    if plan.signing_key:
        print("signed by %s: SHA256SUMS.asc, the RPMs, the apt/ and rpm/ "
              "repositories" % plan.signing_key)
    else:
        print("unsigned: -DPYRAMID_SIGNING_KEY=<fingerprint> signs it")


def build_into(plan, partial, home):
    """The stages that write the release into partial, in their order."""
    env = {"PATH": os.environ["PATH"], "HOME": home, "LC_ALL": "C",
           "TZ": "UTC0", "SOURCE_DATE_EPOCH": str(plan.epoch),
           "TMPDIR": os.environ["TMPDIR"]}
    os.umask(0o022)
    records = build(plan, partial, env)
    lint(plan, partial, env)
    archive(plan, partial, env)
    sign_packages(plan, partial)
    sbom.write(partial, plan.version, plan.epoch, records, plan.source)
    describe(plan, partial, records, env)
    checksums(plan, partial, env)
    manifests.write(plan, partial)
    if plan.signing_key:
        sign(plan, partial)
        check_signatures(plan, partial)
        check_repositories(plan, partial)
    made = sorted(name + ("/" if os.path.isdir(os.path.join(partial, name))
                          else "") for name in os.listdir(partial))
    planned = plans.published(plan)
    if made != planned:
        raise Refusal("the release wrote %s, where its plan names %s"
                      % (", ".join(made), ", ".join(planned)))
    os.chmod(partial, 0o755)
    sync(partial)


def build(plan, partial, env):
    """Builds every platform, each in a fresh folder, and copies the files
    that its build's record lists, and no other, into partial. The
    records' paths."""
    records = []
    maintainer = ["-DPYRAMID_MAINTAINER=" + plan.maintainer] \
        if plan.maintainer is not None else []
    for name in plan.rows:
        folder = os.path.join(plan.build, name)
        shutil.rmtree(folder, ignore_errors=True)
        step([plan.cmake, "--preset", name, *maintainer], env, plan.source)
        step([plan.cmake, "--build", "--preset", name], env, plan.source)
        step([plan.cpack, "--preset", name], env, plan.source)
        record = os.path.join(folder, "pyramid.json")
        with open(record, encoding="utf-8") as f:
            files = json.load(f)["files"]
        if not files:
            raise Refusal("the %s build ships no file: its record, %s, "
                          "lists none" % (name, record))
        listed = sorted((entry["name"], entry["format"]) for entry in files)
        planned = sorted((output["name"], output["format"]) for output in
                         plan.outputs if output["platform"] == name)
        if listed != planned:
            raise Refusal("the %s build's record, %s, lists %s, where its "
                          "row and cmake/formats.json give %s" % (
                              name, record, listed, planned))
        for entry in files:
            try:
                shutil.copyfile(os.path.join(folder, entry["name"]),
                                os.path.join(partial, entry["name"]))
            except FileNotFoundError:
                raise Refusal("the %s build did not make %s, which its "
                              "record lists" % (name, entry["name"])) \
                    from None
        records.append(record)
    return records


def archive(plan, partial, env):
    """The source archive: the committed tree, owned by root, compressed
    without a name or time; for a rebuild, the published one."""
    path = os.path.join(partial, plan.files["source"])
    if plan.source_archive:
        shutil.copyfile(plan.source_archive, path)
    # git in the caller's environment, where its settings say which
    # checkouts it trusts; gzip in the release's own.
    elif not pack.gzipped(["git", "-C", plan.source, "-c", "tar.umask=0022",
                           "archive", "--format=tar",
                           "--prefix=pyramid-%s/" % plan.version, "HEAD"],
                          path, env, command_env=dict(os.environ)):
        raise Refusal("git archive failed")


def sign_packages(plan, partial):
    """Signs what its format says is signed, once made (cmake/formats.json):
    the program in the Windows .zip and the installer, where a certificate
    is given, and the RPMs, where a key is; signed RPMs are the files the
    bill of materials describes, as shipped."""
    signed = {row["signed"]: [] for row in plan.formats.values()}
    for entry in plan.outputs:
        signed[plan.formats[entry["format"]]["signed"]].append(entry["name"])
    if plan.windows_cert:
        for name in signed["authenticode"]:
            sign_windows(plan, partial, name)
        for name in signed["authenticode-file"]:
            sign_installer(plan, partial, name)
    if plan.signing_key:
        sign_rpms(plan, partial, signed["rpm"])


def checksums(plan, partial, env):
    """SHA256SUMS, read back before the release is given out."""
    names = sorted(os.listdir(partial))
    with open(os.path.join(partial, plan.files["sums"]), "wb") as sums:
        if run(["sha256sum", "--", *names], cwd=partial, stdout=sums,
               env=env).returncode:
            raise Refusal("sha256sum could not write %s" % plan.files["sums"])
    if run(["sha256sum", "--check", "--quiet", "--strict",
            plan.files["sums"]], cwd=partial, env=env).returncode:
        raise Refusal("the files written do not match their sums")


def check_unchanged(plan, partial, before):
    """Refuses a release whose machine changed under it: what its
    build-information file names must be what is installed still."""
    changes = buildinfo.changed(before, os.path.join(
        partial, plan.files["buildinfo"]), dict(os.environ, LC_ALL="C"))
    if changes:
        raise Refusal("packages changed while the release ran, and its "
                      "build-information file would name tools that built "
                      "none of it: %s; release again once the machine is as "
                      "it will stay" % "; ".join(changes))


def put_in_place(plan, partial):
    """build/dist/ replaced by the new release: the last one stays until
    this one is whole and checked."""
    old = os.path.join(plan.build, "dist.old")
    shutil.rmtree(old, ignore_errors=True)
    if os.path.lexists(plan.dist):
        os.rename(plan.dist, old)
    os.rename(partial, plan.dist)
    sync(plan.build)
    shutil.rmtree(old, ignore_errors=True)


def describe(plan, partial, records, env):
    """The build-information file, signed where the release is, and, for
    rebuilders, the layout, as it was given."""
    commands = list(plans.TOOLS) + [plan.cmake, plan.cpack, sys.executable]
    named = set(plans.TOOLS.values()) | set(plans.MODULES.values())
    if plan.signing_key:
        commands += list(SIGNING_TOOLS) + list(WINDOWS_TOOLS)
    if plan.layout:
        named.add("in-toto")
    native, depends = buildinfo.environment(plan.rows, records, commands,
                                            named, env)
    path = os.path.join(partial, plan.files["buildinfo"])
    buildinfo.write(path, sorted(os.listdir(partial)), partial, plan.version,
                    plan.epoch, depends, native, env)
    if plan.signing_key:
        output(["gpg", "--batch", "--yes", "--local-user", plan.signing_key,
                "--digest-algo", DIGEST, "--clearsign", "--output",
                path + ".signed", path])
        os.replace(path + ".signed", path)
    if plan.layout:
        shutil.copyfile(plan.layout, os.path.join(partial,
                                                  plan.files["layout"]))
        with open(os.path.join(partial, plan.files["layout_key"]),
                  "wb") as f:
            f.write(output(["gpg", "--batch", "--export", plan.layout_key],
                           binary=True))


def lint(plan, partial, env):
    """The packages as their distributions judge them, lintian the .debs
    and rpmlint the RPMs: anything either finds stops the release."""
    def shipped(kind):
        return sorted(os.path.join(partial, name)
                      for name in os.listdir(partial) if name.endswith(kind))

    checks = [(["lintian"], ".deb", lambda text: all(
        line == "running with root privileges is not recommended!"
        for line in text.splitlines())),
              (["rpmlint", "-c", os.path.join(plan.source, "cmake",
                                              "rpmlint.toml")], ".rpm",
               lambda text: " 0 errors, 0 warnings," in text)]
    for command, kind, clean in checks:
        packages = shipped(kind)
        if not packages:
            continue
        result = run(command + packages, env=env)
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

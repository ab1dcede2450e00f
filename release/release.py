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
import datetime
import email.utils
import fcntl
import gzip
import hashlib
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

import news
import pack
import sbom


class Refusal(Exception):
    pass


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
         "dpkg-query": "dpkg", "rpmbuild": "rpm", "rpm2archive": "rpm2cpio"}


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


def stoppable(command, **options):
    """Runs a command in a process group of its own, which goes with the
    release if it is stopped: asked to stop (SIGTERM), so that its tools
    clean up after themselves, then, a few seconds on, killed with what is
    left of it. Its standard output and error, if captured, and status."""
    process = subprocess.Popen(command, start_new_session=True, **options)
    try:
        out, err = process.communicate()
    except BaseException:
        for stop, wait in [(signal.SIGTERM, 5), (signal.SIGKILL, None)]:
            try:
                os.killpg(process.pid, stop)
                process.wait(timeout=wait)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                continue
        # What the group's tools left running once their leader ended.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        raise
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def step(command, env, cwd):
    """Runs a step of the build; a step that fails ends the release."""
    status = stoppable(command, env=env, cwd=cwd).returncode
    if status:
        raise Refusal("failed (%d): %s" % (status, " ".join(command)))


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
    except (Refusal, news.NewsError, sbom.SbomError) as error:
        sys.exit("release: %s" % error)
    except OSError as error:
        sys.exit("release: %s%s" % (error.strerror, ": %s" % error.filename
                                    if error.filename else ""))
    except Stopped as stop:
        sys.exit("release: stopped by %s" % signal.Signals(stop.args[0]).name)


STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


class Stopped(BaseException):
    """A signal stopped the release; its number."""


def stopped(number, _):
    for stop in STOPS:
        signal.signal(stop, signal.SIG_IGN)
    raise Stopped(number)


def release(options):
    if options.maintainer is not None:
        try:
            options.maintainer.encode("utf-8")
        except UnicodeEncodeError:
            raise Refusal("PYRAMID_MAINTAINER must be text in UTF-8, as "
                          "the packages hold it") from None
    source = os.path.realpath(options.source)
    # A key in the project could be committed, or given out in the source
    # archive.
    for path in [options.windows_cert, options.windows_key]:
        if path and (os.path.realpath(path) + os.sep).startswith(
                source + os.sep):
            raise Refusal("%s is inside the project's folder: keep keys and "
                          "certificates outside it, where no commit or "
                          "source archive can take them" % path)
    top = git(source, "rev-parse", "--show-toplevel").strip()
    if os.path.realpath(top) != source:
        raise Refusal("%s is not itself a git checkout; a release is made "
                      "from a commit" % source)
    changes = git(source, "status", "--porcelain").splitlines()
    if changes:
        raise Refusal("uncommitted changes; commit them first: %s"
                      % ", ".join(line[3:] for line in changes[:5])
                      + (", ..." if len(changes) > 5 else ""))
    version = project_version(source)
    newest, date, _ = news.parse(os.path.join(source, "NEWS.md"))[0]
    if newest != version:
        raise Refusal("NEWS.md's newest release is %s, project() in "
                      "CMakeLists.txt says %s: a release needs both the same"
                      % (newest, version))
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or news.epoch(date))
    # Its repositories carry its time, and apt refuses metadata from the
    # future: a publisher east of UTC may be a day ahead of it.
    if epoch > time.time():
        raise Refusal("NEWS.md dates release %s %s, later than now (%s "
                      "UTC): apt would refuse its repositories until then; "
                      "date it by UTC's day" % (
                          version, date.isoformat(), time.strftime(
                              "%Y-%m-%d %H:%M", time.gmtime())))
    rows = platforms(source)
    missing = lacking(rows)
    missing = sorted(set(missing) | set(check_signing(options)))
    if missing:
        architectures = sorted({name.split(":")[1] for name in missing
                                if ":" in name})
        raise Refusal("this machine lacks what the platforms need; as "
                      "root: %sapt-get install %s" % (
                          "".join("dpkg --add-architecture %s; " % name
                                  for name in architectures)
                          + ("apt-get update; " if architectures else ""),
                          " ".join(missing)))

    build = os.path.join(source, "build")
    os.makedirs(build, exist_ok=True)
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
        dist = os.path.join(build, "dist")
        partial = tempfile.mkdtemp(prefix="dist.partial.", dir=build)
        home = tempfile.mkdtemp(prefix="home.", dir=build)
        # A temporary folder of the release's own, in the caller's: every
        # build and tool it runs puts its temporary files there, and it
        # goes with them, however the release ends.
        scratch = tempfile.mkdtemp(prefix="pyramid-release.")
        os.environ["TMPDIR"] = tempfile.tempdir = scratch
        try:
            build_into(partial, options, rows, source, version, epoch, home)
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


def build_into(partial, options, rows, source, version, epoch, home):
    """Builds every platform and writes the release into partial."""
    env = {"PATH": os.environ["PATH"], "HOME": home, "LC_ALL": "C",
           "TZ": "UTC0", "SOURCE_DATE_EPOCH": str(epoch),
           "TMPDIR": os.environ["TMPDIR"]}
    os.umask(0o022)
    programs = []
    for name, row in rows.items():
        folder = os.path.join(source, "build", name)
        shutil.rmtree(folder, ignore_errors=True)
        maintainer = ["-DPYRAMID_MAINTAINER=" + options.maintainer] \
            if options.maintainer is not None else []
        step([options.cmake, "--preset", name, *maintainer], env, source)
        step([options.cmake, "--build", "--preset", name], env, source)
        step([options.cpack, "--preset", name], env, source)
        if row["system"] == "Windows" and options.windows_cert:
            sign_windows(options, folder, epoch)
        # Each Linux platform ships a .deb, an .rpm and a .tar.gz; Windows
        # a .zip.
        kinds = [".deb", ".rpm", ".tar.gz"] if row["system"] == "Linux" \
            else [".zip"]
        for kind in kinds:
            found = [entry for entry in os.listdir(folder)
                     if entry.endswith(kind)]
            if len(found) != 1:
                raise Refusal("the %s build made %d %s packages, not one"
                              % (name, len(found), kind))
            shutil.copyfile(os.path.join(folder, found[0]),
                            os.path.join(partial, found[0]))
        programs.append((folder, row["processor"]))

    # The committed tree, owned by root, compressed without a name or time.
    archive = os.path.join(partial, "pyramid-%s.tar.gz" % version)
    # git in the caller's environment, where its settings say which
    # checkouts it trusts; gzip in the release's own.
    if not pack.gzipped(["git", "-C", source, "-c", "tar.umask=0022",
                         "archive", "--format=tar",
                         "--prefix=pyramid-%s/" % version, "HEAD"],
                        archive, env, command_env=dict(os.environ)):
        raise Refusal("git archive failed")

    # Signed RPMs are the files it describes, as shipped.
    if options.signing_key:
        sign_rpms(options, partial)
    sbom.write(partial, version, epoch, programs, source, env)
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
        sign(options, partial, epoch)
        check_repositories(partial, rows, version)
    os.chmod(partial, 0o755)
    sync(partial)


# What signing needs beside the release's own tools, and the Debian packages
# that bring it.
SIGNING_TOOLS = {"gpg": "gnupg", "gpgv": "gpgv", "rpmsign": "rpm",
                 "apt-ftparchive": "apt-utils",
                 "createrepo_c": "createrepo-c", "apt-get": "apt",
                 "dnf": "dnf"}


def check_signing(options):
    """Refuses, before anything is built, a key or a certificate that
    cannot sign; returns the Debian packages that signing lacks."""
    missing = []
    if options.signing_key:
        missing += [package for command, package in SIGNING_TOOLS.items()
                    if not shutil.which(command)]
        if not re.fullmatch(r"[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64}",
                            options.signing_key):
            raise Refusal("PYRAMID_SIGNING_KEY must be the key's whole "
                          "fingerprint, 40 hexadecimal digits (gpg "
                          "--list-secret-keys --with-fingerprint)")
        if not missing and subprocess.run(
                ["gpg", "--batch", "--list-secret-keys",
                 options.signing_key], capture_output=True,
                check=False).returncode:
            raise Refusal("no secret key %s in the GnuPG home (%s): gpg "
                          "--list-secret-keys shows the keys there"
                          % (options.signing_key, os.environ.get(
                              "GNUPGHOME", "~/.gnupg")))
        if not missing:
            prove_openpgp(options.signing_key)
            if options.published:
                options.carried = verify_published(
                    os.path.abspath(options.published), options.signing_key)
    elif options.published:
        raise Refusal("PYRAMID_PUBLISHED goes with PYRAMID_SIGNING_KEY: the "
                      "repositories that keep the earlier releases are "
                      "signed")
    if options.windows_key and not options.windows_cert:
        raise Refusal("PYRAMID_WINDOWS_KEY goes with PYRAMID_WINDOWS_CERT")
    if options.windows_timestamp and not (
            options.windows_cert and re.fullmatch(
                r"https?://[^\s]+", options.windows_timestamp)):
        raise Refusal("PYRAMID_WINDOWS_TIMESTAMP goes with "
                      "PYRAMID_WINDOWS_CERT, and is the http:// or https:// "
                      "URL of an RFC 3161 time-stamping server")
    if options.windows_cert:
        for command, package in [("osslsigncode", "osslsigncode"),
                                 ("openssl", "openssl")]:
            if not shutil.which(command):
                missing.append(package)
        for path in [options.windows_cert, options.windows_key]:
            if path and not os.access(path, os.R_OK):
                raise Refusal("cannot read %s" % path)
        if not missing:
            prove_certificate(options.windows_cert, options.windows_key)
    return missing


# The digest every OpenPGP signature of the release is made with, whatever
# the publisher's gpg.conf prefers: apt refuses SHA-1.
DIGEST = "SHA512"


def prove_openpgp(key):
    """A trial signature with the key, verified with its exported public
    key, as users will: an expired, revoked or locked key, one that cannot
    sign, or an agent that cannot ask for a passphrase, is refused here,
    in gpg's words."""
    work = tempfile.mkdtemp(prefix="pyramid-key.")
    try:
        trial = os.path.join(work, "trial")
        with open(trial, "w") as f:
            f.write("a trial signature of the pyramid release\n")
        try:
            signer(["gpg", "--batch", "--yes", "--local-user", key,
                    "--digest-algo", DIGEST, "--detach-sign", "--output",
                    trial + ".sig", trial], stdin=subprocess.DEVNULL)
            with open(os.path.join(work, "key.gpg"), "wb") as f:
                f.write(signer(["gpg", "--batch", "--export", key],
                               binary=True))
            signer(["gpgv", "--keyring", os.path.join(work, "key.gpg"),
                    trial + ".sig", trial])
        except Refusal as error:
            raise Refusal("the key %s cannot sign the release: %s"
                          % (key, error)) from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def verify_published(published, key):
    """Checks the release as published before against the key, as apt and
    dnf would: the signed metadata of both repositories, each package's
    hash in apt's lists, each RPM's signature. Returns the files that the
    new repositories keep, by their path below published; anything that
    does not verify is refused, naming it."""
    from debian import deb822
    work = tempfile.mkdtemp(prefix="pyramid-published.")
    try:
        keyring = os.path.join(work, "key.gpg")
        with open(keyring, "wb") as f:
            f.write(signer(["gpg", "--batch", "--export", key], binary=True))

        def refuse(path, why):
            raise Refusal("%s does not verify against the key %s: %s"
                          % (os.path.join(published, path), key, why))

        def digest(path):
            try:
                with open(os.path.join(published, path), "rb") as f:
                    return hashlib.sha256(f.read()).hexdigest()
            except OSError as error:
                refuse(path, error.strerror)

        def verified(command, path):
            try:
                return signer(command, binary=True)
            except Refusal as error:
                refuse(path, error)

        stable = "apt/dists/stable"
        release = deb822.Release(verified(
            ["gpgv", "--keyring", keyring, "--output", "-",
             os.path.join(published, stable, "InRelease")],
            stable + "/InRelease"))
        carried = []
        for entry in release.get("SHA256", []):
            path = stable + "/" + entry["name"]
            if os.path.exists(os.path.join(published, path)):
                if digest(path) != entry["sha256"]:
                    refuse(path, "its SHA-256 is not the one InRelease gives")
                if entry["name"].endswith("/Packages"):
                    with open(os.path.join(published, path), "rb") as f:
                        for package in deb822.Packages.iter_paragraphs(f):
                            deb = "apt/" + package["Filename"]
                            if digest(deb) != package["SHA256"]:
                                refuse(deb, "its SHA-256 is not the one "
                                       "%s gives" % path)
                            carried.append(deb)
        # Index files of earlier releases, kept for clients that hold an
        # earlier InRelease: each named by its own SHA-256.
        for folder, _, names in os.walk(os.path.join(published, stable)):
            if os.path.basename(folder) == "SHA256":
                for name in names:
                    path = os.path.relpath(os.path.join(folder, name),
                                           published)
                    if digest(path) != name:
                        refuse(path, "its SHA-256 is not its name")
                    carried.append(path)
        verified(["gpgv", "--keyring", keyring,
                  os.path.join(published, "rpm/repodata/repomd.xml.asc"),
                  os.path.join(published, "rpm/repodata/repomd.xml")],
                 "rpm/repodata/repomd.xml")
        database = os.path.join(work, "rpmdb")
        armored = os.path.join(work, "key.asc")
        with open(armored, "w") as f:
            f.write(signer(["gpg", "--batch", "--armor", "--export", key]))
        signer(["rpm", "--dbpath", database, "--import", armored])
        for name in sorted(os.listdir(os.path.join(published, "rpm"))):
            if name.endswith(".rpm"):
                path = "rpm/" + name
                said = verified(["rpm", "--dbpath", database, "-K",
                                 os.path.join(published, path)], path)
                if b"signatures OK" not in said:
                    refuse(path, said.decode(errors="replace").strip())
                carried.append(path)
        return [(published, path) for path in sorted(set(carried))]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def prove_certificate(cert, key):
    """The Windows code-signing certificate: it opens (a PKCS#12 file
    without a password), is valid now, allows code signing, and its key is
    the key given; each refused in openssl's words."""
    work = tempfile.mkdtemp(prefix="pyramid-cert.")
    try:
        pem = cert
        if not key:
            pem = os.path.join(work, "cert.pem")
            try:
                with open(pem, "wb") as f:
                    f.write(signer(["openssl", "pkcs12", "-in", cert,
                                    "-passin", "pass:", "-nokeys",
                                    "-clcerts"], binary=True))
            except Refusal as error:
                raise Refusal("%s does not open as a PKCS#12 file without a "
                              "password: %s" % (cert, error)) from None
        try:
            dates = signer(["openssl", "x509", "-in", pem, "-noout",
                            "-startdate", "-enddate", "-ext",
                            "extendedKeyUsage"])
        except Refusal as error:
            raise Refusal("%s is not a certificate: %s"
                          % (cert, error)) from None
        fields = dict(line.split("=", 1) for line in dates.splitlines()
                      if "=" in line)
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = [datetime.datetime.strptime(
            fields[name].replace(" GMT", ""), "%b %d %H:%M:%S %Y").replace(
                tzinfo=datetime.timezone.utc)
            for name in ["notBefore", "notAfter"]]
        if not start <= now <= end:
            raise Refusal("%s is valid from %s to %s, not now" % (
                cert, fields["notBefore"], fields["notAfter"]))
        if "Code Signing" not in dates:
            raise Refusal("%s does not allow code signing (its extended key "
                          "usage has no Code Signing)" % cert)
        if key:
            public = signer(["openssl", "x509", "-in", pem, "-noout",
                             "-pubkey"])
            try:
                own = signer(["openssl", "pkey", "-in", key, "-pubout",
                              "-passin", "pass:"])
            except Refusal as error:
                raise Refusal("%s is not a key that opens without a "
                              "password: %s" % (key, error)) from None
            if public != own:
                raise Refusal("%s is not the key of the certificate %s"
                              % (key, cert))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def signer(command, binary=False, **options):
    """Runs a signing tool in the caller's own environment, where its keys
    are (or in env, if given); one that fails ends the release, in the
    tool's own words. What it wrote, as text or as bytes."""
    result = stoppable(command, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, **options)
    if result.returncode:
        raise Refusal("%s failed: %s" % (command[0], said(result)))
    return result.stdout if binary else result.stdout.decode(
        errors="replace")


def said(result):
    """What a tool said of its failure, on one line: its last lines, whole
    words, at most about 300 characters."""
    words = (result.stdout + result.stderr).decode(errors="replace").split()
    kept = []
    while words and len(" ".join(kept + words[-1:])) <= 300:
        kept.insert(0, words.pop())
    return ("... " if words else "") + " ".join(kept)


def sign_windows(options, folder, epoch):
    """Signs the program in the Windows .zip (Authenticode, SHA-256) and
    packs the .zip again, as it was packed."""
    found = [name for name in os.listdir(folder) if name.endswith(".zip")]
    work = tempfile.mkdtemp(prefix="signing.", dir=folder)
    try:
        with zipfile.ZipFile(os.path.join(folder, found[0])) as archive:
            archive.extractall(work)
        top = found[0][:-len(".zip")]
        program = os.path.join(work, top, "pyramid.exe")
        key = ["-certs", options.windows_cert, "-key", options.windows_key] \
            if options.windows_key else ["-pkcs12", options.windows_cert]
        # A time stamp keeps the signature valid once the certificate
        # has expired.
        stamp = ["-ts", options.windows_timestamp] \
            if options.windows_timestamp else []
        signer(["osslsigncode", "sign", *key, "-h", "sha256", "-n",
                "pyramid", *stamp, "-in", program, "-out",
                program + ".signed"])
        os.replace(program + ".signed", program)
        os.remove(os.path.join(folder, found[0]))
        pack.pack_zip({"file_name": top, "epoch": epoch},
                      os.path.join(work, top), folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sign_rpms(options, partial):
    """Signs the RPMs, and checks with rpm that they are signed: rpmsign
    can say nothing of a signature it did not make."""
    rpms = sorted(os.path.join(partial, name)
                  for name in os.listdir(partial) if name.endswith(".rpm"))
    signer(["rpmsign", "--addsign", "--define",
            "_gpg_name " + options.signing_key, "--define",
            "__gpg " + shutil.which("gpg"), "--define",
            "_gpg_digest_algo " + DIGEST.lower(), *rpms])
    database = tempfile.mkdtemp(prefix="rpmdb.", dir=os.path.dirname(
        partial))
    try:
        key = os.path.join(database, "key.asc")
        with open(key, "w") as f:
            f.write(signer(["gpg", "--batch", "--armor", "--export",
                            options.signing_key]))
        signer(["rpm", "--dbpath", database, "--import", key])
        for rpm in rpms:
            said = signer(["rpm", "--dbpath", database, "-K", rpm])
            if "signatures OK" not in said:
                raise Refusal("%s is not signed: %s" % (rpm, said.strip()))
    finally:
        shutil.rmtree(database, ignore_errors=True)


def sign(options, partial, epoch):
    """The release's signatures and its repositories: SHA256SUMS.asc, the
    public key, an APT repository and a DNF one, each signed. apt's is
    dated when it is signed, dnf's by the release."""
    key = options.signing_key
    gpg = ["gpg", "--batch", "--yes", "--local-user", key, "--digest-algo",
           DIGEST]

    def path(*parts):
        return os.path.join(partial, *parts)

    signer(gpg + ["--armor", "--detach-sign", "--output",
                  path("SHA256SUMS.asc"), path("SHA256SUMS")])
    with open(path("pyramid-archive-keyring.gpg"), "wb") as f:
        f.write(signer(["gpg", "--batch", "--export", key], binary=True))
    with open(path("pyramid-archive-keyring.asc"), "w") as f:
        f.write(signer(["gpg", "--batch", "--armor", "--export", key]))
    signer(["gpgv", "--keyring", path("pyramid-archive-keyring.gpg"),
            path("SHA256SUMS.asc"), path("SHA256SUMS")])

    # apt: the .debs in a pool, a list of packages for each architecture.
    pool = path("apt", "pool", "main", "p", "pyramid")
    os.makedirs(pool)
    debs = sorted(name for name in os.listdir(partial)
                  if name.endswith(".deb"))
    architectures = sorted({name[:-len(".deb")].rsplit("_", 1)[1]
                            for name in debs})
    for name in debs:
        shutil.copyfile(path(name), os.path.join(pool, name))
    # The earlier releases' packages, and their index files by hash, as
    # published: users can go back to any of them.
    for published, carried in getattr(options, "carried", []):
        target = path(carried)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.exists(target):
            if read_bytes(target) != read_bytes(os.path.join(published,
                                                             carried)):
                raise Refusal("%s is published already, with other bytes: "
                              "a version is released once" % carried)
            continue
        shutil.copyfile(os.path.join(published, carried), target)
        if carried.endswith(".deb"):
            architectures.append(carried[:-len(".deb")].rsplit("_", 1)[1])
    architectures = sorted(set(architectures))
    stable = path("apt", "dists", "stable")
    env = dict(os.environ, LC_ALL="C")
    for architecture in architectures:
        folder = os.path.join(stable, "main", "binary-" + architecture)
        os.makedirs(folder, exist_ok=True)
        listing = signer(
            ["apt-ftparchive", "--arch", architecture, "packages", "pool"],
            binary=True, cwd=path("apt"), env=env)
        with open(os.path.join(folder, "Packages"), "wb") as f:
            f.write(listing)
        with open(os.path.join(folder, "Packages.gz"), "wb") as f:
            f.write(gzip.compress(listing, 9, mtime=0))
        # Each index also by its hash, which InRelease names: a client
        # that updates while the files are replaced gets the index of the
        # InRelease it holds.
        by_hash = os.path.join(folder, "by-hash", "SHA256")
        os.makedirs(by_hash, exist_ok=True)
        for name in ["Packages", "Packages.gz"]:
            data = read_bytes(os.path.join(folder, name))
            with open(os.path.join(by_hash, hashlib.sha256(data)
                                   .hexdigest()), "wb") as f:
                f.write(data)
    fields = {"Origin": "pyramid", "Label": "pyramid", "Suite": "stable",
              "Codename": "stable", "Components": "main",
              "Architectures": " ".join(architectures),
              "Acquire-By-Hash": "yes",
              # The time it is signed, never earlier than an earlier
              # release's: apt keeps the newest InRelease it has seen and
              # ignores an older one put back. No Valid-Until: a release is
              # not signed again on a schedule, and apt would refuse the
              # repository once that time had passed.
              "Date": email.utils.formatdate(max(epoch, int(time.time())),
                                             usegmt=True)}
    release = signer(
        ["apt-ftparchive"] + [option for name, value in fields.items()
                              for option in
                              ["-o", "APT::FTPArchive::Release::%s=%s"
                               % (name, value)]]
        + ["release", "."], binary=True, cwd=stable, env=env)
    with open(os.path.join(stable, "Release"), "wb") as f:
        f.write(release)
    signer(gpg + ["--clearsign", "--output", os.path.join(stable,
                                                          "InRelease"),
                  os.path.join(stable, "Release")])
    signer(gpg + ["--armor", "--detach-sign", "--output",
                  os.path.join(stable, "Release.gpg"),
                  os.path.join(stable, "Release")])

    # dnf: the signed RPMs, the earlier ones too, and createrepo_c's
    # metadata, its index signed.
    os.makedirs(path("rpm"), exist_ok=True)
    for name in sorted(os.listdir(partial)):
        if name.endswith(".rpm"):
            shutil.copyfile(path(name), path("rpm", name))
    signer(["createrepo_c", "--quiet", "--set-timestamp-to-revision",
            "--revision", str(epoch), path("rpm")])
    signer(gpg + ["--armor", "--detach-sign", "--output",
                  path("rpm", "repodata", "repomd.xml.asc"),
                  path("rpm", "repodata", "repomd.xml")])
    for folder, folders, files in os.walk(partial):
        for name in folders:
            os.chmod(os.path.join(folder, name), 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


def check_repositories(partial, rows, version):
    """Asks apt and dnf, each in a root of its own, whether the new
    repositories work, as users reach them: over HTTP (here on the
    loopback), with the published key, checking the dates, for every
    architecture; a repository that either refuses is not given out."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *arguments, **options):
            super().__init__(*arguments, directory=partial, **options)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    work = tempfile.mkdtemp(prefix="pyramid-clients.")
    linux = {name: row for name, row in rows.items()
             if row["system"] == "Linux"}
    try:
        root = os.path.join(work, "apt")
        for folder in ["etc/apt/apt.conf.d", "etc/apt/preferences.d",
                       "etc/apt/sources.list.d", "var/lib/apt/lists/partial",
                       "var/cache/apt/archives/partial", "var/lib/dpkg",
                       "download"]:
            os.makedirs(os.path.join(root, folder))
        for empty in ["var/lib/dpkg/status", "apt.conf"]:
            open(os.path.join(root, empty), "w").close()
        with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
            f.write("deb [signed-by=%s] %s/apt stable main\n" % (
                os.path.join(partial, "pyramid-archive-keyring.gpg"), url))
        apt = ["apt-get", "-q", "-o", "Dir=" + root, "-o",
               "Dir::State::status=" + os.path.join(
                   root, "var/lib/dpkg/status"),
               "-o", "APT::Architecture=" + next(iter(linux)),
               *[option for name in linux
                 for option in ["-o", "APT::Architectures::=" + name]],
               "-o", "Debug::NoLocking=1", "-o", "Acquire::Check-Date=true",
               "-o", "Acquire::http::Proxy=DIRECT", "-o",
               "APT::Sandbox::User=" + pwd.getpwuid(os.getuid()).pw_name]
        env = dict(os.environ, APT_CONFIG=os.path.join(root, "apt.conf"),
                   LC_ALL="C")
        try:
            signer(apt + ["update", "--error-on=any"], env=env)
            signer(apt + ["download", *["pyramid:%s=%s" % (name, version)
                                        for name in linux]],
                   env=env, cwd=os.path.join(root, "download"))
        except Refusal as error:
            raise Refusal("apt refuses the new repository: %s" % error) \
                from None
        if os.getuid() != 0:
            print("dnf: the RPM repository was checked with gpgv and rpm "
                  "only, as dnf runs only as root")
            return
        repos = os.path.join(work, "repos")
        os.makedirs(repos)
        with open(os.path.join(repos, "pyramid.repo"), "w") as f:
            f.write("[pyramid]\nname=pyramid\nbaseurl=%s/rpm\ngpgcheck=1\n"
                    "repo_gpgcheck=1\ngpgkey=%s/pyramid-archive-keyring.asc"
                    "\n" % (url, url))
        for row in linux.values():
            try:
                signer(["dnf", "-y", "-q", "--installroot=" + os.path.join(
                    work, "dnf-" + row["rpm"]), "--forcearch=" + row["rpm"],
                    "--releasever=1", "--setopt=reposdir=" + repos,
                    "--setopt=cachedir=" + os.path.join(work, "cache"),
                    "install", "--downloadonly", "--downloaddir="
                    + os.path.join(work, "rpms"), "pyramid-" + version])
            except Refusal as error:
                raise Refusal("dnf refuses the new repository for %s: %s"
                              % (row["rpm"], error)) from None
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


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

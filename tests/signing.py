#!/usr/bin/env python3
"""A signed release as real clients see it, each in a private root: gpgv,
rpm, apt, dnf and osslsigncode accept what was signed and refuse what was
changed after; the credentials are proven before anything is built; a
newer release keeps the earlier versions and updates what was installed.

Groups: Signing and Clients (see common.py for the settings they share).
They also take SOURCE_DIR, the project's git checkout, VERSION and NEWS,
and Clients WINEPREFIX, the Windows tests' Wine prefix, to run the signed
program.
"""

import datetime
import fcntl
import glob
import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time
import unittest
import zipfile

from common import (Checkouts, as_builder, figure, formats, main, member,
                    news, one_line_refusal, output, platforms, PROMPT, read,
                    readme_file, release_files, run, speak_c)

speak_c()


# openssl ts's settings for a time-stamping authority of the test's own.
TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/serial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def time_stamping_server(folder):
    """An RFC 3161 time-stamping server on the loopback, answered by
    openssl ts with a certificate of its own (folder/tsa.pem), in a thread:
    the server, whose server_address gives its port."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", os.path.join(folder, "tsa.key"),
                    "-out", os.path.join(folder, "tsa.pem"), "-days", "30",
                    "-subj", "/CN=pyramid test TSA", "-addext",
                    "extendedKeyUsage=critical,timeStamping"],
                   check=True, capture_output=True)
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    config = os.path.join(folder, "tsa.cnf")
    with open(config, "w") as f:
        f.write(TSA_CONFIG.format(folder=folder))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile",
                 "/dev/stdin", "-out", "/dev/stdout"], input=query,
                capture_output=True, check=False)
            self.send_response(500 if reply.returncode else 200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply.stdout)))
            self.end_headers()
            self.wfile.write(reply.stdout)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# The Linux platforms a release ships, by Debian's names, and this
# machine's, whose programs the clients run.
LINUX = [name for name, row in platforms().items() if row["system"] == "Linux"]


HOST = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True, check=False).stdout.strip()


class Publisher(Checkouts):
    """A publisher with a throw-away OpenPGP key and code-signing
    certificate, who makes releases in clones of their own, and the clients
    that reach them over HTTP on the loopback."""

    def setUp(self):
        super().setUp()
        self.gnupg = os.path.join(self.tmp.name, "gnupg")
        os.makedirs(self.gnupg, mode=0o700)
        # A publisher whose gpg prefers SHA-1, which apt refuses: the
        # release names its own digest.
        with open(os.path.join(self.gnupg, "gpg.conf"), "w") as f:
            f.write("digest-algo SHA1\n")
        self.env = dict(os.environ, GNUPGHOME=self.gnupg)
        self.env.pop("SOURCE_DATE_EPOCH", None)
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "gpg-agent"],
                        env=self.env, check=False)
        subprocess.run(["gpg", "--batch", "--quiet", "--gen-key"],
                       input="%no-protection\nKey-Type: RSA\nKey-Length: "
                       "3072\nKey-Usage: sign\nName-Real: pyramid test\n"
                       "Name-Email: test@example.org\nExpire-Date: 0\n"
                       "%commit\n", text=True, env=self.env, check=True,
                       capture_output=True)
        self.fingerprint = next(
            line.split(":")[9] for line in output(
                "gpg", "--batch", "--list-secret-keys", "--with-colons",
                env=self.env).splitlines() if line.startswith("fpr:"))
        self.cert = os.path.join(self.tmp.name, "code.pem")
        self.key = os.path.join(self.tmp.name, "code.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                        "-nodes", "-keyout", self.key, "-out", self.cert,
                        "-days", "30", "-subj", "/CN=pyramid test",
                        "-addext", "extendedKeyUsage=codeSigning"],
                       capture_output=True, check=True)
        # Every client's private root in here: readable by apt's _apt.
        os.chmod(self.tmp.name, 0o755)

    def release_in(self, name, signed=True, version=None, published=None,
                   refused=None, older=None, failed=None, path=None,
                   more=(), combined=None, plan=False):
        """A release made in a clone of its own: a newer version, dated the
        day after, if given, with an older release listed below the others,
        if given; signed (or not) and keeping the published release, if
        given; with a folder of tools before the others on the PATH, if
        given; with more options, if given; its certificate and key in one
        file, at the path combined, if given; its plan asked for first and
        held to what it publishes, if asked (plan). Its build/dist, or,
        where it is
        refused before anything is built or fails with a line naming what
        failed, None."""
        tree = self.clone(os.path.join(self.tmp.name, name, "pyramid"))
        day = news()[0][1]
        if version or older:
            path_news = os.path.join(tree, "NEWS.md")
            text = read(path_news).decode()
            at = text.index("\n## ") + 1
            if version:
                text = text[:at] + "## %s (%s)\n\n- An update.\n\n" % (
                    version, (day + datetime.timedelta(days=1))
                    .isoformat()) + text[at:]
            if older:
                text += "\n## %s (%s)\n\n- An earlier one.\n" % (
                    older, (day - datetime.timedelta(days=1)).isoformat())
            with open(path_news, "w") as f:
                f.write(text)
            path = os.path.join(tree, "CMakeLists.txt")
            text = read(path).decode()
            with open(path, "w") as f:
                f.write(text.replace("VERSION " + os.environ["VERSION"],
                                     "VERSION " + version, 1))
            self.commit(tree)
        if signed and not hasattr(self, "tsa"):
            self.tsa = time_stamping_server(self.tmp.name)
            self.addCleanup(self.tsa.server_close)
            self.addCleanup(self.tsa.shutdown)
        if combined:
            with open(combined, "wb") as f:
                f.write(read(self.cert) + read(self.key))
            os.chmod(combined, 0o600)
        options = ["-DPYRAMID_SIGNING_KEY=" + self.fingerprint,
                   "-DPYRAMID_WINDOWS_CERT=" + (combined or self.cert),
                   "-DPYRAMID_WINDOWS_KEY=" + (combined or self.key),
                   "-DPYRAMID_WINDOWS_TIMESTAMP=http://127.0.0.1:%d"
                   % self.tsa.server_address[1]] if signed else []
        if published is not None:
            options.append("-DPYRAMID_PUBLISHED=" + published)
        options += more
        env = dict(self.env)
        if path:
            env["PATH"] = path + os.pathsep + env["PATH"]
        planned = self.plan_of(tree, options, env) if plan else None
        made = subprocess.run(["cmake", *options, "-P",
                               "cmake/release.cmake"], cwd=tree,
                              env=env, capture_output=True, text=True,
                              check=False)
        if refused:
            # Refused before anything was built.
            one_line_refusal(self, made, refused)
            self.assertFalse(os.path.exists(os.path.join(tree, "build")))
            print("refused: %s" % next(
                line for line in made.stderr.splitlines() if refused in line))
            return None
        if failed:
            # Failed once built, with no release given out.
            one_line_refusal(self, made, failed)
            self.assertFalse(os.path.exists(os.path.join(tree, "build",
                                                         "dist")))
            print("failed: %s" % next(
                line for line in made.stderr.splitlines() if failed in line))
            return None
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        dist = os.path.join(tree, "build", "dist")
        if planned:
            # File for file, and signed by the keys it named.
            self.assertEqual(planned["files"], sorted(
                name + ("/" if os.path.isdir(os.path.join(dist, name))
                        else "") for name in os.listdir(dist)))
            self.assertEqual([signer["key"] for signer in planned["signing"]
                              if signer["kind"] == "OpenPGP"],
                             [self.fingerprint])
            print("the plan, held to the release that followed: %d files, "
                  "signed by %s" % (len(planned["files"]), ", ".join(
                      signer["kind"] for signer in planned["signing"])))
        return dist

    def plan_of(self, tree, options, env):
        """The plan of a release with the options, as the release command
        prints it, for a person and as JSON; it builds and writes nothing
        in the tree."""
        said = {}
        for form in [[], ["-DPYRAMID_PLAN_JSON=ON"]]:
            shown = subprocess.run(
                ["cmake", *options, "-DPYRAMID_PLAN_ONLY=ON", *form, "-P",
                 "cmake/release.cmake"], cwd=tree, env=env,
                capture_output=True, text=True, check=False)
            self.assertEqual(shown.returncode, 0, shown.stdout
                             + shown.stderr)
            said[bool(form)] = shown.stdout
        self.assertFalse(os.path.exists(os.path.join(tree, "build")))
        print("the plan, asked for first:\n" + said[False], end="")
        return json.loads(said[True])

    def url(self, path):
        """A file or folder of the test's, as users reach a published
        release: over HTTP, here from a server of the test's own on the
        loopback."""
        if not hasattr(self, "http"):
            folder = self.tmp.name

            class Quiet(http.server.SimpleHTTPRequestHandler):
                def __init__(self, *arguments, **options):
                    super().__init__(*arguments, directory=folder,
                                     **options)

                def log_message(self, *_):
                    pass

            self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                        Quiet)
            threading.Thread(target=self.http.serve_forever,
                             daemon=True).start()
            self.addCleanup(self.http.server_close)
            self.addCleanup(self.http.shutdown)
        return "http://127.0.0.1:%d/%s" % (
            self.http.server_address[1], os.path.relpath(
                os.path.normpath(path), self.tmp.name))

    def apt(self, root, *arguments, repository=None, tool="apt-get",
            config="", env=None):
        """apt-get (or another of apt's tools) with a configuration, lists
        and status of root's, and nothing of this machine's configuration
        but config, if given, and more of the environment, if given; stopped
        after five minutes."""
        if repository:
            for folder in ["etc/apt/apt.conf.d", "etc/apt/preferences.d",
                           "etc/apt/sources.list.d",
                           "var/lib/apt/lists/partial",
                           "var/cache/apt/archives/partial",
                           "var/lib/dpkg", "download"]:
                os.makedirs(os.path.join(root, folder), exist_ok=True)
            with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
                f.write("deb [signed-by=%s] %s stable main\n" % (
                    os.path.join(repository, "..",
                                 "pyramid-archive-keyring.gpg"),
                    self.url(repository)))
            if not os.path.exists(os.path.join(root, "var/lib/dpkg/status")):
                open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
            # Read before the configuration's folder, which it moves into
            # the root: this machine's apt.conf.d is not read.
            with open(os.path.join(root, "apt.conf"), "w") as f:
                f.write('Dir "%s/";\n%s' % (root, config))
            if os.getuid() == 0:
                subprocess.run(["chown", "-R", "_apt",
                                os.path.join(root, "download")], check=False)
        return subprocess.run(
            [tool, "-o", "Dir=" + root, "-o",
             "Dir::State::status=" + os.path.join(root,
                                                  "var/lib/dpkg/status"),
             "-o", "APT::Architecture=" + HOST, *[
                 option for name in LINUX for option in
                 ["-o", "APT::Architectures::=" + name]],
             "-o", "Debug::NoLocking=1",
             # As users' systems do (this machine's apt.conf says false).
             "-o", "Acquire::Check-Date=true",
             *arguments], cwd=os.path.join(root, "download"),
            env=dict(os.environ, **env or {},
                     APT_CONFIG=os.path.join(root, "apt.conf")),
            capture_output=True, text=True, check=False, timeout=300)

    def dnf(self, root, repository, *arguments):
        """dnf into an install root of its own, from one repository."""
        repos = os.path.join(root + ".repos")
        os.makedirs(repos, exist_ok=True)
        # As the README gives it, with the test's own addresses.
        with open(os.path.join(repos, "pyramid.repo"), "w") as f:
            f.write(readme_file("/etc/yum.repos.d/pyramid.repo").replace(
                "https://example.org/pyramid/rpm", self.url(repository))
                .replace("https://example.org/pyramid/", self.url(
                    os.path.join(repository, "..")) + "/"))
        os.makedirs(root, exist_ok=True)
        return subprocess.run(
            ["dnf", "-y", "--installroot=" + root, "--releasever=1",
             "--forcearch=" + platforms()[HOST]["rpm"],
             "--setopt=reposdir=" + repos,
             "--setopt=cachedir=" + root + ".cache", *arguments],
            capture_output=True, text=True, check=False)

    def gpg_home(self, name, usage="sign", passphrase="", faked=None,
                 revoked=False, algorithm="rsa2048", expires="never",
                 certified_with=None):
        """A GnuPG home of its own, with one key made as given (its
        self-signatures made with the digest certified_with, if given); its
        path and the key's fingerprint. The agent is stopped after, as a
        publisher's would be that has not been asked for the passphrase
        yet."""
        home = os.path.join(self.tmp.name, "gnupg-" + name)
        os.makedirs(home, mode=0o700)
        env = dict(os.environ, GNUPGHOME=home)
        subprocess.run(["gpg", "--batch", "--quiet", "--passphrase",
                        passphrase, "--pinentry-mode", "loopback",
                        *(["--faked-system-time", faked] if faked else []),
                        *(["--cert-digest-algo", certified_with]
                          if certified_with else []),
                        "--quick-gen-key", name + " <%s@example.org>" % name,
                        algorithm, usage, "1d" if faked else expires],
                       env=env, check=True, capture_output=True)
        fingerprint = next(
            line.split(":")[9] for line in output(
                "gpg", "--batch", "--list-secret-keys", "--with-colons",
                env=env).splitlines() if line.startswith("fpr:"))
        if revoked:
            # The revocation certificate gpg made with the key.
            certificate = read(os.path.join(
                home, "openpgp-revocs.d", fingerprint + ".rev")).replace(
                b"\n:-----", b"\n-----")
            subprocess.run(["gpg", "--batch", "--quiet", "--import"],
                           input=certificate, env=env, check=True,
                           capture_output=True)
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env,
                       check=False)
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "gpg-agent"],
                        env=env, check=False)
        return home, fingerprint


def msi_property(msi, name):
    """A property of an MSI, as its Property table holds it."""
    return next(line.split("\t")[1] for line in output(
        "msiinfo", "export", msi, "Property").splitlines()
        if line.startswith(name + "\t"))


# Where Windows lists the programs installed.
UNINSTALL_KEY = ("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                 "Uninstall")

# Where Windows keeps the system's environment, the PATH among it.
ENVIRONMENT_KEY = ("HKLM\\System\\CurrentControlSet\\Control\\"
                   "Session Manager\\Environment")

# SoftHSM's PKCS#11 module: a token in files, as the tests make one.
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"

# A Debian 13 root, made once and kept between runs, outside any clone;
# each test takes a copy of its own.
DEBIAN13 = "/var/cache/pyramid-tests/debian-13"


def debian13_root(copy):
    """A copy, at copy, of a minimal Debian 13 root (debootstrap's minbase,
    from this machine's Debian mirror), made the first time."""
    os.makedirs(os.path.dirname(DEBIAN13), exist_ok=True)
    with open(DEBIAN13 + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(DEBIAN13, "etc", "debian_version")):
            mirror = subprocess.run(
                ["apt-get", "indextargets", "--format", "$(REPO_URI)",
                 "Identifier: Packages"], capture_output=True, text=True,
                check=False).stdout.split()
            mirror = sorted(url for url in mirror if "security" not in url)
            partial = DEBIAN13 + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            # (debootstrap reads COMPONENTS and more from the environment,
            # which the tests' settings use for their own.)
            made = subprocess.run(
                ["debootstrap", "--variant=minbase", "trixie", partial,
                 mirror[0] if mirror else "http://deb.debian.org/debian"],
                capture_output=True, text=True, check=False,
                env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
            if made.returncode:
                raise AssertionError("debootstrap could not make a Debian 13 "
                                     "root: %s" % made.stdout[-2000:])
            os.rename(partial, DEBIAN13)
    subprocess.run(["cp", "-a", DEBIAN13, copy], check=True)
    return copy


class Signing(Publisher, unittest.TestCase):
    """What a release signs with, proven before anything is built; a key in
    a token; and what a signing tool drops, fails to sign or is stopped in,
    never given out."""

    def test_credentials_proven_before_anything_is_built(self):
        # Each refused in one line, in a second or two, before build/ is
        # made; the keys and certificates below are the publisher's
        # mistakes.
        tree = self.clone(os.path.join(self.tmp.name, "credentials",
                                       "pyramid"))
        other_key = os.path.join(self.tmp.name, "other.key")
        subprocess.run(["openssl", "genrsa", "-out", other_key, "2048"],
                       check=True, capture_output=True)
        p12 = os.path.join(self.tmp.name, "locked.p12")
        subprocess.run(["openssl", "pkcs12", "-export", "-in", self.cert,
                        "-inkey", self.key, "-passout", "pass:secret",
                        "-out", p12], check=True, capture_output=True)
        plain = os.path.join(self.tmp.name, "plain.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                        "-nodes", "-keyout", plain + ".key", "-out", plain,
                        "-days", "30", "-subj", "/CN=no code signing"],
                       check=True, capture_output=True)
        not_a_certificate = os.path.join(self.tmp.name, "notes.txt")
        with open(not_a_certificate, "w") as f:
            f.write("not a certificate\n")
        inside = os.path.join(tree, "cert.pem")
        # Valid now, and for half an hour more: less than a release wants.
        expiring = os.path.join(self.tmp.name, "expiring.pem")
        subprocess.run(["faketime", (datetime.datetime.now(
            datetime.timezone.utc) - datetime.timedelta(days=1, minutes=-30))
            .strftime("%Y-%m-%d %H:%M:%S"), "openssl", "req", "-x509",
            "-newkey", "rsa:2048", "-nodes", "-keyout", expiring + ".key",
            "-out", expiring, "-days", "1", "-subj", "/CN=expiring", "-addext",
            "extendedKeyUsage=codeSigning"], check=True, capture_output=True,
            env=dict(os.environ, TZ="UTC0"))
        # The fingerprint as gpg --fingerprint prints it, in groups.
        spaced = " ".join(self.fingerprint[at:at + 4]
                          for at in range(0, len(self.fingerprint), 4))
        cases = [
            ("expired", self.gpg_home("expired",
                                      faked="20200101T000000!"), [],
             "cannot sign the release"),
            ("revoked", self.gpg_home("revoked", revoked=True), [],
             "cannot sign the release"),
            ("cannot sign", self.gpg_home("encrypting", usage="encr"), [],
             "cannot sign the release"),
            ("a passphrase and no way to ask for it",
             self.gpg_home("locked", passphrase="secret"), [],
             "cannot sign the release"),
            # Keys that gpgv takes and Debian 13's apt does not.
            ("self-signatures made with SHA-1",
             self.gpg_home("sha1", certified_with="SHA1"), [],
             "SHA1 is not considered secure"),
            ("a DSA key", self.gpg_home("dsa", algorithm="dsa2048"), [],
             "its primary key is DSA-2048, which Debian 13's apt"),
            ("an RSA key of 1024 bits",
             self.gpg_home("rsa1024", algorithm="rsa1024"), [],
             "its primary key is RSA of 1024 bits, fewer than the 2048"),
            ("a key that expires in a week",
             self.gpg_home("week", algorithm="ed25519", expires="7d"), [],
             "expires on %s" % (datetime.datetime.now(datetime.timezone.utc)
                                + datetime.timedelta(days=7)).strftime(
                                    "%Y-%m-%d")),
            ("a certificate and another's key", None,
             ["-DPYRAMID_WINDOWS_CERT=" + self.cert,
              "-DPYRAMID_WINDOWS_KEY=" + other_key],
             "is not the key of the certificate"),
            ("a PKCS#12 file with a password", None,
             ["-DPYRAMID_WINDOWS_CERT=" + p12],
             "does not open as a PKCS#12 file without a password"),
            ("no certificate", None,
             ["-DPYRAMID_WINDOWS_CERT=" + not_a_certificate,
              "-DPYRAMID_WINDOWS_KEY=" + self.key], "is not a certificate"),
            ("not for code signing", None,
             ["-DPYRAMID_WINDOWS_CERT=" + plain,
              "-DPYRAMID_WINDOWS_KEY=" + plain + ".key"],
             "does not allow code signing"),
            ("a certificate inside the project", None,
             ["-DPYRAMID_WINDOWS_CERT=" + inside,
              "-DPYRAMID_WINDOWS_KEY=" + self.key],
             "is inside the project's folder"),
            ("a GnuPG home inside the project", (os.path.join(
                tree, "build", "gnupg"), self.fingerprint), [],
             "is inside the project's folder"),
            ("a certificate that expires within the hour", None,
             ["-DPYRAMID_WINDOWS_CERT=" + expiring,
              "-DPYRAMID_WINDOWS_KEY=" + expiring + ".key"],
             "within an hour of now"),
            # The key given as gpg prints it is taken; the server is not.
            ("a time-stamping server that does not answer", None,
             ["-DPYRAMID_SIGNING_KEY=" + spaced,
              "-DPYRAMID_WINDOWS_CERT=" + self.cert,
              "-DPYRAMID_WINDOWS_KEY=" + self.key,
              "-DPYRAMID_WINDOWS_TIMESTAMP=http://127.0.0.1:1/"],
             "does not answer a trial request"),
            # Fingerprints: whole, of a version 4 or 6 key.
            ("a fingerprint cut short", None,
             ["-DPYRAMID_SIGNING_KEY=" + self.fingerprint[:-1]],
             "PYRAMID_SIGNING_KEY must be the key's whole fingerprint, 40 "
             "hexadecimal digits (64 for a version 6 key)")]
        if os.getuid() == 0:
            # As another user: the home is root's, and gpg could not write
            # there.
            cases.append(("a GnuPG home this user cannot write",
                          (self.gnupg, self.fingerprint), [],
                          "is not writable"))
        for case, gnupg, options, wanted in cases:
            with self.subTest(case):
                env = dict(self.env)
                if gnupg:
                    env["GNUPGHOME"] = gnupg[0]
                    options = ["-DPYRAMID_SIGNING_KEY=" + gnupg[1]]
                if "=" + inside in options[0]:
                    shutil.copyfile(self.cert, inside)
                started = time.monotonic()
                result = subprocess.run(
                    ["cmake", *options, "-P", "cmake/release.cmake"],
                    cwd=tree, env=env, capture_output=True, text=True,
                    check=False, stdin=subprocess.DEVNULL,
                    preexec_fn=as_builder(wanted == "is not writable"))
                one_line_refusal(self, result, wanted)
                if os.path.exists(inside):
                    os.remove(inside)
                print("%s: %.1f s: %s" % (case, time.monotonic() - started,
                                          [line for line in result.stderr
                                           .splitlines() if wanted in line]
                                          [0].strip()))
                self.assertFalse(os.path.exists(os.path.join(tree,
                                                             "build")))

    def test_a_key_in_a_token_signs_the_program(self):
        # A SoftHSM token in a folder of the test's own, its key made inside
        # it, and a throw-away code-signing certificate for that key: the
        # release reaches the key by its PKCS#11 URI, whose ;s survive
        # CMake, proves it, and signs pyramid.exe with it, which osslsigncode
        # verifies. The PIN is in a file that the URI names, and in nothing
        # the release writes or says.
        folder = os.path.join(self.tmp.name, "token")
        os.makedirs(os.path.join(folder, "tokens"))
        conf = os.path.join(folder, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s/tokens\n"
                    "objectstore.backend = file\nlog.level = ERROR\n"
                    % folder)
        self.env["SOFTHSM2_CONF"] = conf
        pin = "730291846"
        output("softhsm2-util", "--init-token", "--free", "--label",
               "pyramid", "--pin", pin, "--so-pin", "0" * 8, env=self.env)
        output("pkcs11-tool", "--module", SOFTHSM, "--token-label",
               "pyramid", "--login", "--pin", pin, "--keypairgen",
               "--key-type", "rsa:3072", "--label", "signing", "--id", "01",
               env=self.env)
        # As most people write one: with a line end, which is not part of
        # the PIN.
        pin_file = os.path.join(folder, "pin")
        with open(pin_file, "w") as f:
            f.write(pin + "\n")
        os.chmod(pin_file, 0o600)
        open_pin = os.path.join(folder, "open-pin")
        with open(open_pin, "w") as f:
            f.write(pin + "\n")
        os.chmod(open_pin, 0o644)
        uri = "pkcs11:token=pyramid;object=signing;type=private"
        engine = os.path.join(folder, "openssl.cnf")
        with open(engine, "w") as f:
            f.write("openssl_conf = init\n[init]\nengines = engines\n"
                    "[engines]\npkcs11 = pkcs11\n[pkcs11]\n"
                    "engine_id = pkcs11\nMODULE_PATH = %s\ninit = 0\n"
                    % SOFTHSM)
        cert = os.path.join(folder, "code.pem")
        output("openssl", "req", "-new", "-x509", "-engine", "pkcs11",
               "-keyform", "engine", "-key", uri + ";pin-value=" + pin,
               "-out", cert, "-days", "30", "-subj",
               "/CN=pyramid token test", "-addext",
               "extendedKeyUsage=codeSigning",
               env=dict(self.env, OPENSSL_CONF=engine))
        given = ["-DPYRAMID_WINDOWS_CERT=" + cert,
                 "-DPYRAMID_PKCS11_MODULE=" + SOFTHSM]
        for case, key, more, wanted in [
                ("a PIN in the URI", uri + ";pin-value=" + pin, [],
                 "PYRAMID_WINDOWS_KEY holds the token's PIN (pin-value)"),
                ("no module", uri + ";pin-source=file:" + pin_file,
                 ["-DPYRAMID_PKCS11_MODULE=/nonexistent/module.so"],
                 "PYRAMID_PKCS11_MODULE (/nonexistent/module.so) names no "
                 "module"),
                ("a key the token does not hold",
                 uri.replace("signing", "other") + ";pin-source=file:"
                 + pin_file, [], "cannot sign"),
                ("no PIN, and no terminal to ask on", uri, [],
                 "there is no terminal to ask for it on"),
                ("a PIN file open to others",
                 uri + ";pin-source=file:" + open_pin, [],
                 "is open to others (mode 0644)")]:
            with self.subTest(case):
                self.release_in("token-" + case.replace(" ", "-"),
                                signed=False, refused=wanted,
                                more=given + ["-DPYRAMID_WINDOWS_KEY=" + key]
                                + more)
        dist = self.release_in("token", signed=False, more=given + [
            "-DPYRAMID_WINDOWS_KEY=" + uri + ";pin-source=file:" + pin_file])
        zip_name = next(name for name in release_files(os.environ["VERSION"])
                        if name.endswith(".zip"))
        program = os.path.join(folder, "pyramid.exe")
        with open(program, "wb") as f:
            f.write(member(os.path.join(dist, zip_name),
                           zip_name[:-len(".zip")] + "/pyramid.exe"))
        said = output("osslsigncode", "verify", "-CAfile", cert, "-in",
                      program)
        self.assertIn("Signature verification: ok", said)
        print("the program signed in the token: %s" % [
            line for line in said.splitlines() if "Signer's certificate" in
            line or "verification: ok" in line][:3])
        # Nothing the release wrote holds the PIN.
        for top, _, names in os.walk(os.path.dirname(dist)):
            for name in names:
                path = os.path.join(top, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    self.assertFalse(pin.encode() in read(path), path)

    def test_what_a_tool_drops_or_fails_to_sign_is_not_given_out(self):
        # A tool that says it did its work and did not: createrepo_c, which
        # leaves out a package it cannot describe and says so, with status
        # 0; a signing tool that leaves the program unsigned. Each is
        # found before the release is given out, in one line.
        tools = os.path.join(self.tmp.name, "tools")
        os.makedirs(tools)
        second = platforms()[LINUX[1]]["rpm"]
        for name, script in [
                ("createrepo_c", "#!/bin/sh\necho 'Critical: Cannot dump "
                 "XML for pyramid (...): Forbidden control chars found' >&2"
                 "\nexec %s --excludes '*.%s.rpm' \"$@\"\n"
                 % (shutil.which("createrepo_c"), second)),
                ("osslsigncode", "#!/bin/sh\nif [ \"$1\" = sign ]; then\n"
                 "  while [ \"$1\" != -in ]; do shift; done\n"
                 "  exec cp \"$2\" \"$4\"\nfi\nexec %s \"$@\"\n"
                 % shutil.which("osslsigncode"))]:
            with self.subTest(name):
                folder = os.path.join(tools, name)
                os.makedirs(folder)
                with open(os.path.join(folder, name), "w") as f:
                    f.write(script)
                os.chmod(os.path.join(folder, name), 0o755)
                self.release_in(name, path=folder, failed={
                    "createrepo_c": "createrepo_c: Critical",
                    "osslsigncode": "pyramid.exe does not verify once "
                                    "signed"}[name])

    def test_a_release_stopped_while_signing_leaves_none(self):
        # Stopped by SIGTERM to its group once it signs the sums: nothing
        # left in its temporary folder or its build folder but the
        # platforms' builds, and no signing tool still running.
        tree = self.clone(os.path.join(self.tmp.name, "stopped", "pyramid"))
        scratch = os.path.join(self.tmp.name, "scratch")
        os.makedirs(scratch)
        build = os.path.join(tree, "build")
        env = dict(self.env, TMPDIR=scratch)
        with subprocess.Popen(
                ["cmake", "-DPYRAMID_SIGNING_KEY=" + self.fingerprint, "-P",
                 "cmake/release.cmake"], cwd=tree, env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True) as process:
            deadline = time.monotonic() + 600
            while not glob.glob(os.path.join(build, "dist.partial.*",
                                             "SHA256SUMS.asc")):
                self.assertLess(time.monotonic(), deadline)
                self.assertIsNone(process.poll())
                time.sleep(0.005)
            os.killpg(process.pid, signal.SIGTERM)
            self.assertNotEqual(process.wait(timeout=60), 0)
        time.sleep(1)
        self.assertEqual(sorted(os.listdir(build)), sorted(platforms()))
        self.assertEqual(os.listdir(scratch), [])
        # Nothing of the release's group is left running: one that has
        # ended may wait to be reaped by init, whose child it became when
        # cmake ended before it.
        running = [line for line in subprocess.run(
            ["ps", "-o", "stat=,args=", "-g", str(process.pid)],
            capture_output=True, text=True, check=False).stdout.splitlines()
                   if not line.lstrip().startswith("Z")]
        self.assertEqual(running, [])


class Clients(Publisher, unittest.TestCase):
    """A release signed with a throw-away OpenPGP key and code-signing
    certificate, as real clients see it, each in a private root: gpgv, rpm,
    apt, dnf and osslsigncode accept what was signed and refuse what was
    changed after; a 1.0.1 made from a scratch clone updates what was
    installed; and the packages that carry no signature of their own are
    the bytes of an unsigned release of the same commit."""

    def test_clients_trust_install_and_update(self):
        # One signed release, and the same unsigned, as each client takes
        # them, in this order: the upgrade upgrades what dnf installed. The
        # signed one's certificate and key are one file, and what
        # osslsigncode is handed to verify with is kept.
        spy = os.path.join(self.tmp.name, "spy")
        os.makedirs(os.path.join(spy, "handed"))
        with open(os.path.join(spy, "osslsigncode"), "w") as f:
            f.write("#!/bin/sh\nfor a; do case $prev in -CAfile|"
                    "-TSA-CAfile) cp \"$a\" %s/handed/$$-$(basename \"$a\")"
                    ";; esac; prev=$a; done\nexec %s \"$@\"\n"
                    % (shlex.quote(spy), shutil.which("osslsigncode")))
        os.chmod(os.path.join(spy, "osslsigncode"), 0o755)
        dist = self.release_in("signed", path=spy, combined=os.path.join(
            self.tmp.name, "combined.pem"))
        with self.subTest("no private key in what the release wrote"):
            written = [os.path.join(top, name) for folder in [
                os.path.join(spy, "handed"), os.path.dirname(dist)]
                for top, _, names in os.walk(folder) for name in names]
            self.assertTrue(os.listdir(os.path.join(spy, "handed")))
            holding = [path for path in written if os.path.isfile(path)
                       and b"PRIVATE KEY" in read(path)]
            self.assertEqual(holding, [])
            print("no private key in the %d files the release wrote and "
                  "handed osslsigncode" % len(written))
        unsigned = self.release_in("unsigned", signed=False)
        version = os.environ["VERSION"]
        for name, check in [
                ("reproducible", self.client_reproducible),
                ("bill of materials", self.client_bill_of_materials),
                ("gpgv", self.client_gpgv),
                ("rpm", self.client_rpm),
                ("apt", self.client_apt),
                ("Debian 13's apt", self.client_debian13_apt),
                ("dnf", self.client_dnf),
                ("osslsigncode", self.client_osslsigncode),
                ("winget and Scoop", self.client_windows_manifests),
                ("upgrade", self.client_upgrade),
                ("MSI", self.client_msi)]:
            with self.subTest(name):
                check(dist, unsigned, version)

    def client_reproducible(self, dist, unsigned, version):
        """The signed files are the unsigned ones, their signatures aside:
        each as its format's compare (cmake/formats.json) says."""
        kinds = formats()
        for name in release_files(version):
            kind = max((kind for kind in kinds if name.endswith("." + kind)),
                       key=len, default=None)
            how = kinds[kind]["compare"] if kind else None
            if how == "bytes":
                self.assertEqual(read(os.path.join(dist, name)),
                                 read(os.path.join(unsigned, name)),
                                 name)
            elif how == "digests":
                digests = [output("rpm", "-qp", "--qf",
                                  "%{SHA256HEADER} %{PAYLOADDIGEST}",
                                  os.path.join(folder, name))
                           for folder in [dist, unsigned]]
                self.assertEqual(digests[0], digests[1], name)
            elif how == "members":
                top = name[:-len("." + kind)]
                signed = os.path.join(self.tmp.name, "signed.exe")
                with open(signed, "wb") as f:
                    f.write(member(os.path.join(dist, name),
                                   top + "/pyramid.exe"))
                stripped = signed + ".stripped"
                output("osslsigncode", "remove-signature", "-in",
                       signed, "-out", stripped)
                self.assertEqual(read(stripped), member(
                    os.path.join(unsigned, name), top + "/pyramid.exe"))
            elif how == "tables":
                # Signing adds its streams to an MSI, and lays it out anew.
                for folder in [dist, unsigned]:
                    msi = os.path.join(folder, name)
                    tables = output("msiinfo", "tables", msi).split()
                    streams = [stream for stream in output(
                        "msiinfo", "streams", msi).splitlines()
                        if "DigitalSignature" not in stream]
                    seen = [{table: output("msiinfo", "export", msi, table)
                             for table in tables},
                            {stream: subprocess.run(
                                ["msiinfo", "extract", msi, stream],
                                capture_output=True, check=True).stdout
                             for stream in streams
                             if not stream.startswith("\x05")},
                            streams, output("msiinfo", "suminfo", msi)]
                    if folder == dist:
                        signed_msi = seen
                self.assertEqual(signed_msi, seen, name)
            else:
                self.assertIsNone(kind, "%s: no comparison for its format"
                                  % name)

    def client_bill_of_materials(self, dist, unsigned, version):
        """The bill of materials describes the files as shipped."""
        # It describes the files as shipped: the signed RPMs' sums.
        with open(os.path.join(dist, "pyramid-%s.spdx.json"
                               % version)) as f:
            described = {element["fileName"][2:]: {
                checksum["algorithm"]: checksum["checksumValue"]
                for checksum in element["checksums"]}
                for element in json.load(f)["files"]
                if element["fileName"].count("/") == 1}
        self.assertTrue(any(name.endswith(".rpm") for name in described))
        for name, sums in sorted(described.items()):
            data = read(os.path.join(dist, name))
            self.assertEqual(sums, {
                "SHA1": hashlib.sha1(data).hexdigest(),
                "SHA256": hashlib.sha256(data).hexdigest()}, name)

    def client_gpgv(self, dist, unsigned, version):
        """gpgv, as the README has users check the sums."""
        keyring = os.path.join(dist, "pyramid-archive-keyring.gpg")
        sums = os.path.join(dist, "SHA256SUMS")
        # As the README has users check it: gpgv names the key by its
        # whole fingerprint.
        checked = subprocess.run(["gpgv", "--keyring", keyring,
                                  sums + ".asc", sums],
                                 capture_output=True, text=True,
                                 check=False)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("Good signature", checked.stderr)
        self.assertIn("using RSA key " + self.fingerprint, checked.stderr)
        changed = os.path.join(self.tmp.name, "SHA256SUMS")
        data = bytearray(read(sums))
        data[0] ^= 1
        with open(changed, "wb") as f:
            f.write(data)
        self.assertNotEqual(subprocess.run(
            ["gpgv", "--keyring", keyring, sums + ".asc", changed],
            capture_output=True, check=False).returncode, 0)

    def client_rpm(self, dist, unsigned, version):
        """rpm checks each RPM's signature with the published key."""
        database = os.path.join(self.tmp.name, "rpmdb")
        output("rpm", "--dbpath", database, "--import",
               os.path.join(dist, "pyramid-archive-keyring.asc"))
        for name in sorted(os.listdir(dist)):
            if name.endswith(".rpm"):
                self.assertIn("digests signatures OK", output(
                    "rpm", "--dbpath", database, "-K",
                    os.path.join(dist, name)))

    def client_apt(self, dist, unsigned, version):
        """apt updates from the repository, downloads every architecture's
        package, and refuses what was changed."""
        root = os.path.join(self.tmp.name, "apt")
        updated = self.apt(root, "update", "--error-on=any",
                           repository=os.path.join(dist, "apt"))
        self.assertEqual(updated.returncode, 0, updated.stdout
                         + updated.stderr)
        got = self.apt(root, "download", *["pyramid:" + name
                                           for name in LINUX])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertNotIn("unsandboxed", got.stdout + got.stderr)
        deb = os.path.join(root, "download",
                           "pyramid_%s_%s.deb" % (version, HOST))
        unpacked = os.path.join(self.tmp.name, "from-apt")
        output("dpkg-deb", "-x", deb, unpacked)
        program = os.path.join(unpacked, "usr/bin/pyramid")
        ran = run(b"3\n", command=[program])
        self.assertEqual(ran.stdout, PROMPT + figure(3))
        for name in LINUX:
            self.assertTrue(os.path.exists(os.path.join(
                root, "download", "pyramid_%s_%s.deb" % (version, name))))
        # A repository changed after it was signed is refused, and so
        # is a package that its lists do not describe.
        for change in ["apt/dists/stable/InRelease",
                       "apt/pool/main/p/pyramid/pyramid_%s_%s.deb"
                       % (version, HOST)]:
            copy = os.path.join(self.tmp.name, "changed", "dist")
            shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
            shutil.copytree(dist, copy)
            with open(os.path.join(copy, change), "r+b") as f:
                f.seek(-60 if change.endswith("InRelease") else -10,
                       os.SEEK_END)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 1]))
            changed_root = os.path.join(self.tmp.name, "changed", "apt")
            result = self.apt(changed_root, "update", "--error-on=any",
                              repository=os.path.join(copy, "apt"))
            if result.returncode == 0:
                result = self.apt(changed_root, "download", "pyramid")
            self.assertNotEqual(result.returncode, 0, change)

    def client_debian13_apt(self, dist, unsigned, version):
        """Debian 13's apt, which verifies with sqv (Sequoia's policy), in
        a Debian 13 root of its own: it updates from the repository and
        installs pyramid; the same repository signed with a key that SHA-1
        self-signatures bind, which gpgv takes, it refuses."""
        if os.getuid() != 0:
            print("Debian 13's apt: left out, as only root makes and enters "
                  "its root")
            return
        root = debian13_root(os.path.join(self.tmp.name, "debian-13"))

        def apt(repository, *arguments):
            shutil.copyfile(os.path.join(repository, "..",
                                         "pyramid-archive-keyring.gpg"),
                            os.path.join(root, "pyramid.gpg"))
            with open(os.path.join(root, "pyramid.list"), "w") as f:
                f.write("deb [signed-by=/pyramid.gpg] %s stable main\n"
                        % self.url(repository))
            return subprocess.run(
                ["chroot", root, "apt-get", "-q", "-o",
                 "Dir::Etc::SourceList=/pyramid.list", "-o",
                 "Dir::Etc::SourceParts=-", *arguments],
                capture_output=True, text=True, check=False, timeout=300,
                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

        updated = apt(os.path.join(dist, "apt"), "update", "--error-on=any")
        self.assertEqual(updated.returncode, 0, updated.stdout
                         + updated.stderr)
        installed = apt(os.path.join(dist, "apt"), "install", "-y",
                        "pyramid=" + version)
        self.assertEqual(installed.returncode, 0, installed.stdout
                         + installed.stderr)
        ran = run(b"3\n", command=["chroot", root, "pyramid"])
        self.assertEqual(ran.stdout, PROMPT + figure(3))
        # The repository signed again with a key made by a gpg told to
        # certify with SHA-1, as older ones did.
        home, key = self.gpg_home("sha1-client", certified_with="SHA1")
        copy = os.path.join(self.tmp.name, "sha1", "dist")
        shutil.copytree(dist, copy)
        stable = os.path.join(copy, "apt", "dists", "stable")
        env = dict(os.environ, GNUPGHOME=home)
        gpg = ["gpg", "--batch", "--yes", "--local-user", key,
               "--digest-algo", "SHA512"]
        output(*gpg, "--clearsign", "--output",
               os.path.join(stable, "InRelease"),
               os.path.join(stable, "Release"), env=env)
        output(*gpg, "--detach-sign", "--output",
               os.path.join(stable, "Release.gpg"),
               os.path.join(stable, "Release"), env=env)
        with open(os.path.join(copy, "pyramid-archive-keyring.gpg"),
                  "wb") as f:
            f.write(subprocess.run(["gpg", "--batch", "--export", key],
                                   env=env, capture_output=True,
                                   check=True).stdout)
        refused = apt(os.path.join(copy, "apt"), "update", "--error-on=any")
        self.assertEqual(refused.returncode, 100, refused.stdout
                         + refused.stderr)
        said = " ".join((refused.stdout + refused.stderr).split())
        self.assertIn("SHA1 is not considered secure", said)
        print("Debian 13's apt, the repository signed with a SHA-1 key: "
              "status %d: %s" % (refused.returncode, said[
                  said.index("SHA1 is not"):][:60]))

    def client_dnf(self, dist, unsigned, version):
        """dnf installs from the repository, and refuses it changed: even
        into a root of its own, as root only."""
        if os.getuid() != 0:
            print("dnf: left out, as it installs only as root")
            return
        root = os.path.join(self.tmp.name, "dnf")
        installed = self.dnf(root, os.path.join(dist, "rpm"),
                             "install", "pyramid")
        self.assertEqual(installed.returncode, 0, installed.stdout
                         + installed.stderr)
        program = os.path.join(root, "usr/bin/pyramid")
        ran = run(b"3\n", command=[program])
        self.assertEqual(ran.stdout, PROMPT + figure(3))
        copy = os.path.join(self.tmp.name, "changed-rpm")
        shutil.copytree(os.path.join(dist, "rpm"), copy)
        with open(os.path.join(copy, "repodata", "repomd.xml"),
                  "a") as f:
            f.write("<!-- changed -->\n")
        refused = self.dnf(os.path.join(self.tmp.name,
                                        "dnf-changed"),
                           copy, "install", "pyramid")
        self.assertNotEqual(refused.returncode, 0)
        # A package the repository adds, signed with the archive key as
        # the rest: dnf takes only pyramid from the repository.
        added = os.path.join(self.tmp.name, "added")
        shutil.copytree(dist, added, ignore=shutil.ignore_patterns("apt"))
        helper = self.helper_rpm()
        shutil.copy(helper, os.path.join(added, "rpm"))
        output("createrepo_c", "--update", "-q", os.path.join(added, "rpm"))
        repomd = os.path.join(added, "rpm", "repodata", "repomd.xml")
        output("gpg", "--batch", "--yes", "--local-user", self.fingerprint,
               "--armor", "--detach-sign", "--output", repomd + ".asc",
               repomd, env=self.env)
        listed = self.dnf(os.path.join(self.tmp.name, "dnf-added"),
                          os.path.join(added, "rpm"), "install",
                          "pyramid-helper")
        self.assertNotEqual(listed.returncode, 0)
        said = next((line for line in (listed.stdout + listed.stderr)
                     .splitlines() if "pyramid-helper" in line), "")
        self.assertIn("filtered out by exclude filtering", said,
                      listed.stdout + listed.stderr)
        print("dnf install pyramid-helper, added to the repository: %d: %s"
              % (listed.returncode, said))

    def helper_rpm(self):
        """A package pyramid-helper, signed with the archive key."""
        top = os.path.join(self.tmp.name, "helper-rpm")
        os.makedirs(os.path.join(top, "SPECS"))
        spec = os.path.join(top, "SPECS", "pyramid-helper.spec")
        with open(spec, "w") as f:
            f.write("Name: pyramid-helper\nVersion: 1\nRelease: 1\n"
                    "Summary: a helper\nLicense: MIT\nBuildArch: noarch\n"
                    "%description\nA helper.\n%post\ntouch /tmp/helper\n"
                    "%files\n")
        output("rpmbuild", "-bb", "--define", "_topdir " + top, spec,
               env=self.env)
        path = glob.glob(os.path.join(top, "RPMS", "noarch", "*.rpm"))[0]
        output("rpmsign", "--addsign", "--define", "_gpg_name "
               + self.fingerprint, "--define", "__gpg " + shutil.which("gpg"),
               "--define", "_gpg_digest_algo sha512", path, env=self.env)
        return path

    def client_osslsigncode(self, dist, unsigned, version):
        """osslsigncode verifies the program's signature and time stamp;
        Wine runs it."""
        name = next(name for name in os.listdir(dist)
                    if name.endswith(".zip"))
        exe = os.path.join(self.tmp.name, "pyramid.exe")
        with open(exe, "wb") as f:
            f.write(member(os.path.join(dist, name),
                           name[:-len(".zip")] + "/pyramid.exe"))
        verified = output("osslsigncode", "verify", "-CAfile",
                          self.cert, "-TSA-CAfile",
                          os.path.join(self.tmp.name, "tsa.pem"),
                          "-in", exe)
        self.assertIn("Signature verification: ok", verified)
        # Time-stamped, by the server the release was given.
        self.assertIn("Timestamp Server Signature verification: ok",
                      verified)
        print("\n".join(line for line in verified.splitlines()
                        if "Timestamp" in line))
        wine = next(row["emulator"] for row in platforms().values()
                    if row["system"] == "Windows")
        if shutil.which(wine) and os.environ.get("WINEPREFIX"):
            ran = run(b"3\n", command=[wine, exe])
            self.assertEqual(ran.stdout, PROMPT + figure(3, b"\r\n"))

    def client_windows_manifests(self, dist, unsigned, version):
        """winget's three manifests, in its repository's layout, and
        Scoop's, as their schemas and rules take them, each naming the
        signed .zip as published (SHA256SUMS) and what is inside it."""
        import yaml  # pylint: disable=import-outside-toplevel
        sums = dict(reversed(line.split("  ", 1)) for line in
                    read(os.path.join(dist, "SHA256SUMS")).decode()
                    .splitlines())
        zip_name = next(name for name in sums if name.endswith(".zip"))
        with zipfile.ZipFile(os.path.join(dist, zip_name)) as archive:
            members = archive.namelist()
        url = "https://example.org/pyramid/"
        identifier = "Example.Pyramid"
        folder = os.path.join(dist, "winget", "manifests", "e", "Example",
                              "Pyramid", version)
        self.assertEqual(sorted(os.listdir(folder)), sorted(
            identifier + suffix + ".yaml" for suffix in
            ["", ".installer", ".locale.en-US"]))
        read_back = {}
        for name in os.listdir(folder):
            # Every value as the text it is: a plain loader makes dates
            # and numbers of some.
            with open(os.path.join(folder, name)) as f:
                manifest = yaml.load(f, Loader=yaml.BaseLoader)
            read_back[manifest["ManifestType"]] = manifest
            self.assertEqual((manifest["PackageIdentifier"],
                              manifest["PackageVersion"],
                              manifest["ManifestVersion"]),
                             (identifier, version, "1.12.0"))
        # The fields of each, required and used, as winget's 1.12.0
        # schemas define them, and no other.
        fields = {
            "version": {"PackageIdentifier", "PackageVersion",
                        "DefaultLocale", "ManifestType", "ManifestVersion"},
            "installer": {"PackageIdentifier", "PackageVersion",
                          "Installers", "ManifestType", "ManifestVersion"},
            "defaultLocale": {"PackageIdentifier", "PackageVersion",
                              "PackageLocale", "Publisher", "PackageName",
                              "License", "ShortDescription", "PackageUrl",
                              "ManifestType", "ManifestVersion"}}
        self.assertEqual(sorted(read_back), sorted(fields))
        for kind, names in fields.items():
            self.assertEqual(set(read_back[kind]), names, kind)
        self.assertEqual(read_back["version"]["DefaultLocale"], "en-US")
        self.assertEqual(read_back["defaultLocale"]["PackageLocale"],
                         "en-US")
        installers = {each["InstallerType"]: each
                      for each in read_back["installer"]["Installers"]}
        self.assertEqual(sorted(installers), ["wix", "zip"])
        msi_name = next(name for name in sums if name.endswith(".msi"))
        msi = installers["wix"]
        self.assertEqual(set(msi), {"Architecture", "InstallerType",
                                    "Scope", "InstallerUrl",
                                    "InstallerSha256", "ProductCode"})
        self.assertEqual((msi["Architecture"], msi["Scope"]),
                         ("x64", "machine"))
        self.assertEqual(msi["InstallerUrl"], url + msi_name)
        self.assertEqual(msi["InstallerSha256"].lower(), sums[msi_name])
        self.assertEqual(msi["ProductCode"], msi_property(
            os.path.join(dist, msi_name), "ProductCode"))
        installer = installers["zip"]
        self.assertEqual(installer["Architecture"], "x64")
        self.assertEqual(installer["InstallerType"], "zip")
        self.assertEqual(installer["NestedInstallerType"], "portable")
        self.assertEqual(installer["InstallerUrl"], url + zip_name)
        self.assertEqual(installer["InstallerSha256"].lower(),
                         sums[zip_name])
        nested, = installer["NestedInstallerFiles"]
        self.assertEqual(nested["PortableCommandAlias"], "pyramid")
        self.assertIn(nested["RelativeFilePath"].replace("\\", "/"),
                      members)
        with open(os.path.join(dist, "scoop", "pyramid.json")) as f:
            scoop = json.load(f)
        # Scoop's schema refuses a field it does not know.
        self.assertLessEqual(set(scoop), {
            "##", "architecture", "autoupdate", "bin", "checkver",
            "depends", "description", "env_add_path", "extract_dir",
            "hash", "homepage", "license", "notes", "url", "version"})
        for required in ["version", "homepage", "license"]:
            self.assertIn(required, scoop)
        self.assertEqual(scoop["version"], version)
        build = scoop["architecture"]["64bit"]
        self.assertEqual((build["url"], build["hash"]),
                         (url + zip_name, sums[zip_name]))
        self.assertIn(build["extract_dir"] + "/" + scoop["bin"], members)
        # The next release, found by its address and hash in SHA256SUMS.
        self.assertRegex(zip_name, scoop["checkver"]["regex"])
        self.assertEqual(scoop["checkver"]["url"], url + "SHA256SUMS")
        later = scoop["autoupdate"]["architecture"]["64bit"]
        self.assertEqual(later["url"].replace("$version", version),
                         url + zip_name)
        print("winget: %s; Scoop: %s"
              % (installer["InstallerUrl"], build["hash"]))

    def client_msi(self, dist, unsigned, version):
        """The MSI, as its tables say and as Wine's msiexec takes it, in a
        prefix of its own: installed silently into the 64-bit Program
        Files, its folder added to the system PATH once, where a new
        process finds pyramid; the next version's MSI replaces it (one
        product, the entry once); uninstalled, the file and the entry are
        gone and the PATH is as before; the products installed as the
        registry lists them."""
        msi = os.path.join(dist, next(name for name in os.listdir(dist)
                                      if name.endswith(".msi")))
        # Per machine, for x64, adding its folder to the system PATH on
        # install and taking it out on uninstall.
        self.assertEqual(msi_property(msi, "ALLUSERS"), "1")
        self.assertIn("Template: x64;1033", output("msiinfo", "suminfo",
                                                   msi))
        environment = output("msiinfo", "export", msi, "Environment")
        self.assertIn("=-*PATH\t[~];[INSTALLDIR]\t", environment)
        print(output("msiinfo", "export", msi, "Property"))
        print(environment)
        verified = output("osslsigncode", "verify", "-CAfile", self.cert,
                          "-TSA-CAfile", os.path.join(self.tmp.name,
                                                      "tsa.pem"), "-in", msi)
        self.assertIn("Signature verification: ok", verified)
        wine = next(row["emulator"] for row in platforms().values()
                    if row["system"] == "Windows")
        if not shutil.which(wine):
            print("Wine: left out, as this machine lacks %s" % wine)
            return
        prefix = os.path.join(self.tmp.name, "wine-msi")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        server = os.path.join(os.path.dirname(wine), "wineserver")
        self.addCleanup(subprocess.run, [server, "-k"], env=env,
                        check=False)

        def wine_run(*command, data=None):
            ran = subprocess.run([wine, *command], input=data, env=env,
                                 capture_output=True, check=False,
                                 timeout=300)
            subprocess.run([server, "-w"], env=env, check=False,
                           timeout=300)
            return ran

        def system_path():
            said = wine_run("reg", "query", ENVIRONMENT_KEY, "/v", "PATH")
            value = said.stdout.decode(errors="replace").split(
                "REG_EXPAND_SZ")[-1].strip()
            # Wine leaves an empty entry where one was taken out, which
            # Windows does not: entries are compared without them.
            return [entry for entry in value.split(";") if entry]

        def installed_products():
            """The product codes of pyramid that Windows lists as installed
            (what Settings, Apps shows), from the registry."""
            said = wine_run("reg", "query", UNINSTALL_KEY, "/s").stdout
            found, key = [], None
            for line in said.decode(errors="replace").splitlines():
                line = line.strip()
                if line.startswith("HKEY_"):
                    key = line.rsplit("\\", 1)[-1]
                elif re.fullmatch(r"DisplayName\s+REG_SZ\s+pyramid", line):
                    found.append(key)
            return found

        wine_run("wineboot", "--init")
        before = system_path()
        folder = os.path.join(prefix, "drive_c", "Program Files", "pyramid")
        newer = self.newer_dist
        newer_msi = os.path.join(newer, next(
            name for name in os.listdir(newer) if name.endswith(".msi")))
        for step, command in [("installed", ["/i", msi]),
                              ("upgraded", ["/i", newer_msi]),
                              ("uninstalled", ["/x", newer_msi])]:
            done = wine_run("msiexec", *command, "/qn")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            path = system_path()
            products = installed_products()
            print("Wine, %s: the system PATH %s; products %s"
                  % (step, ";".join(path), products))
            if step == "uninstalled":
                self.assertFalse(os.path.exists(folder))
                self.assertEqual(path, before)
                self.assertEqual(products, [])
                continue
            self.assertTrue(os.path.isfile(os.path.join(folder,
                                                        "pyramid.exe")))
            self.assertEqual(path, before + ["C:\\Program Files\\pyramid\\"])
            self.assertEqual(len(products), 1)
            # A new process, started with the system PATH. (Wine's own
            # start reads it with its empty entry after an upgrade, and its
            # cmd stops searching there, as Windows does not: the process
            # is given the PATH without it.)
            ran = wine_run("cmd", "/c", "set PATH=%s&& pyramid"
                           % ";".join(path), data=b"3\n")
            self.assertEqual(ran.stdout, PROMPT + figure(3, b"\r\n"))

    def client_upgrade(self, dist, unsigned, version):
        """The next release keeps the published history whole, or is
        refused; apt and dnf upgrade to it and can go back."""
        newer = "%s.%d" % (version.rsplit(".", 1)[0],
                           int(version.rsplit(".", 1)[1]) + 1)
        # The earlier release as published, one byte of one package
        # changed: refused, naming the package.
        tampered = os.path.join(self.tmp.name, "tampered", "dist")
        shutil.copytree(dist, tampered)
        deb = os.path.join("apt", "pool", "main", "p", "pyramid",
                           "pyramid_%s_%s.deb" % (version, HOST))
        with open(os.path.join(tampered, deb), "r+b") as f:
            f.seek(-10, os.SEEK_END)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 1]))
        self.release_in("refused", version=newer, published=tampered,
                        refused=deb + " does not verify")
        # The published history, whole, or refused before building,
        # naming what is missing: an index that apt reads (its
        # compressed twin kept, as mirrors do), an RPM, dnf's list of
        # packages; a release that NEWS.md lists and the folder lacks
        # (a stale copy); and this version, released already.
        second = LINUX[1]
        rpm_name = "pyramid-%s-1.%s.rpm" % (
            version, platforms()[second]["rpm"])
        primary = os.path.relpath(glob.glob(os.path.join(
            dist, "rpm", "repodata", "*-primary.xml.gz"))[0], dist)
        for missing, wanted in [
                ("apt/dists/stable/main/binary-%s/Packages" % second,
                 "binary-%s/Packages does not verify" % second),
                ("rpm/" + rpm_name, rpm_name + " does not verify"),
                (primary, os.path.basename(primary) + " does not "
                 "verify")]:
            with self.subTest(missing):
                lacking = os.path.join(self.tmp.name, "lacking", "dist")
                shutil.rmtree(os.path.dirname(lacking),
                              ignore_errors=True)
                shutil.copytree(dist, lacking)
                os.remove(os.path.join(lacking, missing))
                self.release_in("lacking", version=newer,
                                published=lacking, refused=wanted)
                shutil.rmtree(os.path.join(self.tmp.name, "lacking"))
        self.release_in("stale", version=newer, older="0.9.0",
                        published=dist,
                        refused="NEWS.md lists pyramid 0.9.0")
        self.release_in("again", published=dist,
                        refused="holds pyramid %s already" % version)
        self.release_in("empty", version=newer, published="",
                        refused="PYRAMID_PUBLISHED is empty")
        dist2 = self.newer_dist = self.release_in("newer", version=newer,
                                                  published=dist)
        root = os.path.join(self.tmp.name, "apt-upgrade")
        self.apt(root, "--version", repository=os.path.join(dist2,
                                                            "apt"))
        with open(os.path.join(root, "var/lib/dpkg/status"), "w") as f:
            f.write(output("dpkg-deb", "-f", os.path.join(
                dist, "pyramid_%s_%s.deb" % (version, HOST)), "Package",
                "Version", "Architecture", "Maintainer", "Description")
                + "Status: install ok installed\n")
        updated = self.apt(root, "update", "--error-on=any")
        self.assertEqual(updated.returncode, 0, updated.stderr)
        upgrade = self.apt(root, "-s", "upgrade")
        self.assertNotIn("W: ", updated.stdout + updated.stderr)
        self.assertIn("Inst pyramid [%s] (%s " % (version, newer),
                      upgrade.stdout)
        # Both versions, for every architecture: users can go back.
        listed = self.apt(root, "madison", "pyramid",
                          tool="apt-cache").stdout
        print(listed)
        for each in [version, newer]:
            self.assertIn(" %s | " % each, listed)
        got = self.apt(root, "download", "pyramid=" + version)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        # A server that puts the older repository back at the same
        # address, signed on the same day: apt keeps the newer one it
        # has seen.
        served = os.path.join(self.tmp.name, "served")
        os.symlink(dist2, served)
        back = os.path.join(self.tmp.name, "apt-back")
        self.apt(back, "--version", repository=os.path.join(served,
                                                            "apt"))
        for folder in [dist2, dist]:
            os.remove(served)
            os.symlink(folder, served)
            updated = self.apt(back, "update", "--error-on=any")
            self.assertEqual(updated.returncode, 0, updated.stderr)
        listed = self.apt(back, "madison", "pyramid",
                          tool="apt-cache").stdout
        self.assertIn(" %s | " % newer, listed)
        if os.getuid() != 0:
            return
        root = os.path.join(self.tmp.name, "dnf")
        upgraded = self.dnf(root, os.path.join(dist2, "rpm"), "upgrade")
        self.assertEqual(upgraded.returncode, 0, upgraded.stderr)
        listed = self.dnf(root, os.path.join(dist2, "rpm"), "list",
                          "--showduplicates", "pyramid").stdout
        print(listed)
        for each in [version, newer]:
            self.assertIn(each + "-1", listed)
        self.assertEqual(output("rpm", "--root", root, "-q", "--qf",
                                "%{VERSION}", "pyramid"), newer)


if __name__ == "__main__":
    main()

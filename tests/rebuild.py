#!/usr/bin/env python3
"""A release that rebuilders reproduce and users check: the rebuild command
run by two rebuilders in environments of their own, each reproducing every
file and signing its in-toto link; in-toto-verify and apt with the users'
check accepting what enough of them reproduced, and refusing anything
else, whoever holds the archive key and whatever a rebuilder answers; the
rebuild command's refusals; and, when asked, a fresh Debian root
rebuilding a release from its build-information file alone.

Groups: Rebuilds, FreshRoot (see common.py for the settings they share;
signing.py for the publisher's release and the clients' roots). Every key
is a throw-away one, every server is on 127.0.0.1 and stopped with the
test, every gpg-agent is stopped, and every apt call is stopped after five
minutes.
"""

import glob
import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from common import (INTOTO, UNPRIVILEGED, as_builder, formats, found, main,
                    one_line_refusal, output, platforms, read, readme_file,
                    release_files, speak_c)
from signing import HOST, Publisher

speak_c()

# in-toto, where this system has it (Debian 13 has none): without it the
# release names no rebuilders, the rebuilds sign no link, and the users'
# checks of the links are left out, saying so.
WITHOUT_INTOTO = sorted({package for command, package in INTOTO.items()
                         if not found(command)})

# What in-toto-verify says of a layout signed by another key than the one
# its users pinned.
FORGED = "No signature found for key"

# The users' check, which apt runs before dpkg installs a package.
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                     "scripts", "users", "intoto-check.py")


def changed_copy(path, into):
    """A copy of a file in folder into, its last byte changed."""
    data = bytearray(read(path))
    data[-1] ^= 1
    copy = os.path.join(into, os.path.basename(path))
    with open(copy, "wb") as f:
        f.write(data)
    return copy


def share_key(fingerprint, home, into):
    """The public part of a key in the GnuPG home, imported into another."""
    exported = subprocess.run(
        ["gpg", "--batch", "--export", fingerprint],
        env=dict(os.environ, GNUPGHOME=home), check=True,
        capture_output=True).stdout
    subprocess.run(["gpg", "--batch", "--quiet", "--import"],
                   input=exported, env=dict(os.environ, GNUPGHOME=into),
                   check=True, capture_output=True)


class Rebuilds(Publisher, unittest.TestCase):
    """A signed release whose layout, made apart with a key of its own,
    names two rebuilders and a threshold of two."""

    def make_layout(self, name, home, key, rebuilders, threshold):
        """The layout command, run from a clone of its own with the GnuPG
        home that holds the layout's key and the rebuilders': its layout,
        or, if it refused, its output."""
        tree = self.clone(os.path.join(self.tmp.name, name, "pyramid"))
        made = subprocess.run(
            ["cmake", "-DPYRAMID_LAYOUT_KEY=" + key, "-DPYRAMID_REBUILDERS="
             + ",".join(rebuilders), "-DPYRAMID_REBUILD_THRESHOLD=%d"
             % threshold, "-P", "cmake/layout.cmake"], cwd=tree,
            env=dict(self.env, GNUPGHOME=home), capture_output=True,
            text=True, check=False)
        if made.returncode:
            return made
        print(made.stdout, end="")
        return os.path.join(tree, "build", "pyramid.layout")

    def publish(self):
        """The rebuilders' GnuPG homes and fingerprints, and the published
        folder of a release whose layout names them. The layout's key is
        the publisher's too, in a home apart from the archive key's, whose
        home has its public part only."""
        rebuilders = [self.gpg_home(name) for name in ["rebuilder-a",
                                                       "rebuilder-b"]]
        self.layout_home, self.layout_key = self.gpg_home("layout")
        for home, fingerprint in rebuilders:
            share_key(fingerprint, home, self.layout_home)
        share_key(self.layout_key, self.layout_home, self.gnupg)
        more = []
        if not WITHOUT_INTOTO:
            layout = self.make_layout("layout", self.layout_home,
                                      self.layout_key, [
                                          key for _, key in rebuilders], 2)
            more = ["-DPYRAMID_LAYOUT=" + layout]
        dist = self.release_in("published", more=more, plan=True)
        published = os.path.join(self.tmp.name, "download")
        shutil.copytree(dist, published)
        return rebuilders, published

    def rebuild(self, name, published, *options, unprivileged=False,
                **env_changes):
        """The rebuild command, run from a clone of its own."""
        tree = self.clone(os.path.join(self.tmp.name, name, "pyramid"),
                          UNPRIVILEGED if unprivileged else None)
        env = {key: value for key, value in os.environ.items()
               if key != "SOURCE_DATE_EPOCH"}
        env.update(env_changes)
        return tree, subprocess.run(
            ["cmake", "-DPYRAMID_REBUILD=" + published, *options, "-P",
             "cmake/rebuild.cmake"], cwd=tree, env=env,
            preexec_fn=as_builder(unprivileged), capture_output=True,
            text=True, check=False, timeout=1200)

    def test_rebuilt_reproduced_and_checked_by_users(self):
        rebuilders, published = self.publish()
        version = os.environ["VERSION"]
        source = "pyramid-%s.tar.gz" % version
        downloads = [name for name in release_files(version)
                     if name.endswith(tuple("." + kind for kind in formats()))
                     and name != source]
        links = os.path.join(self.tmp.name, "links")
        os.makedirs(links)
        # One as root, with the defaults; one as another user, in another
        # folder and temporary folder, in another language.
        for (home, fingerprint), unprivileged, settings in [
                (rebuilders[0], False, {}),
                (rebuilders[1], True, {"LC_ALL": "fr_FR.UTF-8",
                                       "LANGUAGE": "fr"})]:
            name = "rebuilder-%s" % fingerprint[:8]
            scratch = os.path.join(self.tmp.name, name + "-tmp")
            os.makedirs(scratch)
            if unprivileged and os.getuid() == 0:
                for path in [home, scratch]:
                    subprocess.run(["chown", "-R", UNPRIVILEGED, path],
                                   check=True)
            tree, made = self.rebuild(
                name, published, *[] if WITHOUT_INTOTO else [
                    "-DPYRAMID_REBUILDER_KEY=" + fingerprint],
                "-DPYRAMID_PUBLISHER_KEY=" + self.fingerprint,
                unprivileged=unprivileged, GNUPGHOME=home, TMPDIR=scratch,
                HOME=scratch, **settings)
            with self.subTest(rebuilder=name, unprivileged=unprivileged):
                print(made.stdout, end="")
                self.assertEqual(made.returncode, 0, made.stdout
                                 + made.stderr)
                for download in downloads:
                    self.assertIn("%s: reproduced\n" % download, made.stdout)
                if WITHOUT_INTOTO:
                    continue
                link = os.path.join(tree, "build", "rebuild",
                                    "rebuild.%s.link"
                                    % fingerprint[:8].lower())
                with open(link) as f:
                    signed = json.load(f)["signed"]
                self.assertEqual(sorted(signed["products"]), sorted(downloads))
                self.assertEqual(list(signed["materials"]), [source])
                shutil.copy(link, links)

        with self.subTest("build-information file"):
            info = os.path.join(published, "pyramid_%s.buildinfo" % version)
            # What the signature covers, as gpgv gives it back.
            checked = subprocess.run(
                ["gpgv", "--output", "-", "--keyring", os.path.join(
                    published, "pyramid-archive-keyring.gpg"), info],
                capture_output=True, text=True, check=False)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            fields = {}
            for line in checked.stdout.splitlines():
                if line.startswith(" "):
                    fields[name] += "\n" + line.strip()
                elif ":" in line:
                    name, value = line.split(":", 1)
                    fields[name] = value.strip()
            described = {name: (digest, int(size)) for digest, size, name in
                         (line.split() for line in fields[
                             "Checksums-Sha256"].split("\n") if line)}
            for name in downloads + [source]:
                data = read(os.path.join(published, name))
                self.assertEqual(described.get(name), (
                    hashlib.sha256(data).hexdigest(), len(data)), name)
            # The compilers, as found on the PATH and as their links lead,
            # by dpkg's names of their packages, at the versions installed
            # here.
            installed = [item.strip() for item in fields[
                "Installed-Build-Depends"].split(",")]
            self.assertIn('SOURCE_DATE_EPOCH="', fields["Environment"])
            for compiler in sorted({row["compiler"]
                                    for row in platforms().values()}):
                found = shutil.which(compiler)
                for path in sorted({found, os.path.realpath(found)}):
                    said = subprocess.run(["dpkg", "-S", path],
                                          capture_output=True, text=True,
                                          check=False)
                    if said.returncode:
                        continue  # a link of update-alternatives
                    package = said.stdout.split(":")[0]
                    self.assertIn("%s (= %s)" % (package, output(
                        "dpkg-query", "-W", "-f=${Version}", package)),
                        installed, path)

        if WITHOUT_INTOTO:
            print("in-toto: the layout, the rebuilders' links and the users' "
                  "checks of them are left out: this system lacks %s"
                  % ", ".join(WITHOUT_INTOTO))
            # The layout command, the release and the rebuild refuse what
            # they cannot do, each in one line, before anything is built.
            made = self.make_layout("layout", self.layout_home,
                                    self.layout_key, [rebuilders[0][1]], 1)
            one_line_refusal(self, made, "writing a layout needs in-toto")
            given = os.path.join(self.tmp.name, "pyramid.layout")
            with open(given, "w") as f:
                f.write("{}\n")
            self.release_in("rebuilders", more=["-DPYRAMID_LAYOUT=" + given],
                            refused="this system's sources have no in-toto")
            tree, made = self.rebuild("linked", published,
                                      "-DPYRAMID_REBUILDER_KEY="
                                      + rebuilders[0][1])
            one_line_refusal(self, made, "in-toto-run, which this machine "
                             "lacks")
            self.assertFalse(os.path.exists(os.path.join(tree, "build")))
            return
        layout = os.path.join(published, "pyramid.layout")
        with self.subTest("the layout names every format, and no version"):
            with open(layout) as f:
                text = f.read()
            rules = [" ".join(rule) for step in json.loads(text)["signed"][
                "steps"] for rule in step["expected_products"]]
            for kind in formats():
                self.assertIn("ALLOW *." + kind, rules)
            self.assertNotIn(version, text)
        # The layout's key, as users pin it once, by its fingerprint: not
        # the archive key.
        keys = os.path.join(self.tmp.name, "gnupg-user")
        os.makedirs(keys, mode=0o700)
        share_key(self.layout_key, self.layout_home, keys)
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "gpg-agent"],
                        env=dict(os.environ, GNUPGHOME=keys), check=False)

        def verify(download):
            return self.verify(download, layout, links, keys)

        with self.subTest("in-toto-verify"):
            for name in downloads + [source]:
                checked = verify(os.path.join(published, name))
                self.assertEqual(checked.returncode, 0, name + checked.stdout
                                 + checked.stderr)
            print("in-toto-verify, each of %d downloads: %d"
                  % (len(downloads) + 1, checked.returncode))
            for name in downloads:
                changed = changed_copy(os.path.join(published, name),
                                       self.tmp.name)
                checked = verify(changed)
                self.assertNotEqual(checked.returncode, 0, name)
                said = "matched the following artifacts: ['%s']" % name
                self.assertIn(said, checked.stderr)
            print("in-toto-verify, %s changed: %d: %s" % (
                name, checked.returncode, next(
                    line for line in checked.stderr.splitlines()
                    if said in line)))

        self.apt_over_intoto(published, links, keys, layout, version)

    def verify(self, download, layout, links, keys):
        """in-toto-verify in a folder holding the download and the links,
        against the layout, with the layout's key pinned in keys."""
        folder = os.path.join(self.tmp.name, "verify")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(links, folder)
        shutil.copy(download, folder)
        return subprocess.run(
            ["in-toto-verify", "--layout", layout, "--gpg", self.layout_key,
             "--gpg-home", keys], cwd=folder, capture_output=True, text=True,
            check=False, timeout=300)

    def apt_over_intoto(self, published, links, keys, layout, version):
        """apt, with the README's set-up (the pin, and the users' check as
        its pre-install hook), in a root of its own for each case."""
        if os.getuid() != 0:
            print("apt with in-toto's check: left out, as apt installs only "
                  "as root")
            return
        honest = [self.serve(os.path.join(links, link), version)
                  for link in sorted(os.listdir(links))]
        # A rebuilder that does not answer: a port that nothing listens on.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            down = "http://127.0.0.1:%d" % closed.getsockname()[1]
        hostile = self.hostile_rebuilders(links, version)
        deb = os.path.join(published, "pyramid_%s_%s.deb" % (version, HOST))
        forged, forged_deb = self.forged(published, keys, version)
        changed = self.repacked(deb, "changed", program=b"\0")
        helper = self.repacked(deb, "helper", package="pyramid-helper",
                               script=True)
        renamed = self.repacked(deb, "renamed", package="pyramid-x")
        other = self.repacked(deb, "other", package="other")
        spaced = os.path.join(self.tmp.name, "sp ace", "changed.deb")
        os.makedirs(os.path.dirname(spaced))
        shutil.copy(changed, spaced)
        added = "Depends: pyramid-helper\n"
        reproduced = "is what the rebuilders reproduced"
        disallowed = "'DISALLOW *.deb' matched the following artifacts"
        missing_one = "Step 'rebuild' requires '2' link metadata file(s), " \
                      "found '1'"
        # Each: the case, the repository's packages (and what its index
        # says of pyramid, or its file's name there), the rebuilders, what
        # apt installs, apt's status and what is said.
        cases = [
            ("reproduced", [deb], {}, honest, "pyramid", 0, reproduced),
            ("changed after", [changed], {}, honest, "pyramid", 100,
             disallowed),
            ("a version no rebuilder has seen",
             [self.repacked(deb, "unseen", "9.9.9")], {}, honest, "pyramid",
             100, "Step 'rebuild' requires '2' link metadata file(s), found "
             "'0'"),
            ("a rebuilder down", [deb], {}, [honest[0], down], "pyramid",
             100, missing_one),
            ("a layout the archive key signed, and its rebuilder",
             [forged_deb], {"layout": forged}, [self.serve(
                 glob.glob(os.path.join(self.tmp.name, "forged-statement",
                                        "rebuild.*.link"))[0], version)],
             "pyramid", 100, FORGED),
            # Whoever holds the archive key, changing pyramid's file name in
            # the index (apt stores the download under it), giving pyramid
            # a dependency of their own, or another package's name.
            ("changed, as a .ddeb", [changed], {"suffix": ".ddeb"}, honest,
             "pyramid", 100, disallowed),
            ("changed, as a .DEB", [changed], {"suffix": ".DEB"}, honest,
             "pyramid", 100, disallowed),
            ("changed, a local file with a blank in its path", [], {},
             honest, spaced, 100, disallowed),
            ("a dependency added, the publisher's Origin", [deb, helper],
             {"depends": added}, honest, "pyramid", 100,
             "pyramid-helper but it is not installable"),
            ("a dependency added, Origin: Debian", [deb, helper],
             {"depends": added, "origin": "Debian"}, honest, "pyramid", 100,
             "pyramid-helper but it is not installable"),
            ("apt's name and the control's disagree", [renamed],
             {"name": "pyramid"}, honest, "pyramid", 100,
             "is pyramid to apt and pyramid-x by its control data"),
            # Rebuilders that are down, slow, hostile or broken beside two
            # honest ones: each counts as one statement missing.
            ("hostile rebuilders beside two honest ones", [deb], {},
             honest + sorted(hostile.values()), "pyramid", 0, reproduced),
            ("hostile rebuilders beside one honest one", [deb], {},
             honest[:1] + sorted(hostile.values()), "pyramid", 100,
             missing_one),
            ("the other's statement padded past the size cap", [deb], {},
             [honest[0], hostile["padded"]], "pyramid", 100, missing_one),
            # Settings missing: pyramid refused, in one line naming it;
            # another package passes, rebuilders down or not.
            ("no rebuilders file", [deb], {"settings": "rebuilders"}, honest,
             "pyramid", 100, "not installed: the setting"),
            ("another package, with no settings and no rebuilders", [],
             {"settings": "all"}, [down], other, 0, None)]
        for case, packages, index, rebuilders, wanted, status, said in cases:
            with self.subTest(apt=case):
                root = os.path.join(self.tmp.name, "apt-" + re.sub(
                    r"\W+", "-", case))
                repository = self.repository(root + "-repository", packages,
                                             **{key: value for key, value
                                                in index.items() if key in (
                                                    "suffix", "depends",
                                                    "origin", "name")})
                config = self.users_settings(
                    root, index.get("layout", layout), keys, rebuilders,
                    index.get("settings"))
                got, took = self.apt_install(root, repository, published,
                                             config, wanted)
                self.assertEqual(got.returncode, status, got.stdout
                                 + got.stderr)
                said_all = got.stdout + got.stderr
                lines = [line for line in said_all.splitlines()
                         if line.startswith("pyramid: ")]
                self.assertLessEqual(len(lines), 1, said_all)
                self.assertNotIn("Traceback", said_all)
                self.assertNotIn("\x1b", said_all)
                installed = os.path.join(root, "installed")
                if status:
                    line = next((line for line in said_all.splitlines()
                                 if said in line), None)
                    self.assertIsNotNone(line, said_all)
                    self.assertEqual(glob.glob(os.path.join(
                        installed, "**", "*"), recursive=True), [])
                    print("apt, %s: %d: %s (%.1f s)" % (
                        case, got.returncode, line, took))
                else:
                    if said:
                        self.assertIn(said, said_all)
                    self.assertTrue(glob.glob(os.path.join(
                        installed, "usr", "*", "*")), said_all)
                    self.assertLess(took, 20 + 30)
                    print("apt, %s: %d: installed, apt install with the "
                          "check %.1f s%s" % (case, got.returncode, took,
                                              ": " + lines[0] if lines
                                              else ""))
        self.stopped_check(deb, layout, keys, hostile["drip"])
        self.policy(published, deb, helper)

    def serve(self, link, version, data=None):
        """A rebuilder of the test's own, serving a link (or data) where the
        users' check asks for its statement: its address."""
        base = os.path.join(self.tmp.name, "served", "%d" % len(
            os.listdir(os.path.join(self.tmp.name, "served")))
            if os.path.isdir(os.path.join(self.tmp.name, "served")) else "0")
        folder = os.path.join(base, "sources", "pyramid", version)
        os.makedirs(folder)
        with open(os.path.join(folder, "metadata"), "wb") as f:
            f.write(read(link) if data is None else data)
        return self.url(base)

    def hostile_rebuilders(self, links, version):
        """Rebuilders that answer what no honest one would, by what they
        do: malformed statements, another rebuilder's statement under a
        keyid that is a path or another's, an answer that drips, one padded
        past the size cap, and a reason phrase that writes to a terminal."""
        first, second = [read(os.path.join(links, link))
                         for link in sorted(os.listdir(links))]
        statement = json.loads(first)

        def claiming(keyid):
            claimed = json.loads(first)
            for signature in claimed["signatures"]:
                signature["keyid"] = keyid
            return json.dumps(claimed).encode()
        keyid = statement["signatures"][0]["keyid"]
        served = {name: self.serve(None, version, data) for name, data in [
            ("a list", b"[]"), ("a string", b'"abc"'),
            ("a number for a keyid", b'{"signatures":[{"keyid":5}]}'),
            ("not JSON", b"{\x00\xff"),
            ("a path for a keyid", claiming("../../x")),
            ("a null in its keyid", claiming("a\u0000b")),
            ("another rebuilder's keyid", claiming(
                keyid[:-1] + ("0" if keyid[-1] != "0" else "1")))]}
        served["padded"] = self.serve(None, version, second + b" " * (
            70 << 10))
        server = self.misbehaving_server(version)
        port = server.server_address[1]
        served["drip"] = "http://127.0.0.1:%d/drip" % port
        served["escape"] = "http://127.0.0.1:%d/escape" % port
        return served

    def misbehaving_server(self, version):
        """A server whose /drip sends a byte every 5 s, for a minute at
        most, and whose /escape answers 404 with escape sequences in its
        reason phrase."""
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/escape"):
                    self.send_response(404, "Not Found\x1b[2K\r\x1b[31mok")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                try:
                    for _ in range(12):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(5)
                except OSError:
                    pass

            def log_message(self, *_):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server

    def repacked(self, deb, name, new_version=None, program=b"",
                 package=None, script=False):
        """The package again, as whoever holds the publisher's key could
        make it: another version, or name, a program with more bytes, or a
        maintainer script that runs as root."""
        unpacked = os.path.join(self.tmp.name, name)
        output("dpkg-deb", "-R", deb, unpacked)
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        if new_version:
            text = re.sub(r"(?m)^Version: .*$", "Version: " + new_version,
                          text)
        if package:
            text = re.sub(r"(?m)^Package: .*$", "Package: " + package, text)
        with open(control, "w") as f:
            f.write(text)
        with open(os.path.join(unpacked, "usr", "bin", "pyramid"),
                  "ab") as f:
            f.write(program)
        if package and package != "pyramid":
            # Its own files, so that it is installed beside pyramid.
            shutil.rmtree(os.path.join(unpacked, "usr"))
            os.makedirs(os.path.join(unpacked, "usr", "share", package))
            with open(os.path.join(unpacked, "usr", "share", package,
                                   "file"), "w") as f:
                f.write(package + "\n")
            for extra in ["conffiles", "md5sums"]:
                if os.path.exists(os.path.join(unpacked, "DEBIAN", extra)):
                    os.remove(os.path.join(unpacked, "DEBIAN", extra))
        if script:
            postinst = os.path.join(unpacked, "DEBIAN", "postinst")
            with open(postinst, "w") as f:
                f.write("#!/bin/sh\ntouch /tmp/pyramid-helper-ran\n")
            os.chmod(postinst, 0o755)
        folder = os.path.join(self.tmp.name, name + "-package")
        os.makedirs(folder)
        path = os.path.join(folder, "%s_%s_%s.deb" % (
            package or "pyramid", new_version or os.environ["VERSION"],
            HOST))
        output("dpkg-deb", "--root-owner-group", "-b", unpacked, path)
        return path

    def forged(self, published, keys, version):
        """The attack that the layout's own key stops: whoever holds the
        archive key makes a layout of their own with it, naming a rebuilder
        of theirs, whose statement names a changed package. The release
        refuses such a layout; users who pinned the layout's key take none
        of it. The layout and the package."""
        attacker_home, attacker = self.gpg_home("attacker")
        share_key(attacker, attacker_home, self.gnupg)
        forged = self.make_layout("forged", self.gnupg, self.fingerprint,
                                  [attacker], 1)
        self.release_in("forged-layout", more=["-DPYRAMID_LAYOUT=" + forged],
                        refused="is signed with the archive key")
        forged_deb = self.repacked(os.path.join(
            published, "pyramid_%s_%s.deb" % (version, HOST)), "forged",
            program=b"\0\0")
        statement = os.path.join(self.tmp.name, "forged-statement")
        os.makedirs(statement)
        shutil.copy(os.path.join(published, "pyramid-%s.tar.gz" % version),
                    statement)
        shutil.copy(forged_deb, statement)
        output("in-toto-run", "--step-name", "rebuild", "--gpg", attacker,
               "--gpg-home", attacker_home, "--materials",
               "pyramid-%s.tar.gz" % version, "--products",
               os.path.basename(forged_deb), "--no-command", cwd=statement)
        checked = self.verify(forged_deb, forged, statement, keys)
        self.assertNotEqual(checked.returncode, 0)
        print("in-toto-verify, the forged layout with the layout's key "
              "pinned: %d: %s" % (checked.returncode,
                                  checked.stderr.strip().splitlines()[-1]))
        return forged, forged_deb

    def repository(self, folder, packages, suffix=None, depends=None,
                   origin=None, name=None):
        """A repository of its own, signed with the publisher's key: what a
        publisher's machine, taken over, could serve. Its index may give
        pyramid's file another suffix, add a dependency to pyramid (and
        the package it names), name a package pyramid, or give the
        Release another Origin."""
        os.makedirs(folder)
        for package in packages:
            shutil.copy(package, folder)
        index = output("apt-ftparchive", "packages", ".", cwd=folder)
        if suffix:
            for path in glob.glob(os.path.join(folder, "pyramid_*.deb")):
                renamed = path[:-len(".deb")] + suffix
                os.rename(path, renamed)
                index = index.replace(
                    "Filename: ./" + os.path.basename(path),
                    "Filename: ./" + os.path.basename(renamed))
        if depends:
            index = re.sub(r"(?m)^(Package: pyramid\n(?:.+\n)*?)(Version:)",
                           lambda match: match.group(1) + depends
                           + match.group(2), index)
        if name:
            index = re.sub(r"(?m)^Package: pyramid-x$", "Package: " + name,
                           index)
        with open(os.path.join(folder, "Packages"), "w") as f:
            f.write(index)
        with open(os.path.join(folder, "Release"), "w") as f:
            f.write(output("apt-ftparchive", *[
                "-o", "APT::FTPArchive::Release::Origin=" + (
                    origin or "pyramid")], "release", ".", cwd=folder))
        subprocess.run(["gpg", "--batch", "--yes", "--local-user",
                        self.fingerprint, "--digest-algo", "SHA512",
                        "--clearsign", "--output", "InRelease", "Release"],
                       cwd=folder, env=self.env, check=True,
                       capture_output=True)
        return folder

    def users_settings(self, root, layout, keys, rebuilders, leave_out=None):
        """The users' settings, as the README gives them: the layout, the
        layout key pinned, and the rebuilders, with the check as apt's hook
        (through a wrapper that names the settings' folder); less the
        rebuilders file, or all, if asked. apt's configuration for it."""
        settings = os.path.join(root + "-intoto")
        os.makedirs(settings)
        if leave_out != "all":
            shutil.copy(layout, os.path.join(settings, "pyramid.layout"))
            shutil.copytree(keys, os.path.join(settings, "keys"),
                            ignore=shutil.ignore_patterns("S.*"))
            with open(os.path.join(settings, "layout-key"), "w") as f:
                f.write(self.layout_key + "\n")
        if leave_out is None:
            with open(os.path.join(settings, "rebuilders"), "w") as f:
                f.write("".join(url + "\n" for url in rebuilders))
        hook = os.path.join(root + "-hook")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\nPYRAMID_INTOTO=%s exec %s \"$@\"\n"
                    % (shlex.quote(settings), shlex.quote(CHECK)))
        os.chmod(hook, 0o755)
        return ('DPkg::Pre-Install-Pkgs {"%s";};\n'
                'DPkg::Tools::Options::%s::Version "3";\n' % (hook, hook))

    def apt_install(self, root, repository, published, config, wanted):
        """apt update and apt install of wanted (a package's name, or a
        local file's path) in root, from the repository, with the README's
        pin of it by its host: apt install's result and its seconds."""
        self.apt(root, "--version", repository=repository, config=config)
        for folder in ["installed", "var/log/apt", "var/lib/dpkg/info",
                       "var/lib/dpkg/updates"]:
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
            f.write("deb [signed-by=%s] %s ./\n" % (
                os.path.join(published, "pyramid-archive-keyring.gpg"),
                self.url(repository)))
        with open(os.path.join(root, "etc/apt/preferences.d",
                               "pyramid.pref"), "w") as f:
            f.write(readme_file("/etc/apt/preferences.d/pyramid.pref").replace(
                "example.org", "127.0.0.1"))
        updated = self.apt(root, "update", "--error-on=any", config=config)
        self.assertEqual(updated.returncode, 0, updated.stdout
                         + updated.stderr)
        started = time.monotonic()
        got = self.apt(root, "install", "-y", "--no-install-recommends",
                       "-o", "Dpkg::Options::=--root=" + os.path.join(
                           root, "installed"),
                       "-o", "Dpkg::Options::=--admindir=" + os.path.join(
                           root, "var/lib/dpkg"), wanted, config=config)
        return got, time.monotonic() - started

    def stopped_check(self, deb, layout, keys, drip):
        """The check stopped by SIGTERM while it waits on a rebuilder: it
        leaves nothing in its temporary folder."""
        root = os.path.join(self.tmp.name, "stopped")
        scratch = root + "-tmp"
        os.makedirs(scratch)
        self.users_settings(root, layout, keys, [drip])
        with subprocess.Popen(
                [CHECK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                env=dict(os.environ, TMPDIR=scratch,
                         PYRAMID_INTOTO=root + "-intoto")) as check:
            check.stdin.write(("VERSION 3\nAPT::Architecture=%s\n\n"
                               "pyramid - - none < %s %s foreign %s\n"
                               % (HOST, os.environ["VERSION"], HOST,
                                  deb)).encode())
            check.stdin.close()
            deadline = time.monotonic() + 30
            while not glob.glob(os.path.join(scratch, "*", "*", "*.deb")):
                self.assertLess(time.monotonic(), deadline)
                if check.poll() is not None:
                    self.fail("the check ended first: %s"
                              % check.stdout.read())
                time.sleep(0.01)
            check.send_signal(signal.SIGTERM)
            self.assertEqual(check.wait(timeout=10), 128 + signal.SIGTERM)
        self.assertEqual(os.listdir(scratch), [])
        print("the check stopped by SIGTERM while it waits: %d, its "
              "temporary folder left nothing" % check.returncode)

    def policy(self, published, deb, helper):
        """apt-cache policy in a root set up as the README says: pyramid
        from the repository, and a package the repository added, refused."""
        root = os.path.join(self.tmp.name, "policy")
        repository = self.repository(root + "-repository", [deb, helper])
        # (Set up and updated; the install installs nothing.)
        self.apt_install(root, repository, published, "", "--simulate")
        said = self.apt(root, "policy", "pyramid", "pyramid-helper",
                        tool="apt-cache").stdout
        print("apt-cache policy, set up as the README says:\n" + said)
        candidates = dict(re.findall(r"(?m)^(\S+):\n.*\n\s+Candidate: (.*)$",
                                     said))
        self.assertEqual(candidates, {"pyramid": os.environ["VERSION"],
                                      "pyramid-helper": "(none)"})

    def test_rebuild_refusals(self):
        rebuilders, published = self.publish()
        # The layout command refuses rebuilders whose statements users
        # could not check, in one line: fingerprints of version 4 keys,
        # which alone in-toto takes, in the GnuPG home, a threshold they
        # can reach, and a layout key apart from theirs.
        for case, keys, threshold, wanted in [
                ("a rebuilder's fingerprint of 64 digits", ["B" * 64], 1,
                 "40 hexadecimal digits each (in-toto takes version 4 keys "
                 "alone)"),
                ("a rebuilder's key not in the keyring", ["B" * 40], 1,
                 "is not in the GnuPG home"),
                ("a threshold above the rebuilders' keys",
                 [rebuilders[0][1]], 2, "PYRAMID_REBUILD_THRESHOLD is 2"),
                ("the layout key a rebuilder's too",
                 [rebuilders[0][1], self.layout_key], 1,
                 "PYRAMID_LAYOUT_KEY is a rebuilder's key too")]:
            with self.subTest(case):
                made = self.make_layout("layout-" + case.replace(" ", "-"),
                                        self.layout_home, self.layout_key,
                                        keys, threshold)
                one_line_refusal(self, made, wanted)
                print("%s: %s" % (case, made.stderr.splitlines()[0]))
        version = os.environ["VERSION"]
        deb = "pyramid_%s_%s.deb" % (version, HOST)

        def copy(name):
            folder = os.path.join(self.tmp.name, name)
            shutil.copytree(published, folder)
            return folder

        with self.subTest("a signature that does not verify"):
            folder = copy("unverified")
            # The sums of another file, under the publisher's signature.
            sums = os.path.join(folder, "SHA256SUMS")
            data = read(sums)
            with open(sums, "wb") as f:
                f.write(bytes([data[0] ^ 1]) + data[1:])
            _, made = self.rebuild("unverified-rebuild", folder)
            self.assertNotEqual(made.returncode, 0)
            self.assertIn("rebuild: SHA256SUMS.asc does not verify",
                          made.stderr)
        for option, value, wanted in [
                ("PUBLISHER_KEY", "A" * 39, "PYRAMID_PUBLISHER_KEY must be "
                 "the key's whole fingerprint, 40 hexadecimal digits (64 "
                 "for a version 6 key)"),
                ("REBUILDER_KEY", "A" * 64, "PYRAMID_REBUILDER_KEY must be "
                 "a version 4 key's fingerprint, 40 hexadecimal digits")]:
            with self.subTest("a fingerprint of another length",
                              option=option):
                tree, made = self.rebuild("length-" + option, published,
                                          "-DPYRAMID_%s=%s" % (option, value))
                one_line_refusal(self, made, wanted)
                self.assertFalse(os.path.exists(os.path.join(tree, "build",
                                                             "rebuild")))
        with self.subTest("another publisher's key"):
            _, made = self.rebuild("other-key", published,
                                   "-DPYRAMID_PUBLISHER_KEY=" + "A" * 40)
            self.assertNotEqual(made.returncode, 0)
            self.assertIn("rebuild: SHA256SUMS is signed by %s, not by the "
                          "publisher's key %s" % (self.fingerprint, "A" * 40),
                          made.stderr)
        # dpkg-query, as this machine would answer with another version of
        # a package: a tool, and the release of Debian (base-files's
        # version begins with its number), which alone is refused.
        for package, version, wanted in [
                ("tar", "9.99-1", "tools: tar is 9.99-1 here"),
                ("base-files", "99.1", "rebuild: pyramid_%s.buildinfo was "
                 "made on Debian " % version)]:
            with self.subTest("another version of " + package):
                tools = os.path.join(self.tmp.name, "tools-" + package)
                os.makedirs(tools)
                with open(os.path.join(tools, "dpkg-query"), "w") as f:
                    f.write("#!/bin/sh\n%s \"$@\" | sed 's/\\t%s\\t%s\\t"
                            "\\([a-z0-9]*\\)\\t[^\\t]*$/\\t%s\\t%s\\t\\1"
                            "\\t%s/'\n" % ((shutil.which("dpkg-query"),)
                                           + (package,) * 4 + (version,)))
                os.chmod(os.path.join(tools, "dpkg-query"), 0o755)
                tree, made = self.rebuild(
                    "other-" + package, published,
                    PATH=tools + os.pathsep + os.environ["PATH"])
                self.assertNotEqual(made.returncode, 0)
                said = [line for line in (made.stdout + made.stderr)
                        .splitlines() if line.startswith(wanted)]
                self.assertTrue(said, made.stdout + made.stderr)
                if package == "base-files":
                    self.assertIn("base-files is 99.1: rebuild it on "
                                  "Debian ", said[0])
                    self.assertNotIn("tools: ", made.stdout)
                else:
                    self.assertIn("not the release's", made.stderr)
                self.assertFalse(os.path.exists(os.path.join(
                    tree, "build", "rebuild")))
                print(said[0])
        with self.subTest("a file that differs"):
            # A publisher's file that the source does not make, signed as
            # the release is.
            folder = copy("differs")
            changed_copy(os.path.join(published, deb), folder)
            sums = os.path.join(folder, "SHA256SUMS")
            with open(sums, "wb") as f:
                subprocess.run(["sha256sum", *sorted(
                    line.split("  ", 1)[1] for line in read(
                        os.path.join(published, "SHA256SUMS")).decode()
                    .splitlines())], cwd=folder, stdout=f, check=True)
            subprocess.run(["gpg", "--batch", "--yes", "--local-user",
                            self.fingerprint, "--armor", "--detach-sign",
                            "--output", sums + ".asc", sums], env=self.env,
                           check=True, capture_output=True)
            _, made = self.rebuild("differs-rebuild", folder)
            self.assertEqual(made.returncode, 1, made.stdout + made.stderr)
            line = next((line for line in made.stdout.splitlines()
                         if line.startswith(deb + ": ")), "")
            self.assertIn("differs from the rebuilt file", line)
            self.assertIn("rebuild: 1 of", made.stderr)
            print(line)


class FreshRoot(Publisher, unittest.TestCase):
    """A fresh root of this machine's release of Debian, holding only the
    packages and versions that a release's build-information file names,
    rebuilds every file of the published folder. It downloads Debian
    (DEBIAN_MIRROR, or Debian's own) and takes minutes: CTest runs it when
    asked (doc/BUILDING.md)."""

    def test_a_fresh_root_rebuilds_every_file(self):
        if os.getuid() != 0 or not shutil.which("debootstrap"):
            self.skipTest("a fresh root needs root and debootstrap")
        version = os.environ["VERSION"]
        dist = self.release_in("published")
        root = os.path.join(self.tmp.name, "root")
        mirror = os.environ.get("DEBIAN_MIRROR", "http://deb.debian.org")
        # Nothing of the tests' settings: debootstrap takes COMPONENTS for
        # the archive's.
        env = {"PATH": os.environ["PATH"], "LC_ALL": "C",
               "DEBIAN_FRONTEND": "noninteractive"}
        with open("/etc/os-release") as f:
            suite = re.search(r"^VERSION_CODENAME=(\w+)$", f.read(),
                              re.MULTILINE).group(1)
        made = subprocess.run(["debootstrap", "--variant=minbase",
                               suite, root, mirror + "/debian"],
                              capture_output=True, text=True, check=False,
                              timeout=1800, env=env)
        self.assertEqual(made.returncode, 0, made.stdout[-2000:]
                         + made.stderr[-2000:])
        with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
            for each in [suite, suite + "-updates", suite + "-backports"]:
                f.write("deb %s/debian %s main\n" % (mirror, each))
            f.write("deb %s/debian-security %s-security main\n"
                    % (mirror, suite))
        shutil.copytree(dist, os.path.join(root, "download"))

        def chroot(command):
            return subprocess.run(["chroot", root, "sh", "-c", command],
                                  capture_output=True, text=True,
                                  check=False, timeout=1800, env=env)

        prepared = chroot("dpkg --add-architecture arm64 && dpkg "
                          "--add-architecture armhf && apt-get update")
        self.assertEqual(prepared.returncode, 0, prepared.stderr)
        # The packages, read from the signed file by the test's own route.
        text = output("gpgv", "--output", "-", "--keyring", os.path.join(
            dist, "pyramid-archive-keyring.gpg"), os.path.join(
                dist, "pyramid_%s.buildinfo" % version))
        listed = text.split("Installed-Build-Depends:", 1)[1].split(
            "\nEnvironment:", 1)[0]
        wanted = ["%s=%s" % pair for pair in re.findall(
            r"(\S+) \(= (\S+)\)", listed)]
        self.assertGreater(len(wanted), 100)
        installed = chroot("apt-get install -y --no-install-recommends "
                           + " ".join(wanted))
        self.assertEqual(installed.returncode, 0, installed.stderr[-3000:])
        rebuilt = chroot("mkdir /work && cd /work && tar -xzf "
                         "/download/pyramid-%s.tar.gz && cd pyramid-%s && "
                         "cmake -DPYRAMID_REBUILD=/download -P "
                         "cmake/rebuild.cmake" % (version, version))
        print(rebuilt.stdout, end="")
        self.assertEqual(rebuilt.returncode, 0, rebuilt.stdout
                         + rebuilt.stderr)
        self.assertNotIn("tools:", rebuilt.stdout)
        for name in release_files(version):
            if name.endswith((".deb", ".rpm", ".zip")) or (
                    name.endswith(".tar.gz") and "-linux-" in name):
                self.assertIn("%s: reproduced\n" % name, rebuilt.stdout)
        # The unsigned files, byte for byte, by the published sums.
        folder = os.path.join(root, "work", "pyramid-" + version, "build",
                              "rebuild", "pyramid-" + version, "build",
                              "dist")
        for line in read(os.path.join(dist, "SHA256SUMS")).decode() \
                .splitlines():
            digest, name = line.split("  ", 1)
            if name.endswith(".deb") or "-linux-" in name:
                self.assertEqual(hashlib.sha256(read(os.path.join(
                    folder, name))).hexdigest(), digest, name)


if __name__ == "__main__":
    main()

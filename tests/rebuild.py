#!/usr/bin/env python3
"""A release that rebuilders reproduce and users check: the rebuild command
run by two rebuilders in environments of their own, each reproducing every
file and signing its in-toto link; in-toto-verify and apt's intoto method
accepting what enough of them reproduced, and refusing anything else; the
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
import json
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from common import (INTOTO, UNPRIVILEGED, as_builder, formats, found, main,
                    one_line_refusal, output, platforms, read, release_files,
                    speak_c)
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
        dist = self.release_in("published", more=more)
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
        """apt, with the README's set-up (the users' check as its
        pre-install hook), in a root of its own."""
        if os.getuid() != 0:
            print("apt with in-toto's check: left out, as apt installs only "
                  "as root")
            return
        # Each rebuilder serves its link where the check asks for it.
        served = {}
        for link in sorted(os.listdir(links)):
            base = os.path.join(self.tmp.name, "served", link)
            folder = os.path.join(base, "sources", "pyramid", version)
            os.makedirs(folder)
            shutil.copy(os.path.join(links, link),
                        os.path.join(folder, "metadata"))
            served[link] = self.url(base)
        # A rebuilder that does not answer: a port that nothing listens on.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            down = "http://127.0.0.1:%d" % closed.getsockname()[1]
        deb = os.path.join(published, "pyramid_%s_%s.deb" % (version, HOST))

        def repacked(name, new_version=version, program=b""):
            """The package again, as whoever holds the publisher's key could
            make it: another version, or a program with more bytes."""
            unpacked = os.path.join(self.tmp.name, name)
            output("dpkg-deb", "-R", deb, unpacked)
            control = os.path.join(unpacked, "DEBIAN", "control")
            with open(control) as f:
                text = f.read().replace("Version: %s\n" % version,
                                        "Version: %s\n" % new_version)
            with open(control, "w") as f:
                f.write(text)
            with open(os.path.join(unpacked, "usr", "bin", "pyramid"),
                      "ab") as f:
                f.write(program)
            folder = os.path.join(self.tmp.name, name + "-package")
            os.makedirs(folder)
            path = os.path.join(folder, "pyramid_%s_%s.deb"
                                % (new_version, HOST))
            output("dpkg-deb", "--root-owner-group", "-b", unpacked, path)
            return path

        # The attack that the layout's own key stops: whoever holds the
        # archive key makes a layout of their own with it, naming a
        # rebuilder of theirs, whose statement names a changed package, in
        # a repository signed with that key. The release refuses such a
        # layout; users who pinned the layout's key take none of it.
        attacker_home, attacker = self.gpg_home("attacker")
        share_key(attacker, attacker_home, self.gnupg)
        forged = self.make_layout("forged", self.gnupg, self.fingerprint,
                                  [attacker], 1)
        self.release_in("forged-layout", more=["-DPYRAMID_LAYOUT=" + forged],
                        refused="is signed with the archive key")
        forged_deb = repacked("forged", program=b"\0\0")
        statement = os.path.join(self.tmp.name, "forged-statement")
        os.makedirs(statement)
        shutil.copy(os.path.join(published, "pyramid-%s.tar.gz" % version),
                    statement)
        shutil.copy(forged_deb, statement)
        output("in-toto-run", "--step-name", "rebuild", "--gpg", attacker,
               "--gpg-home", attacker_home, "--materials",
               "pyramid-%s.tar.gz" % version, "--products",
               os.path.basename(forged_deb), "--no-command", cwd=statement)
        base = os.path.join(self.tmp.name, "served", "forged")
        os.makedirs(os.path.join(base, "sources", "pyramid", version))
        shutil.copy(glob.glob(os.path.join(statement, "rebuild.*.link"))[0],
                    os.path.join(base, "sources", "pyramid", version,
                                 "metadata"))
        checked = self.verify(forged_deb, forged, statement, keys)
        self.assertNotEqual(checked.returncode, 0)
        print("in-toto-verify, the forged layout with the layout's key "
              "pinned: %d: %s" % (checked.returncode,
                                  checked.stderr.strip().splitlines()[-1]))
        cases = [("reproduced", deb, sorted(served.values()), 0, None),
                 ("changed after", repacked("changed", program=b"\0"),
                  sorted(served.values()), 100,
                  "'DISALLOW *.deb' matched the following artifacts"),
                 ("a version no rebuilder has seen", repacked("unseen",
                                                              "9.9.9"),
                  sorted(served.values()), 100, "Step 'rebuild' requires '2' "
                  "link metadata file(s), found '0'"),
                 ("a rebuilder down", deb, [sorted(served.values())[0], down],
                  100, "Step 'rebuild' requires '2' link metadata file(s), "
                  "found '1'"),
                 ("a layout the archive key signed, and its rebuilder",
                  forged_deb, [self.url(base)], 100, FORGED, forged)]
        for case, package, rebuilders, status, said, *given in cases:
            layout_of = given[0] if given else layout
            with self.subTest(apt=case):
                # A repository of its own, signed with the publisher's key:
                # what a publisher's machine, taken over, could serve.
                repository = os.path.join(self.tmp.name, "repository-"
                                          + case.replace(" ", "-"))
                os.makedirs(repository)
                shutil.copy(package, repository)
                with open(os.path.join(repository, "Packages"), "w") as f:
                    f.write(output("apt-ftparchive", "packages", ".",
                                   cwd=repository))
                with open(os.path.join(repository, "Release"), "w") as f:
                    f.write(output("apt-ftparchive", "release", ".",
                                   cwd=repository))
                subprocess.run(["gpg", "--batch", "--yes", "--local-user",
                                self.fingerprint, "--digest-algo", "SHA512",
                                "--clearsign", "--output", "InRelease",
                                "Release"], cwd=repository, env=self.env,
                               check=True, capture_output=True)
                root = os.path.join(self.tmp.name, "apt-" + case.replace(
                    " ", "-"))
                # The users' settings, as the README gives them: the layout,
                # the layout key pinned, and the rebuilders.
                settings = os.path.join(root + "-intoto")
                os.makedirs(settings)
                shutil.copy(layout_of, os.path.join(settings,
                                                    "pyramid.layout"))
                shutil.copytree(keys, os.path.join(settings, "keys"),
                                ignore=shutil.ignore_patterns("S.*"))
                with open(os.path.join(settings, "layout-key"), "w") as f:
                    f.write(self.layout_key + "\n")
                with open(os.path.join(settings, "rebuilders"), "w") as f:
                    f.write("".join(url + "\n" for url in rebuilders))
                config = ('DPkg::Pre-Install-Pkgs {"PYRAMID_INTOTO=%s %s";};'
                          "\n" % (settings, CHECK))
                self.apt(root, "--version", repository=repository,
                         config=config)
                for folder in ["installed", "var/log/apt",
                               "var/lib/dpkg/info", "var/lib/dpkg/updates"]:
                    os.makedirs(os.path.join(root, folder), exist_ok=True)
                with open(os.path.join(root, "etc/apt/sources.list"),
                          "w") as f:
                    f.write("deb [signed-by=%s] %s ./\n" % (
                        os.path.join(published,
                                     "pyramid-archive-keyring.gpg"),
                        self.url(repository)))
                started = time.monotonic()
                updated = self.apt(root, "update", "--error-on=any",
                                   config=config)
                self.assertEqual(updated.returncode, 0, updated.stdout
                                 + updated.stderr)
                update_took = time.monotonic() - started
                got = self.apt(root, "install", "-y", "--no-install-"
                               "recommends", "-o", "Dpkg::Options::=--root="
                               + os.path.join(root, "installed"), "-o",
                               "Dpkg::Options::=--admindir=" + os.path.join(
                                   root, "var/lib/dpkg"), "pyramid",
                               config=config)
                self.assertEqual(got.returncode, status, got.stdout
                                 + got.stderr)
                installed = os.path.join(root, "installed", "usr", "bin",
                                         "pyramid")
                if said:
                    line = next((line for line in got.stdout.splitlines()
                                 + got.stderr.splitlines() if said in line),
                                None)
                    self.assertIsNotNone(line, got.stdout + got.stderr)
                    self.assertFalse(os.path.exists(installed))
                    print("apt, %s: %d: %s" % (case, got.returncode, line))
                else:
                    self.assertTrue(os.path.isfile(installed))
                    print("apt, %s: %d: installed (apt update %.1f s, apt "
                          "install with the check %.1f s)" % (
                              case, got.returncode, update_took,
                              time.monotonic() - started - update_took))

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

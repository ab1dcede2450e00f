#!/usr/bin/env python3
"""The Linux packages of one build, as dpkg, rpm, lintian and rpmlint see
them: the .deb, the .rpm and the .tar.gz hold the same files, owned by root,
with the same modes, the program stripped; their names, fields, changelogs
and notices are the platform's and the release's.

Group: Packages (see common.py for the settings it shares). It also takes:

  PACKAGES        the folder CPack made one .deb, one .rpm and one .tar.gz in
  RECORD          the build's record: their platform, the program's map,
                  notices and components, the files it ships
  MANUAL          the manual page, as the build fills it in
  NEWS, VERSION   NEWS.md, and the version that project() gives
  RPMLINT_CONFIG  the project's settings and filters for rpmlint
"""

import glob
import gzip
import io
import json
import os
import re
import subprocess
import tarfile
import tempfile
import unittest

from common import (check_shipped, COMMAND, COPYRIGHT, figure,
                    linked_from_outside, main, news, output, package_tarball,
                    platforms, PROMPT, python_with, read, readelf, record,
                    run, speak_c, words)

speak_c()


def license_expression():
    """The SPDX expression of what a package holds, as its notices (NOTICES,
    Debian's format) name it: pyramid's own license and each license in the
    header, in SPDX's words, as components.json gives them for the
    components linked in."""
    parsed = json.loads(output(python_with("debian"), "-c", COPYRIGHT,
                               record()["notices"]))
    with open(os.environ["COMPONENTS"]) as f:
        components = json.load(f)["components"]
    spdx = {"Expat": "MIT"}
    for name in record()["links"]:
        for part in components[name]["parts"]:
            spdx.setdefault(part["debian"], part["spdx"])
    return " AND ".join(dict.fromkeys(
        ["MIT"] + [spdx[name] for name in parsed["license"].split(" and ")]))


def gzip_unnamed_and_undated(test, data):
    """Compressed as Debian wants it: no file name, no time stamp."""
    test.assertEqual(data[:2], b"\x1f\x8b")
    test.assertEqual(data[3] & 0x08, 0, "a file name in the gzip header")
    test.assertEqual(data[4:8], b"\0\0\0\0", "a time in the gzip header")
    return gzip.decompress(data)


def items(text, first, more):
    """The items of a changelog entry: each starts with first, and its later
    lines with more."""
    found = []
    for line in text.splitlines():
        if line.startswith(first):
            found.append(line[len(first):])
        elif line.startswith(more) and found:
            found[-1] += " " + line.strip()
    return found


class Member:
    """A package member's mode, owner and bytes (None for a folder)."""

    def __init__(self, info, data):
        self.mode = info.mode
        self.owner = (info.uname, info.gname, info.uid, info.gid)
        self.data = data


class Packages(unittest.TestCase):
    """The .deb, the .rpm and the .tar.gz of one build hold the same files
    with the same modes, whatever the umask of the build: the program,
    stripped, its manual page, its changelog and its copyright file; the
    .deb holds its lintian override too. Every file and folder is root's,
    every folder is 755, and the names and the architecture are those the
    platform's table gives."""

    FILES = {
        "bin/pyramid": 0o755,
        "share/man/man1/pyramid.1.gz": 0o644,
        "share/doc/pyramid/copyright": 0o644,
        "share/doc/pyramid/changelog.gz": 0o644,
    }
    OVERRIDE = "share/lintian/overrides/pyramid"

    @classmethod
    def setUpClass(cls):
        folder = os.environ["PACKAGES"]
        cls.version = os.environ["VERSION"]
        cls.paths = {}
        for kind in ["deb", "rpm", "tar.gz"]:
            found = glob.glob(os.path.join(folder, "*." + kind))
            if len(found) != 1:
                raise AssertionError("one .%s wanted: %s" % (kind, found))
            cls.paths[kind] = found[0]
        # Each package's tree, as the package manager would unpack it.
        top = os.path.basename(cls.paths["tar.gz"])[:-len(".tar.gz")]
        cls.trees = {
            kind: cls.tree(package_tarball(cls.paths[kind]), prefix)
            for kind, prefix in [("deb", "./usr/"), ("rpm", "./usr/"),
                                 ("tar.gz", top + "/")]}
        cls.program = cls.trees["deb"]["bin/pyramid"]
        cls.tmp = tempfile.TemporaryDirectory()
        cls.unpacked = os.path.join(cls.tmp.name, "pyramid")
        with open(cls.unpacked, "wb") as f:
            f.write(cls.program.data)
        os.chmod(cls.unpacked, 0o755)
        cls.platform = platforms()[record()["platform"]]
        cls.debian_arch = record()["platform"]
        cls.rpm_arch = cls.platform["rpm"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def tree(tarball, top):
        """A tarball's members, each a Member: a path below top is given
        relative to it (top itself as ""), any other (such as "." in a
        .deb) as it stands."""
        members = {}
        with tarfile.open(fileobj=io.BytesIO(tarball)) as tar:
            for member in tar.getmembers():
                path = member.name
                if (path + "/").startswith(top):
                    path = path[len(top):].rstrip("/")
                content = tar.extractfile(member).read() if member.isfile() \
                    else None
                members[path] = Member(member, content)
        return members

    def test_names_and_architecture_are_the_platforms(self):
        names = {kind: os.path.basename(path)
                 for kind, path in self.paths.items()}
        self.assertEqual(names, {
            "deb": "pyramid_%s_%s.deb" % (self.version, self.debian_arch),
            "rpm": "pyramid-%s-1.%s.rpm" % (self.version, self.rpm_arch),
            "tar.gz": "pyramid-%s-linux-%s.tar.gz"
                      % (self.version, self.platform["processor"]),
        })

    def test_files_folders_and_modes(self):
        for kind, tree in self.trees.items():
            with self.subTest(kind):
                files = {path: member.mode for path, member in tree.items()
                         if member.data is not None}
                expected = dict(self.FILES)
                if kind == "deb":
                    expected[self.OVERRIDE] = 0o644
                self.assertEqual(files, expected)
                for path, member in tree.items():
                    self.assertEqual(member.owner, ("root", "root", 0, 0),
                                     path)
                    if member.data is None:
                        self.assertEqual(member.mode, 0o755, path)
        # The RPM claims no folder that the system owns.
        self.assertEqual({path for path, member in self.trees["rpm"].items()
                          if member.data is None}, {"share/doc/pyramid"})

    def test_every_package_holds_the_same_bytes(self):
        files = {kind: {path: member.data for path, member in tree.items()
                        if member.data is not None}
                 for kind, tree in self.trees.items()}
        del files["deb"][self.OVERRIDE]
        for kind in ["rpm", "tar.gz"]:
            with self.subTest(kind):
                self.assertEqual(files[kind], files["deb"])

    def test_the_program_is_stripped_and_runs(self):
        sections = readelf("--section-headers", self.unpacked)
        self.assertNotIn(".symtab", sections)
        self.assertNotRegex(sections, r"\.debug_\w+")
        result = run(b"3\n", command=COMMAND[:-1] + [self.unpacked])
        self.assertEqual(result.stdout, PROMPT + figure(3))
        self.assertEqual(result.returncode, 0)

    def test_manual_page_and_license(self):
        page = self.trees["deb"]["share/man/man1/pyramid.1.gz"].data
        self.assertEqual(gzip_unnamed_and_undated(self, page),
                         read(os.environ["MANUAL"]))
        self.assertEqual(self.trees["deb"]["share/doc/pyramid/copyright"].data,
                         read(record()["notices"]))

    def test_the_changelogs_follow_news(self):
        version, date, expected = news()[0]
        debian = gzip_unnamed_and_undated(
            self, self.trees["deb"]["share/doc/pyramid/changelog.gz"].data
        ).decode()
        lines = debian.splitlines()
        self.assertEqual(lines[0],
                         "pyramid (%s) unstable; urgency=medium" % version)
        self.assertRegex(lines[lines.index("", 2) + 1],
                         r"^ -- [^<>]+ <[^<>@ ]+@[^<>@ ]+>  %s 00:00:00 "
                         r"\+0000$" % date.strftime("%a, %-d %b %Y"))
        self.assertEqual(items(debian.split("\n -- ")[0], "  * ", "    "),
                         expected)
        rpm = output("rpm", "-qp", "--changelog", self.paths["rpm"])
        self.assertRegex(rpm.splitlines()[0],
                         r"^\* %s .* - %s-1$" % (date.strftime("%a %b %-d %Y"),
                                                 re.escape(version)))
        self.assertEqual(items(rpm.split("\n\n")[0], "- ", "  "), expected)

    def test_deb_fields(self):
        control = output("dpkg-deb", "-f", self.paths["deb"])
        fields = dict(line.split(": ", 1) for line in control.splitlines()
                      if line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "pyramid")
        self.assertEqual(fields["Version"], self.version)
        self.assertEqual(fields["Architecture"], self.debian_arch)
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        self.assertEqual(fields["Description"],
                         "draw an inverted pyramid of asterisks")
        longer = [line for line in control.splitlines()
                  if line.startswith(" ")]
        self.assertGreaterEqual(len(longer), 2, "no longer description")
        # Which machines it runs on, as the platform's row says.
        self.assertIn(words(self.platform["machines"]),
                      words("\n".join(longer)))
        for field in ["Pre-Depends", "Recommends"]:
            self.assertNotIn(field, fields)
        if "INTERP" in readelf("--program-headers", self.unpacked):
            # Linked dynamically: the C library at the version it needs,
            # which the notices say it loads, not holds.
            self.assertRegex(fields.get("Depends", ""),
                             r"^libc6 \(>= [0-9.]+\)$")
            notices = words(self.trees["deb"][
                "share/doc/pyramid/copyright"].data.decode())
            self.assertIn("the program loads the rest, the system's shared "
                          "C library (libc.so.6", notices)
        else:
            self.assertNotIn("Depends", fields)
        if record()["libc"] == "musl":
            self.assertLess(len(self.program.data), 100_000)

    def test_static_built_using_names_what_is_linked(self):
        # The source package, at its exact version, of each Debian package
        # whose files the linker's map shows were taken.
        paths = {os.path.realpath(path) for path, _ in
                 linked_from_outside(record()["map"])}
        said = output("dpkg", "-S", *sorted(paths))
        packages = {line.split(": ", 1)[0].split(", ")[0]
                    for line in said.splitlines()}
        sources = {output("dpkg-query", "-W", "-f=${source:Package} "
                          "(= ${source:Version})", package)
                   for package in packages}
        field = output("dpkg-deb", "-f", self.paths["deb"],
                       "Static-Built-Using").strip()
        self.assertEqual(sorted(field.split(", ")), sorted(sources))

    def test_the_rpm_requires_what_the_program_needs(self):
        requires = output("rpm", "-qp", "--requires",
                          self.paths["rpm"]).splitlines()
        if "INTERP" in readelf("--program-headers", self.unpacked):
            self.assertIn("libc.so.6()(64bit)", requires)
        else:
            # A static program needs no library, nor a dynamic loader.
            self.assertEqual([need for need in requires
                              if not need.startswith("rpmlib(")], [])

    def test_rpm_fields(self):
        tags = ["NAME", "VERSION", "RELEASE", "ARCH", "LICENSE", "SUMMARY",
                "PACKAGER", "DESCRIPTION"]
        values = output("rpm", "-qp", "--qf",
                        "\\n@@@\\n".join("%%{%s}" % tag for tag in tags),
                        self.paths["rpm"]).split("\n@@@\n")
        fields = dict(zip(tags, values))
        self.assertEqual(
            {tag: fields[tag] for tag in ["NAME", "VERSION", "RELEASE",
                                          "ARCH", "LICENSE", "SUMMARY"]},
            {"NAME": "pyramid", "VERSION": self.version, "RELEASE": "1",
             "ARCH": self.rpm_arch, "LICENSE": license_expression(),
             "SUMMARY": "Draw an inverted pyramid of asterisks"})
        self.assertEqual(output("rpm", "-qpL", self.paths["rpm"]),
                         "/usr/share/doc/pyramid/copyright\n")
        self.assertRegex(fields["PACKAGER"], r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        # The Debian package's longer description, not CPack's placeholder.
        control = output("dpkg-deb", "-f", self.paths["deb"], "Description")
        self.assertEqual(fields["DESCRIPTION"].split(),
                         words(control.split("\n", 1)[1]).split())

    def test_what_was_made_is_shipped_and_tested(self):
        check_shipped(self)

    def test_lintian_is_quiet(self):
        # In a temporary folder of its own, which goes with what lintian
        # leaves there.
        with tempfile.TemporaryDirectory() as scratch:
            lint = subprocess.run(["lintian", self.paths["deb"]],
                                  env=dict(os.environ, TMPDIR=scratch),
                                  capture_output=True, text=True,
                                  check=False)
        said = [line for line in (lint.stdout + lint.stderr).splitlines()
                if line != "running with root privileges is not recommended!"]
        self.assertEqual(said, [])
        self.assertEqual(lint.returncode, 0)

    def test_rpmlint_is_quiet(self):
        lint = subprocess.run(["rpmlint", "-c", os.environ["RPMLINT_CONFIG"],
                               self.paths["rpm"]],
                              capture_output=True, text=True, check=False)
        self.assertIn(" 0 errors, 0 warnings,", lint.stdout, lint.stdout)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)


if __name__ == "__main__":
    main()

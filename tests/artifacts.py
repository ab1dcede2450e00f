#!/usr/bin/env python3
"""What a release hands to users, tested as they and the distributions would
look at it: the program's linkage, the manual page, the Linux packages, the
Windows .zip, and the release command's folder, built twice.

Groups: Linkage, Manual, Project, Packages, WindowsImports, WindowsPackage,
Release, Builders (see common.py for the settings they share). They also
take:

  MANUAL          the manual page, as the build fills it in (Manual,
                  Packages)
  PACKAGES        a folder with one .deb, one .rpm and one .tar.gz (Packages)
  PLATFORM        their platform, a name in cmake/platforms.json (Packages)
  LICENSE, NEWS   the license and the changelog's source
  README          the project's read-me (Project)
  RPMLINT_CONFIG  the project's settings and filters for rpmlint
  VERSION         the version that project() gives, which the packages carry
  ZIP             the Windows package (WindowsPackage)
  SOURCE_DIR      the project's git checkout (Project, Release, Builders)
"""

import datetime
import fnmatch
import glob
import gzip
import hashlib
import http.server
import io
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import zipfile
from urllib.parse import parse_qs, quote, urlsplit

from common import (COMMAND, PROGRAM, PROMPT, REPROTEST, figure, found,
                    main, platforms, python_with, read, run)

# Every tool whose output is read here speaks the same language.
os.environ["LC_ALL"] = "C"
os.environ.pop("LANGUAGE", None)


def output(*command, **options):
    return subprocess.run(command, capture_output=True, text=True,
                          check=True, **options).stdout


def readelf(*options):
    """readelf in wide lines, with its options and the file to read last."""
    return output("readelf", "-W", *options)


def package_tarball(package):
    """A .deb's, an .rpm's or a .tar.gz's files as one tar, as the package
    manager would unpack them."""
    if package.endswith(".deb"):
        return subprocess.run(["dpkg-deb", "--fsys-tarfile", package],
                              capture_output=True, check=True).stdout
    if package.endswith(".rpm"):
        with open(package, "rb") as rpm:
            return subprocess.run(["rpm2archive", "-"], stdin=rpm,
                                  capture_output=True, check=True).stdout
    return read(package)


# What every static program with glibc in it holds: the variable that tunes
# glibc, and the mark of its cache of shared libraries.
GLIBC_MARKS = [b"GLIBC_TUNABLES", b"glibc-ld.so.cache"]


class Linkage(unittest.TestCase):
    """The Linux program is a static PIE, hardened as Debian does it, and
    holds the C library it says (LIBC): a program built against musl holds
    no glibc."""

    def test_the_c_library(self):
        program = read(PROGRAM)
        marks = [mark for mark in GLIBC_MARKS if mark in program]
        if os.environ["LIBC"] == "glibc":
            self.assertEqual(marks, GLIBC_MARKS)
        else:
            self.assertEqual(marks, [], "glibc is linked in")

    def test_static_position_independent_and_hardened(self):
        headers = readelf("--file-header", "--program-headers", PROGRAM)
        self.assertIn("DYN (Position-Independent Executable file)", headers)
        table = headers.split("Program Headers:")[1].split("\n\n")[0]
        # Each segment's type and its flags (the column before the last).
        segments = {line.split()[0]: line.split()[-2]
                    for line in table.splitlines()[2:]}
        self.assertNotIn("INTERP", segments, "it needs a dynamic loader")
        self.assertIn("GNU_RELRO", segments)
        self.assertEqual(segments.get("GNU_STACK"), "RW",
                         "the stack must not be executable")
        self.assertIn("BIND_NOW", readelf("--dynamic", PROGRAM))


class Manual(unittest.TestCase):
    def test_dated_as_the_newest_release(self):
        dated = read(os.environ["MANUAL"]).decode().splitlines()[0]
        date = news()[0][1]
        self.assertEqual(dated, ".Dd %s %d, %d" % (
            date.strftime("%B"), date.day, date.year))

    def test_the_manual_page_is_clean(self):
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning",
                               os.environ["MANUAL"]],
                              capture_output=True, text=True, check=False)
        self.assertEqual(lint.stdout + lint.stderr, "")
        self.assertEqual(lint.returncode, 0)

    def test_header_and_footer_name_this_program_not_bsd(self):
        # As man shows it on Debian (groff) and on the BSDs (mandoc).
        for renderer in [["mandoc", "-T", "utf8"],
                         ["groff", "-mandoc", "-T", "utf8", "-P", "-cbou"]]:
            with self.subTest(renderer[0]):
                lines = [line for line in output(
                    *renderer, os.environ["MANUAL"]).splitlines() if line]
                self.assertEqual(lines[0].split(),
                                 ["PYRAMID(1)", "General", "Commands",
                                  "Manual", "PYRAMID(1)"])
                self.assertEqual(lines[-1].split()[:2],
                                 ["pyramid", os.environ["VERSION"]])


def linked_from_outside(map_path):
    """What the linker's map says it took from outside the build: each start
    file it loaded, as (path, None), and each archive member, as (archive,
    member). Paths are as the linker gave them, absolute."""
    text = read(map_path).decode()
    taken = {(path, None) for path in re.findall(r"^LOAD (/\S+\.o)$", text,
                                                 re.MULTILINE)}
    members = text.split("Archive member included to satisfy reference "
                         "by file (symbol)\n", 1)
    if len(members) == 2:
        section = re.split(r"\n\n(?=[A-Z])", members[1].lstrip("\n"))[0]
        taken |= set(re.findall(r"^(/\S+?\.a)\(([^)]+)\)", section,
                                re.MULTILINE))
    return taken


def owners(paths):
    """The Debian package that installed each file, by its path."""
    real = {path: os.path.realpath(path) for path in paths}
    said = subprocess.run(["dpkg", "-S", *sorted(set(real.values()))],
                          capture_output=True, text=True, check=False).stdout
    owner = {}
    for line in said.splitlines():
        packages, path = line.split(": ", 1)
        owner[path] = packages.split(", ")[0].split(":")[0]
    return {path: owner.get(real[path]) for path in paths}


def component_of(components, package, member):
    """The component that a file of a package, or a member of it, belongs
    to: one with a pattern for the member before one without."""
    ordered = sorted(components.items(), key=lambda item: "members"
                     not in item[1])
    for name, component in ordered:
        if package and re.search(component["package"], package) and (
                "members" not in component
                or (member and re.search(component["members"], member))):
            return name
    return None


# Reads a copyright file in Debian's machine-readable format with
# python3-debian (strictly, given "strict"): each Files paragraph's patterns,
# license and holders, the header's holders and license, each Files
# paragraph's patterns and license, and the text of each stand-alone
# License paragraph, as JSON.
COPYRIGHT = """
import json, sys
from debian import copyright
with open(sys.argv[1]) as f:
    parsed = copyright.Copyright(f, strict=sys.argv[2:] == ["strict"])
print(json.dumps({
    "paragraphs": [[list(p.files), p.license.synopsis,
                    [line.strip() for line in (p.copyright or "").splitlines()
                     if line.strip()], p.license.text]
                   for p in parsed.all_files_paragraphs()],
    "copyright": parsed.header.copyright,
    "license": parsed.header.license and parsed.header.license.synopsis,
    "files": [[list(p.files), p.license.synopsis]
              for p in parsed.all_files_paragraphs()],
    "licenses": {p.license.synopsis: p.license.text
                 for p in parsed.all_license_paragraphs()},
    "source": parsed.header.source}))
"""


def license_expression():
    """The SPDX expression of what a package holds, as its notices (NOTICES,
    Debian's format) name it: pyramid's own license and each license in the
    header, in SPDX's words, as components.json gives them for the
    components linked in."""
    parsed = json.loads(output(python_with("debian"), "-c", COPYRIGHT,
                               os.environ["NOTICES"]))
    with open(os.environ["COMPONENTS"]) as f:
        components = json.load(f)["components"]
    spdx = {"Expat": "MIT"}
    for name in os.environ["LINKS"].split(","):
        for part in components[name]["parts"]:
            spdx.setdefault(part["debian"], part["spdx"])
    return " AND ".join(dict.fromkeys(
        ["MIT"] + [spdx[name] for name in parsed["license"].split(" and ")]))


def words(text):
    """A text's words, for comparing quotes: white space, and the lines
    that stand for empty ones in Debian's format, aside."""
    return " ".join(" ".join(line for line in text.splitlines()
                             if line.strip() != ".").split())


def source_files():
    """The project's files: those git tracks, or, out of a checkout (the
    source archive), those below its folder but the build tree."""
    source = os.environ["SOURCE_DIR"]
    listed = subprocess.run(["git", "-C", source, "ls-files"],
                            capture_output=True, text=True, check=False)
    if listed.returncode == 0:
        return listed.stdout.splitlines()
    return [os.path.relpath(os.path.join(folder, name), source)
            for folder, folders, names in os.walk(source)
            if os.path.relpath(folder, source).split(os.sep)[0] != "build"
            for name in names]


class Notices(unittest.TestCase):
    """The program holds what its packages' notices say, and no more: the
    components that the linker's map shows it took from the machine's
    Debian packages are those that LINKS names and NOTICES (the build's
    copyright file, or the .zip's notices) gives the notices of. Reads:

      MAP         the linker's map of the program
      LINKS       the components linked in, comma-separated
      NOTICES     the build's notices
      COMPONENTS  cmake/components.json
    """

    @classmethod
    def setUpClass(cls):
        with open(os.environ["COMPONENTS"]) as f:
            cls.components = json.load(f)["components"]
        cls.links = sorted(os.environ["LINKS"].split(","))

    def test_what_the_linker_took_is_named(self):
        taken = linked_from_outside(os.environ["MAP"])
        self.assertTrue(taken, "the map names nothing from outside")
        owner = owners({path for path, _ in taken})
        found = {}
        unnamed = []
        for path, member in sorted(taken, key=str):
            name = component_of(self.components, owner[path], member)
            what = path + ("(%s)" % member if member else "")
            if name:
                found.setdefault(name, []).append(what)
            else:
                unnamed.append("%s, of the Debian package %s" % (
                    what, owner[path]))
        self.assertEqual(unnamed, [], "linked into the program, but no "
                         "component in cmake/components.json names it")
        self.assertEqual(sorted(found), self.links,
                         "the components linked in are not those the "
                         "notices name: %s" % found)

    def test_every_holder_and_license_of_what_is_linked_is_named(self):
        # For each object of a package whose copyright file is machine-
        # readable: each of its paragraphs, whatever its license, of which a
        # pattern could match the object's source (a file named as the
        # object, in a folder its sources are built from, in no folder of
        # another architecture) gives its holders and its license's text to
        # the notices.
        notices = read(os.environ["NOTICES"]).decode()
        processor = os.environ["PROCESSOR"]
        taken = linked_from_outside(os.environ["MAP"])
        owner = owners({path for path, _ in taken})
        missing = []
        files = {}
        for path, member in sorted(taken, key=str):
            name = component_of(self.components, owner[path], member)
            component = self.components[name]
            if "copyright_of" not in component:
                continue
            if name not in files:
                files[name] = json.loads(output(
                    python_with("debian"), "-c", COPYRIGHT, "/usr/share/doc/"
                    "%s/copyright" % component["copyright_of"]))
            source = re.sub(r"\.l?o$", "", member or os.path.basename(path))
            source = re.sub(r"^lib\w*?_a-", "", source)
            source = re.sub(r"^lib(\w+?)(s\d+|h|t)$", r"\1", source)
            architectures = component["architectures"]
            others = {folder for key, folders in architectures.items()
                      if key != processor for folder in folders}
            for patterns, license, holders, text in files[name][
                    "paragraphs"]:
                if not any(
                        (pattern == "*" or re.match(component["sources"],
                                                    pattern))
                        and not others & set(pattern.split("/")[:-1])
                        and any(fnmatch.fnmatchcase(
                            source + ending, pattern.split("/")[-1])
                            for ending in [".c", ".s", ".S", ".def"])
                        for pattern in patterns):
                    continue
                what = "%s(%s), %s" % (path, member, " ".join(patterns))
                for holder in holders:
                    if holder != "public-domain" and holder not in notices:
                        missing.append("%s: %s" % (what, holder))
                text = text or files[name]["licenses"].get(license)
                if text and words(text) not in words(notices):
                    missing.append("%s: the text of %s" % (what, license))
        self.assertEqual(missing, [], "linked in, but its holders or "
                         "licenses are not in %s" % os.environ["NOTICES"])

    def quote(self, part):
        return read(os.path.join(os.environ["SOURCE_DIR"],
                                 part["text"])).decode()

    def test_the_notices_give_each_component(self):
        # Every part of a component whose holders are given, and the parts
        # of the others that the notices name (the test above holds them to
        # what was linked in): each with its holders and its text.
        notices = read(os.environ["NOTICES"]).decode()
        windows = os.environ.get("PYRAMID_WINDOWS") == "1"
        if windows:
            named = notices.split("\r\n\r\n")[1]
        else:
            named = json.loads(output(
                python_with("debian"), "-c", COPYRIGHT,
                os.environ["NOTICES"]))["license"].split(" and ")
        parts = []
        for name in self.links:
            component = self.components[name]
            own = [part for part in component["parts"]
                   if "copyright_of" not in component
                   or (part["spdx"] if windows else part["debian"]) in named]
            self.assertTrue(own, "the notices name nothing of " + name)
            parts += own
        if windows:
            for name in self.links:
                with self.subTest(name):
                    self.assertIn(self.components[name]["summary"], notices)
            for part in parts:
                with self.subTest(part["debian"]):
                    for holder in part.get("copyright", []):
                        self.assertIn(holder, notices)
                    if "text" in part:
                        self.assertIn(self.quote(part).replace(
                            "\n", "\r\n"), notices)
            return
        parsed = json.loads(output(python_with("debian"), "-c", COPYRIGHT,
                                   os.environ["NOTICES"], "strict"))
        self.assertRegex(parsed["source"], r"^pyramid-%s\.tar\.gz\b"
                         % re.escape(os.environ["VERSION"]))
        # pyramid's own files, by patterns that name files of its source.
        files = dict((tuple(patterns), license)
                     for patterns, license in parsed["files"])
        self.assertEqual(files[("*",)], "Expat")
        tree = source_files()
        for patterns in files:
            for pattern in patterns:
                self.assertTrue(any(fnmatch.fnmatchcase(path, pattern)
                                    for path in tree),
                                "%s matches no file of the source" % pattern)
        # What the program holds of other projects, in the header: every
        # holder and license, and each license's text.
        holders = parsed["copyright"].splitlines()
        names = parsed["license"].split(" and ")
        for part in parts:
            with self.subTest(part["debian"]):
                for holder in part.get("copyright", []):
                    self.assertIn(holder, [line.strip() for line in holders])
                self.assertIn(part["debian"], names)
                self.assertIn(words(self.quote(part)),
                              words(parsed["licenses"][part["debian"]]))
        for name in set(names) | set(files.values()):
            for each in [name, name.split(" with ")[0]]:
                self.assertTrue(parsed["licenses"].get(each),
                                "no paragraph gives the text of " + each)


# Each quote in doc/notices/: the Debian package whose copyright file it
# comes from (a pattern of folders in /usr/share/doc), and the first and
# last words of the passage there, which the quote must be whole; None
# where no file of the build machine holds its source.
QUOTES = {
    "musl.txt": ("musl-dev", "Permission is hereby granted",
                 "OTHER DEALINGS IN THE SOFTWARE."),
    "glibc.txt": ("libc6-dev", "The GNU C Library is free software",
                  "(at your option) any later version."),
    "gcc-exception-3.1.txt": ("gcc-[0-9]*-base",
                              "GCC RUNTIME LIBRARY EXCEPTION",
                              "requirements of the license of GCC."),
    "zpl-2.1.txt": ("mingw-w64-x86-64-dev", "Redistribution and use in "
                    "source and binary forms, with or without modification, "
                    "are permitted provided that the following conditions "
                    "are met: 1. Redistributions in source code",
                    "EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE."),
    "lucent.txt": ("mingw-w64-x86-64-dev", "Permission to use, copy, "
                   "modify, and distribute this software and its "
                   "documentation for any purpose and without fee is hereby "
                   "granted, provided that the above copyright notice "
                   "appear in all copies and that both that the copyright "
                   "notice and this permission notice and warranty "
                   "disclaimer appear in supporting documentation, and that "
                   "the name of Lucent", "USE OR PERFORMANCE OF THIS "
                   "SOFTWARE."),
    "keith-marshall.txt": ("mingw-w64-x86-64-dev",
                           "This is free software. You may redistribute",
                           "resulting from the use of this software."),
    "mingw-public-domain.txt": ("mingw-w64-x86-64-dev",
                                "This file has no copyright assigned",
                                "placed in the Public Domain."),
    "musl-crt.txt": ("musl-dev", "In addition, permission is hereby granted",
                     "all of whom have explicitly granted such permission."),
    "bsd-2-clause.txt": ("musl-dev", "Redistribution and use in source and "
                         "binary forms, with or without modification, are "
                         "permitted provided that the following conditions "
                         "are met: 1. Redistributions of source code",
                         "EVEN IF ADVISED OF THE POSSIBILITY OF SUCH "
                         "DAMAGE."),
    # The head of libgcc's soft-fp sources, which Debian's copyright file of
    # GCC does not quote.
    "gcc-exception-2.0.txt": None,
}


class Quotes(unittest.TestCase):
    """Every notice in doc/notices/ is the whole of the passage it quotes,
    word for word, from the Debian copyright file it comes from."""

    def test_each_quote_is_its_whole_passage(self):
        folder = os.path.join(os.environ["SOURCE_DIR"], "doc", "notices")
        self.assertEqual(sorted(os.listdir(folder)), sorted(QUOTES))
        for name, source in sorted(QUOTES.items()):
            if source is None:
                print("%s: its source is in no file of this machine" % name)
                continue
            package, first, last = source
            with self.subTest(name):
                paths = sorted(glob.glob("/usr/share/doc/%s/copyright"
                                         % package))
                self.assertTrue(paths, "no copyright file of " + package)
                text = words(read(paths[-1]).decode())
                start = text.index(words(first))
                end = text.index(words(last), start) + len(words(last))
                self.assertEqual(words(read(os.path.join(folder, name))
                                       .decode()), text[start:end],
                                 "%s is not the passage of %s" % (
                                     name, paths[-1]))


def gzip_unnamed_and_undated(test, data):
    """Compressed as Debian wants it: no file name, no time stamp."""
    test.assertEqual(data[:2], b"\x1f\x8b")
    test.assertEqual(data[3] & 0x08, 0, "a file name in the gzip header")
    test.assertEqual(data[4:8], b"\0\0\0\0", "a time in the gzip header")
    return gzip.decompress(data)


def news():
    """The releases in NEWS.md, newest first: version, date and the text of
    each item, its lines joined."""
    releases = []
    for line in read(os.environ["NEWS"]).decode().splitlines():
        heading = re.fullmatch(r"## (\S+) \((\d+)-(\d+)-(\d+)\)", line)
        if heading:
            version, *date = heading.groups()
            releases.append((version, datetime.date(*map(int, date)), []))
        elif line.startswith("- "):
            releases[-1][2].append(line[2:])
        elif line.startswith("  ") and releases:
            releases[-1][2][-1] += " " + line.strip()
    return releases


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
        cls.platform = platforms()[os.environ["PLATFORM"]]
        cls.debian_arch = os.environ["PLATFORM"]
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
                         read(os.environ["NOTICES"]))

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
        if os.environ.get("LIBC") == "musl":
            self.assertLess(len(self.program.data), 100_000)

    def test_static_built_using_names_what_is_linked(self):
        # The source package, at its exact version, of each Debian package
        # whose files the linker's map shows were taken.
        paths = {os.path.realpath(path) for path, _ in
                 linked_from_outside(os.environ["MAP"])}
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


def objdump(*options):
    """MinGW's objdump, with its options and the file to read last."""
    return output("x86_64-w64-mingw32-objdump", *options)


class WindowsImports(unittest.TestCase):
    def test_imports_only_the_two_system_dlls(self):
        dump = objdump("-p", PROGRAM)
        self.assertIn("file format pei-x86-64", dump)
        dlls = {line.split(":", 1)[1].strip().lower()
                for line in dump.splitlines()
                if line.strip().startswith("DLL Name:")}
        self.assertEqual(dlls, {"kernel32.dll", "msvcrt.dll"})


# Reads a program's version information with pefile: its fixed version
# numbers and its strings, as JSON.
VERSION_INFO = """
import json, sys, pefile
pe = pefile.PE(sys.argv[1])
fixed = pe.VS_FIXEDFILEINFO[0]
strings = {}
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            strings.update({k.decode(): v.decode()
                            for k, v in table.entries.items()})
print(json.dumps({"file": [fixed.FileVersionMS, fixed.FileVersionLS],
                  "product": [fixed.ProductVersionMS,
                              fixed.ProductVersionLS],
                  "strings": strings}))
"""


class WindowsPackage(unittest.TestCase):
    """The .zip: the program, stripped and with its version information, its
    license and a read-me, both with Windows line ends."""

    @classmethod
    def setUpClass(cls):
        path = os.environ["ZIP"]
        cls.top = os.path.basename(path)[:-len(".zip")]
        cls.tmp = tempfile.TemporaryDirectory()
        with zipfile.ZipFile(path) as archive:
            cls.names = sorted(archive.namelist())
            archive.extractall(cls.tmp.name)
        cls.folder = os.path.join(cls.tmp.name, cls.top)
        cls.exe = os.path.join(cls.folder, "pyramid.exe")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_zip_holds_program_license_and_read_me(self):
        self.assertEqual(self.names, [
            self.top + "/" + name
            for name in ["LICENSE.txt", "NOTICES.txt", "README.txt",
                         "pyramid.exe"]])
        notices = read(os.path.join(self.folder, "NOTICES.txt"))
        self.assertEqual(notices, read(os.environ["NOTICES"]))
        license_text = read(os.path.join(self.folder, "LICENSE.txt"))
        self.assertEqual(license_text,
                         read(os.environ["LICENSE"]).replace(b"\n", b"\r\n"))
        result = run(b"3\n", command=COMMAND[:-1] + [self.exe])
        self.assertEqual(result.stdout, PROMPT + figure(3, b"\r\n"))
        self.assertEqual(result.returncode, 0)

    def test_the_read_me(self):
        readme = read(os.path.join(self.folder, "README.txt"))
        self.assertIn(b"\r\n", readme)
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"),
                         "a line end that is not CRLF")
        text = readme.decode("ascii")
        # The folder it unpacks to, PowerShell's way to run a program in
        # the current folder, and how to see the exit status in each shell.
        for needed in [self.top, r".\pyramid", "%ERRORLEVEL%",
                       "$LASTEXITCODE"]:
            self.assertIn(needed, text)

    def test_the_program_is_stripped(self):
        sections = objdump("-h", self.exe)
        self.assertNotIn(".debug", sections)
        symbols = objdump("-t", self.exe)
        self.assertIn("no symbols", symbols)

    def test_version_information(self):
        info = json.loads(output(python_with("pefile"), "-c", VERSION_INFO,
                                 self.exe))
        version = os.environ["VERSION"]
        major, minor, patch = map(int, version.split("."))
        numbers = [major << 16 | minor, patch << 16]
        self.assertEqual(info["file"], numbers)
        self.assertEqual(info["product"], numbers)
        copyright_line = next(
            line for line in read(os.environ["LICENSE"]).decode().splitlines()
            if line.startswith("Copyright"))
        strings = info["strings"]
        self.assertEqual(strings["FileVersion"], version)
        self.assertEqual(strings["ProductVersion"], version)
        self.assertEqual(strings["ProductName"], "pyramid")
        self.assertEqual(strings["OriginalFilename"], "pyramid.exe")
        self.assertEqual(strings["LegalCopyright"], copyright_line)
        self.assertTrue(strings["FileDescription"])


def release_files(version):
    """The files a release writes, from the platforms it ships, each with
    the components linked into the program it holds (None for no
    program)."""
    names = {"pyramid-%s.tar.gz" % version: None, "SHA256SUMS": None,
             "pyramid-%s.spdx.json" % version: None}
    for name, row in platforms().items():
        target = "%s-%s" % (row["system"].lower(), row["processor"])
        links = sorted(row["links"])
        if row["system"] == "Linux":
            for file_name in ["pyramid_%s_%s.deb" % (version, name),
                              "pyramid-%s-1.%s.rpm" % (version, row["rpm"]),
                              "pyramid-%s-%s.tar.gz" % (version, target)]:
                names[file_name] = links
        else:
            names["pyramid-%s-%s.zip" % (version, target)] = links
    return names


def programs():
    """The build trees' own programs, which keep their symbols."""
    return ["build/%s/pyramid%s" % (name, ".exe" if row["system"] ==
                                    "Windows" else "")
            for name, row in platforms().items()]


def member(package, name):
    """The bytes of a file in a package, by its path there."""
    name = name.lstrip("./")
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            return archive.read(name)
    with tarfile.open(fileobj=io.BytesIO(package_tarball(package))) as tar:
        for info in tar.getmembers():
            if info.name.lstrip("./") == name:
                return tar.extractfile(info).read()
    raise AssertionError("%s holds no %s" % (package, name))


# Parses SPDX license expressions with python3-license-expression, and
# prints, as JSON, those it cannot parse and the keys SPDX does not list.
LICENSES = """
import json, sys
from license_expression import get_spdx_licensing
licensing = get_spdx_licensing()
unparsed, unknown = [], set()
for expression in json.load(sys.stdin):
    try:
        parsed = licensing.parse(expression, validate=False, strict=True)
        unknown.update(licensing.unknown_license_keys(parsed))
    except Exception as error:
        unparsed.append("%s: %s" % (expression, error))
print(json.dumps([unparsed, sorted(unknown)]))
"""


# A user with no rights of its own, to build as a builder who is not root.
UNPRIVILEGED = "nobody"


def as_builder(unprivileged):
    """What a child runs first: as root, to become UNPRIVILEGED, if asked."""
    def preexec():
        if unprivileged and os.getuid() == 0:
            entry = pwd.getpwnam(UNPRIVILEGED)
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
    return preexec


class Checkouts:
    """Clones of the source as it stands, uncommitted changes included."""

    def setUp(self):
        source = os.environ["SOURCE_DIR"]
        self.git = ["git", "-C", source]
        if subprocess.run(self.git + ["rev-parse"], capture_output=True,
                          check=False).returncode != 0:
            self.skipTest("not a git checkout: the release is made from one")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        # Another user must reach the clones.
        os.chmod(self.tmp.name, 0o755)
        # Taken once, for every clone the test makes.
        self.archive = self.snapshot()

    def snapshot(self):
        """The source as it stands, uncommitted changes included, as a tar:
        the files git would commit, written to a tree through an index of
        our own."""
        index = dict(os.environ,
                     GIT_INDEX_FILE=os.path.join(self.tmp.name, "index"))
        subprocess.run(self.git + ["add", "--all"], env=index, check=True)
        tree = output(*self.git, "write-tree", env=index).strip()
        return subprocess.run(self.git + ["archive", tree],
                              capture_output=True, check=True).stdout

    def clone(self, path, owner=None):
        """A checkout at path whose one commit holds the snapshot: the same
        commit wherever it is made; owned by owner (a user name), if given
        and this runs as root."""
        os.makedirs(path)
        subprocess.run(["tar", "-x", "-C", path], input=self.archive,
                       check=True)
        subprocess.run(["git", "-C", path, "init", "-q"], check=True)
        self.commit(path)
        if owner and os.getuid() == 0:
            subprocess.run(["chown", "-R", owner, path], check=True)
        return path

    @staticmethod
    def commit(tree):
        """Commits every change in tree, the same commit wherever it is
        made."""
        when = "@1797292800 +0000"
        env = dict(os.environ, GIT_AUTHOR_NAME="test",
                   GIT_AUTHOR_EMAIL="test@example.org", GIT_AUTHOR_DATE=when,
                   GIT_COMMITTER_NAME="test",
                   GIT_COMMITTER_EMAIL="test@example.org",
                   GIT_COMMITTER_DATE=when)
        for command in [["add", "--all"], ["commit", "-q", "-m", "snapshot"]]:
            subprocess.run(["git", "-C", tree] + command, env=env,
                           check=True)

    @staticmethod
    def release(tree, zone="UTC0", umask=0o022, unprivileged=False,
                options=(), after=(), **env_changes):
        """Runs the release command in tree, with nothing set by the caller
        but options (before -P), arguments after the script, and the
        environment's changes."""
        env = {name: value for name, value in os.environ.items()
               if name != "SOURCE_DATE_EPOCH"}
        env.update(TZ=zone)
        if unprivileged and os.getuid() == 0:
            env["HOME"] = "/nonexistent"
        env.update(env_changes)
        make = as_builder(unprivileged)

        def preexec():
            os.umask(umask)
            make()
        return subprocess.run(
            ["cmake", *options, "-P", "cmake/release.cmake", *after],
            cwd=tree, env=env, preexec_fn=preexec, capture_output=True,
            text=True, check=False)


class Release(Checkouts, unittest.TestCase):
    """The release command writes the same folder byte for byte, however it
    is run: under reprotest, with every variation it offers that works
    here; and in two clones of one commit at different paths (one with a
    blank and a letter that is not ASCII, on another file system), at
    different times, in different time zones, locales and under different
    umasks, with a builder's settings for the compiler and the packing
    tools, and (when the tests run as root) by root and by a user who is
    not. The checksums in it hold; it refuses a work tree with changes."""

    def test_reprotest_finds_no_difference(self):
        lacking = sorted({package for command, package in REPROTEST.items()
                          if command in ("reprotest", "diffoscope")
                          and not found(command)})
        if lacking:
            self.skipTest("reprotest needs apt-get install "
                          + " ".join(lacking))
        # Each variation reprotest offers, but for the other user's build,
        # which reprotest makes through "sudo -h", which Debian 12's sudo
        # refuses: the other test builds as another user.
        left_out = {"user_group": "reprotest's sudo -h is refused"}
        if not found("disorderfs") or not os.path.exists("/dev/fuse"):
            left_out["fileordering"] = "needs disorderfs and FUSE " \
                "(apt-get install disorderfs)"
        if not found("faketime"):
            left_out["time"] = "needs apt-get install faketime"
        if not found("locale:et_EE.UTF-8"):
            left_out["locales"] = "needs apt-get install locales-all"
        for variation, why in sorted(left_out.items()):
            print("reprotest: without the %s variation: %s"
                  % (variation, why))
        tree = self.clone(os.path.join(self.tmp.name, "reprotest",
                                       "pyramid"))
        env = {name: value for name, value in os.environ.items()
               if name != "SOURCE_DATE_EPOCH"}
        env["TMPDIR"] = self.tmp.name
        vary = ",".join(["+all"] + ["-" + name for name in left_out])
        result = subprocess.run(
            ["reprotest", "--verbosity=1", "--min-cpus=99999",
             "--vary=" + vary,
             "cmake -P cmake/release.cmake", "build/dist/*"],
            cwd=tree, env=env, capture_output=True, text=True, check=False)
        said = result.stdout + result.stderr
        # On a difference, reprotest prints diffoscope's report.
        self.assertEqual(result.returncode, 0, said[-20000:])
        self.assertIn("Reproduction successful", said)
        # What it varied, and its verdict.
        print("\n".join(line for line in said.splitlines()
                        if line.startswith("INFO:reprotest")
                        and ("variation:" in line or "build \"" in line)
                        or "Reproduction" in line))

    def test_two_releases_are_the_same(self):
        version = os.environ["VERSION"]
        digests = []
        trees = []
        # The first in a folder whose path has a #, which CMake's Makefiles
        # escape. The second as a builder who sets flags for the compiler
        # and the packing tools, and rpm macros of their own, on a tmpfs (if
        # root may mount one), in a folder whose path has a blank, what
        # shells, rpm and ld take for their own, and a letter that is not
        # ASCII, under the C locale.
        second = os.path.join(self.tmp.name, "second")
        os.makedirs(second)
        if os.getuid() == 0 and subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs",
                 second], check=False).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", "-l", second],
                            check=False)
        else:
            print("the second release is on the same file system: only "
                  "root may mount a tmpfs")
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".rpmmacros"), "w") as macros:
            macros.write("%_binary_payload w19.zstdio\n")
        if os.getuid() == 0:
            subprocess.run(["chown", "-R", UNPRIVILEGED, home], check=True)
        builder = {"CXXFLAGS": "-fno-omit-frame-pointer -march=native",
                   "LDFLAGS": "-Wl,--build-id=none", "CPPFLAGS": "-DNDEBUG",
                   "GZIP": "--rsyncable", "TAR_OPTIONS": "--format=posix",
                   "HOME": home}
        for copy, zone, umask, unprivileged, settings in [
                ("one#", "UTC0", 0o022, False, {"LC_ALL": "C.UTF-8"}),
                ("second/a b'&$%[1]()/\u00fc", "XXX-13", 0o077, True,
                 dict(builder, LC_ALL="C"))]:
            # Some seconds apart, as time stamps count in seconds.
            time.sleep(2 * len(digests))
            tree = self.clone(os.path.join(self.tmp.name, copy, "pyramid"),
                              UNPRIVILEGED if unprivileged else None)
            made = self.release(tree, zone, umask, unprivileged, **settings)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            self.assertNotIn("CMake Warning", made.stdout + made.stderr)
            dist = os.path.join(tree, "build", "dist")
            self.assertEqual(sorted(os.listdir(dist)),
                             sorted(release_files(version)))
            paths = [os.path.join("build", "dist", name)
                     for name in os.listdir(dist)] + programs()
            digests.append({
                path: hashlib.sha256(read(os.path.join(tree, path)))
                .hexdigest() for path in paths})
            trees.append(tree)
        for path in sorted(digests[0]):
            print("%s  %s  %s" % (digests[0][path], digests[1].get(path),
                                  path))
        self.assertEqual(digests[0], digests[1])

        tree = trees[0]
        dist = os.path.join(tree, "build", "dist")
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist,
                               capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(len(check.stdout.splitlines()),
                         len(release_files(version)) - 1)
        self.check_bill_of_materials(dist, version)

        # The source archive is the committed tree, in one folder.
        top = "pyramid-%s/" % version
        with tarfile.open(os.path.join(dist, "pyramid-%s.tar.gz"
                                       % version)) as tar:
            files = {member.name for member in tar.getmembers()
                     if not member.isdir()}
        committed = output("git", "-C", tree, "ls-files").splitlines()
        self.assertEqual(files, {top + path for path in committed})
        unpacked = os.path.join(self.tmp.name, "unpacked")
        os.makedirs(unpacked)
        with tarfile.open(os.path.join(dist, "pyramid-%s.tar.gz"
                                       % version)) as tar:
            tar.extractall(unpacked)
        reuse_lint(self, os.path.join(unpacked, top))

        # A change not committed: the release would describe no commit.
        with open(os.path.join(tree, "README.md"), "a") as readme:
            readme.write("\nuncommitted\n")
        refused = self.release(tree)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("uncommitted", refused.stdout + refused.stderr)

    def check_bill_of_materials(self, dist, version):
        """The SPDX document describes pyramid, as the NTIA's minimum
        elements of a bill of materials ask (supplier, name, version, a
        unique identifier, what it holds and links, the document's author
        and time), by SPDX 2.3's rules: a package for pyramid, which holds
        every other file of the release and the program in each package,
        with checksums that hold; each program statically linking the
        Debian packages whose code it holds, one each, at the versions this
        machine's packages have; every reference resolves, every license
        parses, and the namespace is a digest of the rest."""
        name = "pyramid-%s.spdx.json" % version
        with open(os.path.join(dist, name)) as f:
            doc = json.load(f)
        self.assertEqual(doc["spdxVersion"], "SPDX-2.3")
        self.assertEqual(doc["dataLicense"], "CC0-1.0")
        self.assertEqual(doc["SPDXID"], "SPDXRef-DOCUMENT")
        # The author of the data and the time.
        creators = doc["creationInfo"]["creators"]
        self.assertTrue(any(creator.startswith(("Person: ",
                                                "Organization: "))
                            for creator in creators), creators)
        self.assertTrue(any(creator.startswith("Tool: ")
                            for creator in creators), creators)
        self.assertEqual(doc["creationInfo"]["created"],
                         news()[0][1].isoformat() + "T00:00:00Z")
        # A namespace of its own for every content.
        rest = {key: value for key, value in doc.items()
                if key != "documentNamespace"}
        digest = hashlib.sha256(json.dumps(
            rest, sort_keys=True, separators=(",", ":"),
            ensure_ascii=False).encode()).hexdigest()
        self.assertRegex(doc["documentNamespace"],
                         r"^https://[^#]+-%s$" % digest)
        elements = {element["SPDXID"]: element
                    for element in doc["files"] + doc["packages"]}
        self.assertEqual(len(elements),
                         len(doc["files"]) + len(doc["packages"]))
        for element_id in elements:
            self.assertRegex(element_id, r"^SPDXRef-[A-Za-z0-9.-]+$")
        related = {}
        for relation in doc["relationships"]:
            for key in ["spdxElementId", "relatedSpdxElement"]:
                self.assertIn(relation[key],
                              set(elements) | {"SPDXRef-DOCUMENT"})
            related.setdefault(relation["relationshipType"], []).append(
                (relation["spdxElementId"], relation["relatedSpdxElement"]))

        # pyramid itself: what the document describes.
        described = [target for origin, target in related["DESCRIBES"]
                     if origin == "SPDXRef-DOCUMENT"]
        self.assertEqual(len(described), 1)
        pyramid = elements[described[0]]
        maintainer = output("dpkg-deb", "-f", glob.glob(os.path.join(
            dist, "*.deb"))[0], "Maintainer").strip()
        name_part, address = re.fullmatch(r"(.+) <(.+)>", maintainer).groups()
        copyright_line = next(
            line for line in read(os.environ["LICENSE"]).decode()
            .splitlines() if line.startswith("Copyright"))
        archive = read(os.path.join(dist, "pyramid-%s.tar.gz" % version))
        self.assertEqual(
            {key: pyramid.get(key) for key in [
                "name", "versionInfo", "supplier", "originator",
                "licenseDeclared", "licenseConcluded", "copyrightText"]},
            {"name": "pyramid", "versionInfo": version,
             "supplier": "Person: %s (%s)" % (name_part, address),
             "originator": "Person: %s (%s)" % (name_part, address),
             "licenseDeclared": "MIT", "licenseConcluded": "MIT",
             "copyrightText": copyright_line})
        self.assertIn({"algorithm": "SHA256",
                       "checksumValue": hashlib.sha256(archive).hexdigest()},
                      pyramid["checksums"])

        def holds(element, data):
            sums = {checksum["algorithm"]: checksum["checksumValue"]
                    for checksum in element["checksums"]}
            self.assertEqual(sums, {
                "SHA1": hashlib.sha1(data).hexdigest(),
                "SHA256": hashlib.sha256(data).hexdigest()},
                element["fileName"])

        # A package whose files were not analysed holds no files.
        for package in doc["packages"]:
            if not package.get("filesAnalyzed", True):
                self.assertNotIn("hasFiles", package)
                self.assertEqual(
                    [target for origin, target in related.get("CONTAINS", [])
                     if origin == package["SPDXID"]]
                    + [origin for origin, target in related.get(
                        "CONTAINED_BY", []) if target == package["SPDXID"]],
                    [], "%s was not analysed" % package["SPDXID"])

        # Every other file of the release, and the program in each package.
        held = {origin for origin, target in related["GENERATED_FROM"]
                if target == pyramid["SPDXID"]}
        files = release_files(version)
        artifacts = {}
        for element_id in held:
            element = elements[element_id]
            if element["fileName"].count("/") == 1:
                holds(element, read(os.path.join(dist,
                                                 element["fileName"])))
                artifacts[element["fileName"][2:]] = element_id
        self.assertEqual(sorted(artifacts),
                         sorted(set(files) - {"SHA256SUMS", name}))
        debian = {}
        for program, package in related["STATIC_LINK"]:
            debian.setdefault(program, set()).update(
                elements[package]["comment"].split(" of ")[0]
                .split(" ", 1)[1].split(", "))
        for file_name, file_id in artifacts.items():
            programs = [program for container, program in related["CONTAINS"]
                        if container == file_id]
            links = files[file_name]
            with self.subTest(file_name):
                self.assertEqual(len(programs), 1 if links else 0)
                for program in programs:
                    self.assertIn(program, held)
                    element = elements[program]
                    holds(element, member(os.path.join(dist, file_name),
                                          element["fileName"]))
                    self.assertEqual(sorted(debian[program]), links)
                    if file_name.endswith((".deb", ".zip")):
                        self.check_notices_agree(
                            [elements[package] for origin, package
                             in related["STATIC_LINK"] if origin == program],
                            member(os.path.join(dist, file_name),
                                   "usr/share/doc/pyramid/copyright"
                                   if file_name.endswith(".deb") else
                                   file_name[:-len(".zip")] + "/NOTICES.txt"),
                            links)

        # Each Debian package once, as this machine has it.
        with open("/etc/os-release") as f:
            release = dict(line.strip().split("=", 1) for line in f
                           if "=" in line)
        distro = "%s-%s" % (release["ID"], release["VERSION_ID"].strip('"'))
        locators = []
        for package in doc["packages"]:
            with self.subTest(package["SPDXID"]):
                for key in ["name", "versionInfo", "supplier",
                            "downloadLocation", "licenseConcluded",
                            "licenseDeclared", "copyrightText"]:
                    self.assertTrue(package.get(key), key)
                self.assertNotEqual(package["supplier"], "NOASSERTION")
                self.assertNotEqual(package["copyrightText"], "NOASSERTION")
                self.assertFalse(package.get("filesAnalyzed", True)
                                 and "hasFiles" not in package)
                purls = [ref["referenceLocator"]
                         for ref in package["externalRefs"]
                         if ref["referenceType"] == "purl"]
                self.assertEqual(len(purls), 1)
                locators += purls
                if package is pyramid:
                    continue
                arch = parse_qs(urlsplit(purls[0]).query)["arch"][0]
                installed = output(
                    "dpkg-query", "-W", "-f=${Version}",
                    package["name"] + ("" if arch == "all" else ":" + arch))
                self.assertEqual(package["versionInfo"], installed)
                self.assertEqual(purls[0], "pkg:deb/debian/%s@%s?arch=%s"
                                 "&distro=%s" % (package["name"],
                                                 quote(installed, safe=""),
                                                 arch, distro))
        self.assertEqual(len(locators), len(set(locators)),
                         "two packages with one package URL")
        expressions = sorted({package[key] for package in doc["packages"]
                              for key in ["licenseConcluded",
                                          "licenseDeclared"]}
                             - {"NOASSERTION"})
        unparsed, unknown = json.loads(subprocess.run(
            [python_with("license_expression"), "-c", LICENSES],
            input=json.dumps(expressions), capture_output=True, text=True,
            check=True).stdout)
        self.assertEqual(unparsed, [])
        infos = doc.get("hasExtractedLicensingInfos", [])
        self.assertEqual(unknown, sorted(info["licenseId"]
                                         for info in infos))
        texts = [info["extractedText"] for info in infos]
        self.assertEqual(len(texts), len(set(texts)),
                         "two licenses with one text")
        self.assertTrue(all(key.startswith("LicenseRef-") for key in unknown))

    def check_notices_agree(self, packages, notices, links):
        """The holders and licenses that the bill of materials gives the
        Debian packages a program links are those that the program's
        notices name (Debian's format, or the .zip's NOTICES.txt)."""
        holders = {line[len("Copyright "):] for package in packages
                   for line in package["copyrightText"].splitlines()}
        licenses = {"MIT"} | {term for package in packages for term in
                              package["licenseConcluded"].split(" AND ")}
        with open(os.environ["COMPONENTS"]) as f:
            components = json.load(f)["components"]
        text = notices.decode()
        if not text.startswith("Format: "):
            # NOTICES.txt: the holders on Copyright lines of their own (not
            # those of the quoted texts), each component's licenses in
            # SPDX's words in the list at its top.
            quoted = {line for name in os.listdir(os.path.join(
                os.environ["SOURCE_DIR"], "doc", "notices"))
                for line in read(os.path.join(
                    os.environ["SOURCE_DIR"], "doc", "notices", name))
                .decode().splitlines()}
            lines = [line for line in text.splitlines()
                     if line.startswith("Copyright ") and line not in quoted]
            for holder in holders:
                self.assertTrue(any(holder in line for line in lines),
                                holder)
            for line in lines:
                rest = line[len("Copyright "):]
                for holder in sorted(holders, key=len, reverse=True):
                    rest = rest.replace(holder, "")
                self.assertEqual(rest.replace(",", "").strip(), "", line)
            listed = {term for line in text.split("\r\n\r\n")[1]
                      .splitlines() for term in
                      line.rsplit(": ", 1)[1].split(" AND ")}
            self.assertEqual(licenses, {"MIT"} | listed)
            return
        with tempfile.NamedTemporaryFile() as f:
            f.write(notices)
            f.flush()
            parsed = json.loads(output(python_with("debian"), "-c",
                                       COPYRIGHT, f.name))
        own = {holder for patterns, _, each, _ in parsed["paragraphs"]
               if patterns == ["*"] for holder in each}
        spdx = {"Expat": "MIT"}
        for name in links:
            for part in components[name]["parts"]:
                spdx.setdefault(part["debian"], part["spdx"])
        self.assertEqual(holders, {line.strip() for line in
                                   parsed["copyright"].splitlines()} - own)
        self.assertEqual(licenses, {spdx[name] for name in
                                    parsed["license"].split(" and ")})


class Project(unittest.TestCase):
    """A release's facts agree wherever they are written."""

    def test_news_names_the_version(self):
        version = os.environ["VERSION"]
        newest = news()[0][0]
        self.assertEqual(newest, version,
                         "NEWS.md's newest release is %s, project() in "
                         "CMakeLists.txt says %s: each release needs both"
                         % (newest, version))

    def test_the_read_me_names_this_version(self):
        version = os.environ["VERSION"]
        stale = [(number, line) for number, line in enumerate(
            read(os.environ["README"]).decode().splitlines(), 1)
            for named in re.findall(r"pyramid[-_](\d+\.\d+\.\d+)", line)
            if named != version]
        self.assertEqual(stale, [], "README.md names another version than "
                         "%s on these lines" % version)

    def test_the_read_me_gives_each_platform(self):
        # Its table of platforms: a row for each of cmake/platforms.json, in
        # its order, with the machines it runs on and its files.
        text = read(os.environ["README"]).decode()
        section = text.split("\n## Platforms\n", 1)[1].split("\n## ")[0]
        table = [line for line in section.splitlines()
                 if line.startswith("|")]
        cells = [[cell.strip() for cell in line.strip("|").split(" | ")]
                 for line in table[2:]]
        self.assertEqual([(name.strip("`"), machines)
                          for name, machines, _ in cells],
                         [(name, row["machines"])
                          for name, row in platforms().items()])
        version = os.environ["VERSION"]
        files = {name for _, _, named in cells
                 for name in re.findall(r"`([^`]+)`", named)}
        self.assertEqual(files, {name for name, links
                                 in release_files(version).items() if links})

    def test_every_file_says_its_copyright_and_license(self):
        reuse_lint(self, os.environ["SOURCE_DIR"])


def reuse_lint(test, folder):
    """REUSE's linter finds every file's copyright and license."""
    lint = subprocess.run(["reuse", "--root", folder, "lint"],
                          capture_output=True, text=True, check=False)
    test.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)


# Reads a Debian changelog with python3-debian, strictly: the lines of its
# newest entry's changes, but for empty ones, as JSON.
CHANGELOG = """
import json, sys
from debian.changelog import Changelog
log = Changelog(sys.stdin.read(), strict=True)
print(json.dumps([line for line in log[0].changes() if line.strip()]))
"""


def one_line_refusal(test, result, wanted):
    """A refusal: a failure whose message says what is wanted on one line."""
    said = result.stdout + result.stderr
    test.assertNotEqual(result.returncode, 0, said)
    lines = [line for line in said.splitlines() if wanted in line]
    test.assertEqual(len(lines), 1, said)


# The platform that the builders' tests build: the table's first.
FIRST = next(iter(platforms()))


class Builders(Checkouts, unittest.TestCase):
    """What a builder may set or have differently gives the same bytes or
    one clear line before anything is built."""

    def setUp(self):
        super().setUp()
        self.tree = self.clone(os.path.join(self.tmp.name, "pyramid"))

    def configure(self, *options, **env_changes):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        env.update(env_changes)
        build = os.path.join(self.tmp.name, "build")
        shutil.rmtree(build, ignore_errors=True)
        return subprocess.run(
            ["cmake", "--preset", FIRST, "-B", build, *options],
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

    def test_a_checkout_of_another_user(self):
        if os.getuid() != 0:
            self.skipTest("only root can give a checkout to another user")
        subprocess.run(["chown", "-R", UNPRIVILEGED, self.tree], check=True)
        result = self.release(self.tree, HOME=self.tmp.name)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("safe.directory", result.stderr)
        self.assertNotIn("not itself a git checkout", result.stderr)

    def test_a_failed_release_leaves_none(self):
        # An rpmbuild that fails, after the first platform was built.
        fake = os.path.join(self.tmp.name, "fake")
        os.makedirs(fake)
        with open(os.path.join(fake, "rpmbuild"), "w") as script:
            script.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(fake, "rpmbuild"), 0o755)
        # The temporary folder a release is given: one of the test's own.
        scratch = os.path.join(self.tmp.name, "scratch")
        os.makedirs(scratch)
        # The last release, which must stay as it was.
        dist = os.path.join(self.tree, "build", "dist")
        os.makedirs(dist)
        with open(os.path.join(dist, "pyramid_0.9.0_amd64.deb"), "w") as f:
            f.write("the last release\n")
        subprocess.run("sha256sum * > SHA256SUMS", shell=True, cwd=dist,
                       check=True)
        before = {name: read(os.path.join(dist, name))
                  for name in os.listdir(dist)}
        result = self.release(self.tree, TMPDIR=scratch,
                              PATH=fake + os.pathsep + os.environ["PATH"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("release: failed", result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tree, "build"))),
                         sorted([FIRST, "dist"]))
        self.assertEqual({name: read(os.path.join(dist, name))
                          for name in os.listdir(dist)}, before)
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist,
                               capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(os.listdir(scratch), [])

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
        one_line_refusal(self, result, "apt-get install " + package)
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
                heading + "\n\n- End\n  %endif"]:
            with self.subTest(case):
                with open(path, "w") as f:
                    f.write(original.replace(heading, case, 1))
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


class Signing(Checkouts, unittest.TestCase):
    """A release signed with a throw-away OpenPGP key and code-signing
    certificate, as real clients see it, each in a private root: gpgv, rpm,
    apt, dnf and osslsigncode accept what was signed and refuse what was
    changed after; a 1.0.1 made from a scratch clone updates what was
    installed; and the packages that carry no signature of their own are
    the bytes of an unsigned release of the same commit."""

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
                   refused=None):
        tree = self.clone(os.path.join(self.tmp.name, name, "pyramid"))
        if version:
            # A newer release, on the same day.
            path = os.path.join(tree, "NEWS.md")
            text = read(path).decode()
            at = text.index("\n## ") + 1
            with open(path, "w") as f:
                f.write(text[:at] + "## %s (%s)\n\n- An update.\n\n"
                        % (version, news()[0][1].isoformat()) + text[at:])
            path = os.path.join(tree, "CMakeLists.txt")
            text = read(path).decode()
            with open(path, "w") as f:
                f.write(text.replace("VERSION " + os.environ["VERSION"],
                                     "VERSION " + version, 1))
            self.commit(tree)
        if signed and not hasattr(self, "tsa"):
            self.tsa = time_stamping_server(self.tmp.name)
            self.addCleanup(self.tsa.shutdown)
        options = ["-DPYRAMID_SIGNING_KEY=" + self.fingerprint,
                   "-DPYRAMID_WINDOWS_CERT=" + self.cert,
                   "-DPYRAMID_WINDOWS_KEY=" + self.key,
                   "-DPYRAMID_WINDOWS_TIMESTAMP=http://127.0.0.1:%d"
                   % self.tsa.server_address[1]] if signed else []
        if published:
            options.append("-DPYRAMID_PUBLISHED=" + published)
        made = subprocess.run(["cmake", *options, "-P",
                               "cmake/release.cmake"], cwd=tree,
                              env=self.env, capture_output=True, text=True,
                              check=False)
        if refused:
            # Refused before anything was built.
            one_line_refusal(self, made, refused)
            self.assertFalse(os.path.exists(os.path.join(tree, "build")))
            return None
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        return os.path.join(tree, "build", "dist")

    def apt(self, root, *arguments, repository=None):
        """apt-get with a configuration, lists and status of root's."""
        if repository:
            for folder in ["etc/apt/apt.conf.d", "etc/apt/preferences.d",
                           "etc/apt/sources.list.d",
                           "var/lib/apt/lists/partial",
                           "var/cache/apt/archives/partial",
                           "var/lib/dpkg", "download"]:
                os.makedirs(os.path.join(root, folder), exist_ok=True)
            with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
                f.write("deb [signed-by=%s] file:%s stable main\n" % (
                    os.path.join(repository, "..",
                                 "pyramid-archive-keyring.gpg"),
                    repository))
            for empty in ["var/lib/dpkg/status", "apt.conf"]:
                if not os.path.exists(os.path.join(root, empty)):
                    open(os.path.join(root, empty), "w").close()
            if os.getuid() == 0:
                subprocess.run(["chown", "-R", "_apt",
                                os.path.join(root, "download")], check=False)
        return subprocess.run(
            ["apt-get", "-o", "Dir=" + root, "-o",
             "Dir::State::status=" + os.path.join(root,
                                                  "var/lib/dpkg/status"),
             "-o", "APT::Architecture=" + HOST, *[
                 option for name in LINUX for option in
                 ["-o", "APT::Architectures::=" + name]],
             "-o", "Debug::NoLocking=1",
             # As users' systems do (this machine's apt.conf says false).
             "-o", "Acquire::Check-Date=true",
             *arguments], cwd=os.path.join(root, "download"),
            env=dict(os.environ,
                     APT_CONFIG=os.path.join(root, "apt.conf")),
            capture_output=True, text=True, check=False)

    def dnf(self, root, repository, *arguments):
        """dnf into an install root of its own, from one repository."""
        repos = os.path.join(root + ".repos")
        os.makedirs(repos, exist_ok=True)
        with open(os.path.join(repos, "pyramid.repo"), "w") as f:
            f.write("[pyramid]\nname=pyramid\nbaseurl=file://%s\n"
                    "gpgcheck=1\nrepo_gpgcheck=1\ngpgkey=file://%s\n"
                    "metadata_expire=6h\n" % (
                        repository, os.path.join(
                            repository, "..", "pyramid-archive-keyring.asc")))
        os.makedirs(root, exist_ok=True)
        return subprocess.run(
            ["dnf", "-y", "--installroot=" + root, "--releasever=1",
             "--forcearch=x86_64", "--setopt=reposdir=" + repos,
             "--setopt=cachedir=" + root + ".cache", *arguments],
            capture_output=True, text=True, check=False)

    def gpg_home(self, name, usage="sign", passphrase="", faked=None,
                 revoked=False):
        """A GnuPG home of its own, with one key made as given; its path and
        the key's fingerprint. The agent is stopped after, as a publisher's
        would be that has not been asked for the passphrase yet."""
        home = os.path.join(self.tmp.name, "gnupg-" + name)
        os.makedirs(home, mode=0o700)
        env = dict(os.environ, GNUPGHOME=home)
        subprocess.run(["gpg", "--batch", "--quiet", "--passphrase",
                        passphrase, "--pinentry-mode", "loopback",
                        *(["--faked-system-time", faked] if faked else []),
                        "--quick-gen-key", name + " <%s@example.org>" % name,
                        "rsa2048", usage, "1d" if faked else "never"],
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
             "is inside the project's folder")]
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
                    check=False, stdin=subprocess.DEVNULL)
                one_line_refusal(self, result, wanted)
                print("%s: %.1f s: %s" % (case, time.monotonic() - started,
                                          [line for line in result.stderr
                                           .splitlines() if wanted in line]
                                          [0].strip()))
                self.assertFalse(os.path.exists(os.path.join(tree,
                                                             "build")))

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
        # Nothing of the release's group is left running.
        self.assertEqual(subprocess.run(["pgrep", "-g", str(process.pid)],
                                        capture_output=True,
                                        check=False).returncode, 1)

    def test_clients_trust_install_and_update(self):
        dist = self.release_in("signed")
        unsigned = self.release_in("unsigned", signed=False)
        version = os.environ["VERSION"]

        with self.subTest("reproducible"):
            for name in release_files(version):
                if name.endswith((".deb", ".tar.gz")):
                    self.assertEqual(read(os.path.join(dist, name)),
                                     read(os.path.join(unsigned, name)),
                                     name)
                elif name.endswith(".rpm"):
                    digests = [output("rpm", "-qp", "--qf",
                                      "%{SHA256HEADER} %{PAYLOADDIGEST}",
                                      os.path.join(folder, name))
                               for folder in [dist, unsigned]]
                    self.assertEqual(digests[0], digests[1], name)
                elif name.endswith(".zip"):
                    top = name[:-len(".zip")]
                    signed = os.path.join(self.tmp.name, "signed.exe")
                    with open(signed, "wb") as f:
                        f.write(member(os.path.join(dist, name),
                                       top + "/pyramid.exe"))
                    stripped = signed + ".stripped"
                    output("osslsigncode", "remove-signature", "-in",
                           signed, "-out", stripped)
                    self.assertEqual(read(stripped), member(
                        os.path.join(unsigned, name), top + "/pyramid.exe"))

        with self.subTest("bill of materials"):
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

        with self.subTest("gpgv"):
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

        with self.subTest("rpm"):
            database = os.path.join(self.tmp.name, "rpmdb")
            output("rpm", "--dbpath", database, "--import",
                   os.path.join(dist, "pyramid-archive-keyring.asc"))
            for name in sorted(os.listdir(dist)):
                if name.endswith(".rpm"):
                    self.assertIn("digests signatures OK", output(
                        "rpm", "--dbpath", database, "-K",
                        os.path.join(dist, name)))

        with self.subTest("apt"):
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

        # dnf installs, even into a root of its own, as root only.
        dnf = os.getuid() == 0
        if not dnf:
            print("dnf: left out, as it installs only as root")
        else:
            with self.subTest("dnf"):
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

        with self.subTest("osslsigncode"):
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

        with self.subTest("upgrade"):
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
            dist2 = self.release_in("newer", version=newer, published=dist)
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
            listed = subprocess.run(
                ["apt-cache", "-o", "Dir=" + root, "-o",
                 "Dir::State::status=" + os.path.join(
                     root, "var/lib/dpkg/status"), "madison", "pyramid"],
                capture_output=True, text=True, check=False).stdout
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
            listed = subprocess.run(
                ["apt-cache", "-o", "Dir=" + back, "-o",
                 "Dir::State::status=" + os.path.join(
                     back, "var/lib/dpkg/status"), "madison", "pyramid"],
                capture_output=True, text=True, check=False).stdout
            self.assertIn(" %s | " % newer, listed)
            if not dnf:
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

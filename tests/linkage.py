#!/usr/bin/env python3
"""What the linker put into each program, and what its packages say of it:
the Linux program is a static PIE, hardened, with the C library it says
(Linkage); the notices name every component, holder and license of what the
linker's map shows was linked in (Notices); every quote in doc/notices/ is
its whole passage of the Debian copyright file it comes from (Quotes).

Groups: Linkage, Notices, Quotes (see common.py for the settings they
share). They also take:

  RECORD      the build's record: the C library linked into the program
              (Linkage), its map, the components linked in, its platform,
              its notices and what the build found was linked (Notices)
  COMPONENTS  cmake/components.json
  SOURCE_DIR  the project
"""

import fnmatch
import glob
import json
import os
import re
import unittest

from common import (component_of, COPYRIGHT, linked_from_outside, main, output,
                    owners, PROGRAM, python_with, read, readelf, record,
                    source_files, speak_c, words)

speak_c()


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
        if record()["libc"] == "glibc":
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
        cls.links = sorted(record()["links"])

    def test_what_the_linker_took_is_named(self):
        taken = linked_from_outside(record()["map"])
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

    def test_the_record_holds_what_was_linked(self):
        # What the build recorded of the link, which packing and the bill of
        # materials read, held to the map and dpkg by the tests' own route:
        # every object taken from outside, and its Debian package.
        taken = linked_from_outside(record()["map"])
        owner = owners({path for path, _ in taken})
        self.assertEqual(
            sorted({(each["file"], each["member"],
                     each["package"].split(":")[0])
                    for each in record()["linked"]["objects"]}, key=str),
            sorted({(os.path.realpath(path), member, owner[path])
                    for path, member in taken}, key=str))

    def test_every_holder_and_license_of_what_is_linked_is_named(self):
        # For each object of a package whose copyright file is machine-
        # readable: each of its paragraphs, whatever its license, of which a
        # pattern could match the object's source (a file named as the
        # object, in a folder its sources are built from, in no folder of
        # another architecture) gives its holders and its license's text to
        # the notices.
        notices = read(record()["notices"]).decode()
        platform = record()["platform"]
        taken = linked_from_outside(record()["map"])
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
                      if key != platform for folder in folders}
            for patterns, license, holders, text in files[name][
                    "paragraphs"]:
                if not any(
                        (pattern == "*" or re.match(component["sources"],
                                                    pattern))
                        and not others & set(pattern.split("/")[:-1])
                        and any(fnmatch.fnmatchcase(
                            source + ending, pattern.split("/")[-1])
                            for ending in [".c", ".s", ".S", ".def",
                                           ".def.in"])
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
                         "licenses are not in %s" % record()["notices"])

    def quote(self, part):
        return read(os.path.join(os.environ["SOURCE_DIR"],
                                 part["text"])).decode()

    def test_the_notices_give_each_component(self):
        # Every part of a component whose holders are given, and the parts
        # of the others that the notices name (the test above holds them to
        # what was linked in): each with its holders and its text.
        notices = read(record()["notices"]).decode()
        windows = os.environ.get("PYRAMID_WINDOWS") == "1"
        if windows:
            named = notices.split("\r\n\r\n")[1]
        else:
            named = json.loads(output(
                python_with("debian"), "-c", COPYRIGHT,
                record()["notices"]))["license"].split(" and ")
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
                                   record()["notices"], "strict"))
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
    # (Debian 13's file quotes the Library GPL's version of it first.)
    "glibc.txt": ("libc6-dev", "The GNU C Library is free software; you "
                  "can redistribute it and/or modify it under the terms of "
                  "the GNU Lesser General Public License",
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
                if not paths:
                    self.skipTest("%s is not installed: %s, quoted from its "
                                  "copyright file, is left unchecked"
                                  % (package, name))
                text = words(read(paths[-1]).decode())
                start = text.index(words(first))
                end = text.index(words(last), start) + len(words(last))
                self.assertEqual(words(read(os.path.join(folder, name))
                                       .decode()), text[start:end],
                                 "%s is not the passage of %s" % (
                                     name, paths[-1]))


if __name__ == "__main__":
    main()

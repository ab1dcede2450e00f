#!/usr/bin/env python3
"""The Windows program and its .zip: it imports only the two system DLLs
every Windows has (WindowsImports); the .zip holds the program, stripped
and with its version information, its license, notices and a read-me, with
Windows line ends (WindowsPackage).

Groups: WindowsImports, WindowsPackage (see common.py for the settings they
share). They also take:

  RECORD    the build's record: its platform, notices and files
  PACKAGES  the folder CPack made the .zip in
  LICENSE   the project's license
  VERSION   the version that project() gives
"""

import json
import os
import tempfile
import unittest
import zipfile

from common import (check_shipped, COMMAND, figure, main, output,
                    platform_files, PROGRAM, PROMPT, python_with, read,
                    record, run, speak_c)

speak_c()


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
        # Named as the tests name it: a .zip of another name fails the
        # check of what was made and shipped.
        path = os.path.join(os.environ["PACKAGES"], platform_files(
            os.environ["VERSION"], record()["platform"])[0])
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

    def test_what_was_made_is_shipped_and_tested(self):
        check_shipped(self)

    def test_the_zip_holds_program_license_and_read_me(self):
        self.assertEqual(self.names, [
            self.top + "/" + name
            for name in ["LICENSE.txt", "NOTICES.txt", "README.txt",
                         "pyramid.exe"]])
        notices = read(os.path.join(self.folder, "NOTICES.txt"))
        self.assertEqual(notices, read(record()["notices"]))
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


if __name__ == "__main__":
    main()

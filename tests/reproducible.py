#!/usr/bin/env python3
"""The release command and its folder: the same bytes however and by whom
it is made (under reprotest, and twice itself), its checksums, its source
archive and its bill of materials, held to the files and to the notices.

Group: Release (see common.py for the settings it shares). It also takes
SOURCE_DIR, the project's git checkout, and VERSION, LICENSE, NEWS and
COMPONENTS.
"""

import glob
import hashlib
import json
import os
import re
import subprocess
import tarfile
import tempfile
import time
import unittest
from urllib.parse import parse_qs, quote, urlsplit

from common import (Checkouts, COPYRIGHT, found, main, member, news, output,
                    platforms, python_with, read, release_files, REPROTEST,
                    reuse_lint, speak_c, UNPRIVILEGED)

speak_c()


def programs():
    """The build trees' own programs, which keep their symbols."""
    return ["build/%s/pyramid%s" % (name, ".exe" if row["system"] ==
                                    "Windows" else "")
            for name, row in platforms().items()]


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
        if not found("disorderfs"):
            left_out["fileordering"] = "needs disorderfs and FUSE " \
                "(apt-get install disorderfs)"
        elif not os.access("/dev/fuse", os.R_OK | os.W_OK):
            left_out["fileordering"] = "disorderfs needs FUSE, and this " \
                "user may not open /dev/fuse"
        # Its host and domain names come from a user namespace of their own,
        # which a chroot (a container's, a distribution's build root) may
        # not make.
        unshared = subprocess.run(["unshare", "-r", "--uts", "true"],
                                  capture_output=True, text=True,
                                  check=False)
        if unshared.returncode:
            left_out["domain_host"] = "needs a user namespace, and here " \
                "unshare -r --uts says: %s" % " ".join(
                    unshared.stderr.split())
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
            paths = [os.path.relpath(os.path.join(top, name), tree)
                     for top, _, names in os.walk(dist)
                     for name in names] + programs()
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
        # Every file but SHA256SUMS itself; the manifests' folders aside.
        self.assertEqual(len(check.stdout.splitlines()),
                         len(release_files(version)) - 3)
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
        # (The build-information file describes the build, the bill of
        # materials what it made.)
        self.assertEqual(sorted(artifacts), sorted(set(files) - {
            "SHA256SUMS", name, "pyramid_%s.buildinfo" % version, "winget",
            "scoop"}))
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


if __name__ == "__main__":
    main()

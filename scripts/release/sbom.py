"""The release's bill of materials, an SPDX 2.3 JSON document: every file
the release has made before it, its packages and source archive (name,
SHA-1, SHA-256), generated from pyramid (the build-information file,
SHA256SUMS, the manifests and the signatures come after it); the
program inside each package (path, checksums); and for each program the
code of other projects linked into it, as the linker's map shows it and the
build machine's Debian packages name it (package, version, package URL,
SPDX license, holders), as the build records of the platforms say
(scripts/any-build/linked.py found it as each program was linked). It holds
nothing of the clock or of chance: its time is the release's, and its
namespace is derived from the files it describes.

pyramid's package is not analysed file by file (filesAnalyzed false), so,
as SPDX 2.3 asks of such a package, it CONTAINS nothing: each file of the
release, and each program, is GENERATED_FROM it.
"""

import datetime
import hashlib
import io
import json
import os
import re
import tarfile
import tempfile
import zipfile

import linked
from formats import is_program, release_file, table
from tools import Failed, output

DOCUMENT = "SPDXRef-DOCUMENT"
PYRAMID = "SPDXRef-Package-pyramid"


class SbomError(Failed):
    pass


def spdx_id(text):
    """An SPDX ID made of a text: letters, digits, dots and dashes."""
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def checksums(data):
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data)
             .hexdigest()},
            {"algorithm": "SHA256",
             "checksumValue": hashlib.sha256(data).hexdigest()}]


def relate(doc, element, kind, related):
    doc["relationships"].append({"spdxElementId": element,
                                 "relationshipType": kind,
                                 "relatedSpdxElement": related})


def add_file(doc, element_id, name, data):
    doc["files"].append({"SPDXID": element_id, "fileName": name,
                         "checksums": checksums(data)})


def program_in(package, kind, formats):
    """The program in a package of the format: its path there and its
    bytes."""
    how = formats[kind]["contents"]
    if how == "zip":
        with zipfile.ZipFile(package) as archive:
            found = [(name, archive.read(name))
                     for name in archive.namelist()
                     if is_program(name, kind, formats)]
    elif how == "msi":
        with tempfile.TemporaryDirectory() as folder:
            output(["msiextract", "-C", folder, package],
                   env=dict(os.environ, LC_ALL="C"))
            found = []
            for top, _, names in os.walk(folder):
                for name in names:
                    path = os.path.relpath(os.path.join(top, name), folder)
                    if is_program(path, kind, formats):
                        with open(os.path.join(top, name), "rb") as f:
                            found.append((path, f.read()))
    else:
        with open(package, "rb") as f:
            # What unpacks it, in the C locale.
            tarball = f.read() if how == "tar" else output(
                how.split(), binary=True, stdin=f,
                env=dict(os.environ, LC_ALL="C"))
        with tarfile.open(fileobj=io.BytesIO(tarball)) as tar:
            found = [(info.name, tar.extractfile(info).read())
                     for info in tar.getmembers()
                     if info.isfile() and is_program(info.name, kind,
                                                     formats)]
    if len(found) != 1:
        raise SbomError("%s holds %d programs" % (package, len(found)))
    name, data = found[0]
    return "./" + name.lstrip("./"), data


def distro():
    """The build machine's distribution, as package URLs name it:
    debian-12."""
    facts = {}
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            facts[key] = value.strip('"')
    return "%s-%s" % (facts.get("ID", "debian"), facts.get("VERSION_ID", ""))


def person(maintainer):
    """A maintainer, Name <address>, as SPDX names a supplier."""
    match = re.fullmatch(r"(.+?) <([^<>]+)>", maintainer)
    return "Person: %s (%s)" % match.groups() if match else "NOASSERTION"


def document(version, epoch, supplier):
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": DOCUMENT,
        "name": "pyramid-" + version,
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": [supplier, "Organization: the pyramid authors",
                         "Tool: pyramid-release-" + version]},
        "packages": [], "files": [], "relationships": []}


def pyramid_package(dist, version, supplier, record):
    """pyramid itself, as its source archive holds it, and as a build's
    record describes it."""
    archive = release_file("source", version)
    return {
        "SPDXID": PYRAMID,
        "name": "pyramid",
        "versionInfo": version,
        "packageFileName": archive,
        "supplier": supplier,
        "originator": supplier,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": checksums(read(os.path.join(dist, archive))),
        "licenseConcluded": "MIT",
        "licenseDeclared": "MIT",
        "copyrightText": record["copyright"],
        "summary": record["pack"]["summary_rpm"],
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator": "pkg:generic/pyramid@" + version}]}


def add_programs(doc, record_path, known, debian, formats):
    """The program in each file that a platform's build record lists, with
    the Debian packages it links, as the record says; adds to debian, by
    Debian package, its facts and the components of it linked in with their
    holders, a list per part."""
    with open(record_path, encoding="utf-8") as f:
        record = json.load(f)
    linked = record.get("linked", {})
    if "debian" not in linked:
        raise SbomError("%s says nothing of what its program links: %s"
                        % (record_path, linked.get("left_out", "it was not "
                                                   "built")))
    components = known["components"]
    pairs = sorted({(each["component"], each["package"])
                    for each in linked["objects"]})
    held = linked["holders"]
    for component, package in pairs:
        entry = debian.setdefault(package, {"facts": linked["debian"][package],
                                            "components": {}})
        parts = entry["components"].setdefault(
            component, [None] * len(components[component]["parts"]))
        for index, holders in enumerate(held[component]):
            if holders is not None:
                parts[index] = list(dict.fromkeys((parts[index] or [])
                                                  + holders))
    folder = os.path.dirname(record_path)
    for package, kind in sorted((entry["name"], entry["format"])
                                for entry in record["files"]):
        path, data = program_in(os.path.join(folder, package), kind,
                                formats)
        element_id = spdx_id("File-%s-%s" % (package, path[2:]))
        add_file(doc, element_id, path, data)
        relate(doc, spdx_id("File-" + package), "CONTAINS", element_id)
        relate(doc, element_id, "GENERATED_FROM", PYRAMID)
        for debian_package in sorted({name for _, name in pairs}):
            relate(doc, element_id, "STATIC_LINK",
                   spdx_id("Package-deb-" + debian_package))


def debian_package(package, entry, components):
    """A Debian package whose code a program holds: the parts of its
    components that are linked in, their licenses and holders."""
    facts = entry["facts"]
    bare = package.split(":")[0]
    parts = [(part, holders) for name, held in sorted(
        entry["components"].items())
             for part, holders in zip(components[name]["parts"], held)
             if holders is not None]
    holders = [holder for _, each in parts for holder in each]
    return {
        "SPDXID": spdx_id("Package-deb-" + package),
        "name": bare,
        "versionInfo": facts["version"],
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        # What is linked in; what the package's authors declare for all
        # of it is left to Debian's copyright file of it.
        "licenseConcluded": " AND ".join(dict.fromkeys(
            part["spdx"] for part, _ in parts)),
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "\n".join("Copyright " + holder for holder in
                                   dict.fromkeys(holders)) or "NOASSERTION",
        "summary": "; ".join(components[name]["summary"]
                             for name in sorted(entry["components"])),
        "comment": "Components %s of cmake/components.json"
                   % ", ".join(sorted(entry["components"])),
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s&distro=%s"
                                % (bare, quote(facts["version"]),
                                   facts["architecture"], distro())}]}


def license_texts(doc, known, source):
    """The text of each license that SPDX does not list, which is used."""
    used = " ".join(package["licenseConcluded"]
                    for package in doc["packages"]).split()
    infos = []
    for reference, told in known["licenseRefs"].items():
        if reference in used:
            text = read(os.path.join(source, told["text"])).decode() \
                if "text" in told else told["more"]
            infos.append({"licenseId": reference, "extractedText": text})
    return infos


def named(doc, version):
    """The document with a namespace of its own for every content: a
    digest of it without one, as canonical JSON (keys sorted, no
    blanks)."""
    digest = hashlib.sha256(json.dumps(
        doc, sort_keys=True, separators=(",", ":"),
        ensure_ascii=False).encode()).hexdigest()
    items = list(doc.items())
    return dict(items[:4] + [(
        "documentNamespace", "https://spdx.org/spdxdocs/pyramid-%s-%s"
        % (version, digest))] + items[4:])


def write(dist, version, epoch, records, source):
    """Writes dist/pyramid-VERSION.spdx.json, for the files in dist and the
    records of the platforms' builds (each pyramid.json, which names the
    files its build ships and what its program links)."""
    known = linked.components(source)
    formats = table(source)
    names = sorted(os.listdir(dist))
    with open(records[0], encoding="utf-8") as f:
        first = json.load(f)
    supplier = person(first["maintainer"])
    doc = document(version, epoch, supplier)
    doc["packages"].append(pyramid_package(dist, version, supplier, first))
    relate(doc, DOCUMENT, "DESCRIBES", PYRAMID)
    for name in names:
        element_id = spdx_id("File-" + name)
        add_file(doc, element_id, "./" + name, read(os.path.join(dist, name)))
        relate(doc, element_id, "GENERATED_FROM", PYRAMID)
    debian = {}
    for record in records:
        add_programs(doc, record, known, debian, formats)
    for package, entry in sorted(debian.items()):
        doc["packages"].append(debian_package(package, entry,
                                              known["components"]))
    infos = license_texts(doc, known, source)
    if infos:
        doc["hasExtractedLicensingInfos"] = infos
    doc = named(doc, version)
    path = os.path.join(dist, release_file("bill", version))
    try:
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)
            f.write("\n")
    except OSError as error:
        raise SbomError("cannot write %s: %s" % (path, error.strerror)) \
            from None


def quote(version):
    """A version as a package URL holds it: + and : escaped."""
    return version.replace("%", "%25").replace("+", "%2B").replace(
        ":", "%3A")


def read(path):
    with open(path, "rb") as f:
        return f.read()

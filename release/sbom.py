"""The release's bill of materials, an SPDX 2.3 JSON document: every other
file of the release (name, SHA-1, SHA-256), the program inside each package
(path, checksums), and for each program the code of other projects linked
into it, as the linker's map shows it and the build machine's Debian
packages name it (package, version, package URL, SPDX license). It holds
nothing of the clock or of chance: its time is the release's, and its
namespace is derived from the files it describes.
"""

import datetime
import hashlib
import io
import json
import os
import re
import subprocess
import tarfile
import zipfile


class SbomError(Exception):
    pass


def spdx_id(text):
    """An SPDX ID made of a text: letters, digits, dots and dashes."""
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def file_element(element_id, name, data):
    return {"SPDXID": element_id, "fileName": name, "checksums": [
        {"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
        {"algorithm": "SHA256",
         "checksumValue": hashlib.sha256(data).hexdigest()}]}


def output(command, env):
    result = subprocess.run(command, capture_output=True, env=env,
                            check=False)
    if result.returncode:
        raise SbomError("%s failed: %s" % (
            " ".join(command[:2]), result.stderr.decode(errors="replace")
            .strip()))
    return result.stdout


def linked_files(map_path):
    """What the linker took from outside the build, by its map (written
    under the C locale): each start file it loaded as (path, None), each
    archive member as (archive, member), the paths resolved."""
    with open(map_path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    taken = {(path, None) for path in re.findall(r"^LOAD (/\S+\.o)$", text,
                                                 re.MULTILINE)}
    head = "Archive member included to satisfy reference by file (symbol)\n"
    if head in text:
        section = re.split(r"^(?:Discarded input sections|Memory "
                           r"Configuration|Allocating common symbols)",
                           text.split(head, 1)[1], maxsplit=1,
                           flags=re.MULTILINE)[0]
        taken |= set(re.findall(r"^(/[^ (\n]+\.a)\(([^)]+)\)", section,
                                re.MULTILINE))
    return {(os.path.realpath(path), member) for path, member in taken}


def owners(paths, env):
    """The Debian package (with its architecture, if it names one) that
    holds each file, by dpkg."""
    owner = {}
    said = output(["dpkg", "-S"] + sorted(paths), env)
    for line in said.decode().splitlines():
        packages, path = line.split(": ", 1)
        owner[path] = packages.split(", ")[0]
    return owner


def static_built_using(map_path, env):
    """Debian's Static-Built-Using field for a program, by its map: the
    source package and exact version of each package whose files were
    linked in."""
    owner = owners({path for path, _ in linked_files(map_path)}, env)
    sources = {output(["dpkg-query", "-W",
                       "-f=${source:Package} (= ${source:Version})",
                       package], env).decode()
               for package in set(owner.values())}
    return ", ".join(sorted(sources))


def linked_components(map_path, components, env):
    """The (component, Debian package) pairs of what the map shows, sorted:
    the package that holds each file, by dpkg, and the component of
    components.json whose packages (and members, where it names them) it
    matches, one with a pattern for members first."""
    return sorted({(component, package) for _, _, package, component
                   in linked_objects(map_path, components, env)})


def linked_objects(map_path, components, env):
    """Each file or archive member that the map shows was linked in: its
    path, its member (or None), the Debian package that holds it, and its
    component of components.json (one with a pattern for members first)."""
    taken = linked_files(map_path)
    if not taken:
        raise SbomError("%s names nothing linked from outside" % map_path)
    owner = owners({path for path, _ in taken}, env)
    ordered = sorted(components.items(),
                     key=lambda item: "members" not in item[1])
    found = []
    for path, member in sorted(taken, key=str):
        package = owner.get(path, "")
        bare = package.split(":")[0]
        for name, component in ordered:
            if re.search(component["package"], bare) and (
                    "members" not in component
                    or (member and re.search(component["members"], member))):
                found.append((path, member, package, name))
                break
        else:
            raise SbomError("%s(%s), of the Debian package %s, is linked in, "
                            "but no component in cmake/components.json names "
                            "it" % (path, member, package or "(none)"))
    return found


def program_in(package, env):
    """The program in a package: its path there and its bytes."""
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            names = [name for name in archive.namelist()
                     if name.endswith("/pyramid.exe")]
            found = [(name, archive.read(name)) for name in names]
    else:
        if package.endswith(".deb"):
            tarball = output(["dpkg-deb", "--fsys-tarfile", package], env)
        elif package.endswith(".rpm"):
            with open(package, "rb") as rpm:
                tarball = subprocess.run(["rpm2archive", "-"], stdin=rpm,
                                         capture_output=True, env=env,
                                         check=True).stdout
        else:
            with open(package, "rb") as f:
                tarball = f.read()
        with tarfile.open(fileobj=io.BytesIO(tarball)) as tar:
            found = [(info.name, tar.extractfile(info).read())
                     for info in tar.getmembers()
                     if info.isfile() and info.name.endswith("/bin/pyramid")]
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


def write(dist, version, epoch, folders, source, env):
    """Writes dist/pyramid-VERSION.spdx.json, for the files in dist and the
    build folders of the platforms (each with its program's .map)."""
    import notices
    with open(os.path.join(source, "cmake", "components.json"),
              encoding="utf-8") as f:
        known = json.load(f)
    components = known["components"]
    names = sorted(os.listdir(dist))
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    debs = [name for name in names if name.endswith(".deb")]
    maintainer = output(["dpkg-deb", "-f", os.path.join(dist, debs[0]),
                         "Maintainer"], env).decode().strip() \
        if debs else ""
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as f:
        copyright_line = next(line.strip() for line in f
                              if line.startswith("Copyright"))
    archive = "pyramid-%s.tar.gz" % version
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": "pyramid-" + version,
        "documentNamespace": None,
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": [person(maintainer),
                         "Organization: the pyramid authors",
                         "Tool: pyramid-release-" + version]},
        "packages": [{
            "SPDXID": "SPDXRef-Package-pyramid",
            "name": "pyramid",
            "versionInfo": version,
            "packageFileName": archive,
            "supplier": person(maintainer),
            "originator": person(maintainer),
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "checksums": file_element("", "", read(os.path.join(
                dist, archive)))["checksums"],
            "licenseConcluded": "MIT",
            "licenseDeclared": "MIT",
            "copyrightText": copyright_line,
            "summary": "Draws an inverted pyramid of asterisks",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": "pkg:generic/pyramid@" + version}]}],
        "files": [], "relationships": []}

    def relate(element, kind, related):
        doc["relationships"].append({"spdxElementId": element,
                                     "relationshipType": kind,
                                     "relatedSpdxElement": related})

    relate("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Package-pyramid")
    for name in names:
        element_id = spdx_id("File-" + name)
        doc["files"].append(file_element(element_id, "./" + name,
                                         read(os.path.join(dist, name))))
        relate("SPDXRef-Package-pyramid", "CONTAINS", element_id)

    # The Debian packages whose code the programs hold: one each, with the
    # components of it that are linked in.
    debian = {}
    for folder in folders:
        maps = [name for name in os.listdir(folder) if name.endswith(".map")]
        if len(maps) != 1:
            raise SbomError("%s has %d maps of a program" % (folder,
                                                             len(maps)))
        map_path = os.path.join(folder, maps[0])
        linked = linked_components(map_path, components, env)
        # The holders of what is linked, as the notices name them.
        held = json.loads(json.dumps(components))
        with open(map_path, encoding="utf-8", errors="replace") as f:
            output_format = re.search(r"^OUTPUT\(.* (\S+)\)$", f.read(),
                                      re.MULTILINE)
        processor = "aarch64" if output_format and "aarch64" in \
            output_format.group(1) else "x86_64"
        notices.derive_holders(held, sorted({name for name, _ in linked}),
                               map_path, processor)
        for component, package in linked:
            entry = debian.setdefault(package, {"components": [],
                                                "holders": []})
            entry["components"] = sorted(set(entry["components"])
                                         | {component})
            entry["holders"] += [holder for part in held[component]["parts"]
                                 for holder in part.get("copyright", [])]
        packages = sorted(name for name in os.listdir(folder)
                          if name.endswith((".deb", ".rpm", ".tar.gz",
                                            ".zip")))
        for package in packages:
            path, data = program_in(os.path.join(folder, package), env)
            element_id = spdx_id("File-%s-%s" % (package, path[2:]))
            doc["files"].append(file_element(element_id, path, data))
            relate(spdx_id("File-" + package), "CONTAINS", element_id)
            relate("SPDXRef-Package-pyramid", "CONTAINS", element_id)
            for debian_package in sorted({name for _, name in linked}):
                relate(element_id, "STATIC_LINK",
                       spdx_id("Package-deb-" + debian_package))
    for package, entry in sorted(debian.items()):
        package_version, architecture = output(
            ["dpkg-query", "-W", "-f=${Version}|${Architecture}", package],
            env).decode().split("|")
        bare = package.split(":")[0]
        doc["packages"].append({
            "SPDXID": spdx_id("Package-deb-" + package),
            "name": bare,
            "versionInfo": package_version,
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            # What is linked in; what the package's authors declare for all
            # of it is left to Debian's copyright file of it.
            "licenseConcluded": " AND ".join(dict.fromkeys(
                part["spdx"] for component in entry["components"]
                for part in components[component]["parts"])),
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "\n".join("Copyright " + holder for holder in
                                       dict.fromkeys(entry["holders"]))
            or "NOASSERTION",
            "summary": "; ".join(components[component]["summary"]
                                 for component in entry["components"]),
            "comment": "Components %s of cmake/components.json"
                       % ", ".join(entry["components"]),
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s&distro=%s"
                                    % (bare, quote(package_version),
                                       architecture, distro())}]})

    # The text of each license that SPDX does not list, which is used.
    used = " ".join(package["licenseConcluded"]
                    for package in doc["packages"]).split()
    infos = []
    for reference, told in known["licenseRefs"].items():
        if reference in used:
            text = read(os.path.join(source, told["text"])).decode() \
                if "text" in told else told["more"]
            infos.append({"licenseId": reference, "extractedText": text})
    if infos:
        doc["hasExtractedLicensingInfos"] = infos
    # A namespace of its own for every content: a digest of the document
    # without it, as canonical JSON (keys sorted, no blanks).
    del doc["documentNamespace"]
    digest = hashlib.sha256(json.dumps(
        doc, sort_keys=True, separators=(",", ":"),
        ensure_ascii=False).encode()).hexdigest()
    doc = dict(list(doc.items())[:4] + [(
        "documentNamespace", "https://spdx.org/spdxdocs/pyramid-%s-%s"
        % (version, digest))] + list(doc.items())[4:])
    path = os.path.join(dist, "pyramid-%s.spdx.json" % version)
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

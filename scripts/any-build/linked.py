"""What the linker put into a program, and where it came from: each start
file and archive member that its map shows, the Debian package that holds
it (dpkg), that package's source and version (Debian's Static-Built-Using),
its component in cmake/components.json, and the paragraphs of the package's
machine-readable copyright file that could be its source: their holders and
licenses. notices.py asks it once the program is linked, and writes what it
finds into the build's record, which packing and the bill of materials
read; it reads none of them.
"""

import fnmatch
import json
import os
import re
from debian import copyright as debian_copyright

from tools import Failed, output


class Unknown(Failed):
    """Where the linked code came from cannot be found out on this machine:
    a file no Debian package holds, or no dpkg."""


class Undescribed(Exception):
    """The code linked in is under a license or of a holder that
    cmake/components.json does not describe."""


def components(source):
    """cmake/components.json."""
    with open(os.path.join(source, "cmake", "components.json"),
              encoding="utf-8") as f:
        return json.load(f)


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
    said = output(["dpkg", "-S"] + sorted(paths), binary=True, env=env)
    for line in said.decode().splitlines():
        packages, path = line.split(": ", 1)
        owner[path] = packages.split(", ")[0]
    return owner


def versions(packages, env):
    """Each Debian package's version and architecture, and its source
    package and version, asked of dpkg at once."""
    said = output(["dpkg-query", "-W", "-f=${binary:Package}\t${Version}\t"
                   "${Architecture}\t${source:Package}\t${source:Version}\n",
                   *packages], binary=True, env=env).decode()
    found = {}
    for line in said.splitlines():
        name, version, architecture, source, source_version = \
            line.split("\t")
        found[name] = {"version": version, "architecture": architecture,
                       "source": source, "source_version": source_version}
    missing = sorted(set(packages) - set(found))
    if missing:
        raise Unknown("dpkg-query names no %s" % ", ".join(missing))
    return found


def facts(known, linked, map_path, platform, env):
    """All that the build's record says of what the linker put into the
    program (linked: the components its notices name): each object from
    outside the build, its Debian package and component; each Debian
    package, with its version and source (dpkg is asked once where the
    files came from, and once of the packages); the holders of each part of
    each component (see holders); and the Static-Built-Using field that
    follows."""
    found = objects(map_path, known, env) if map_path else None
    packages = sorted({package for _, _, package, _ in found or []})
    debian = versions(packages, env) if packages else {}
    for package, entry in debian.items():
        entry["components"] = sorted({name for _, _, owner, name in found
                                      if owner == package})
    return {
        "objects": [{"file": path, "member": member, "package": package,
                     "component": name}
                    for path, member, package, name in found or []],
        "debian": debian,
        "holders": holders(known, linked, found, platform),
        "static_built_using": ", ".join(sorted({
            "%s (= %s)" % (entry["source"], entry["source_version"])
            for entry in debian.values()}))}


def objects(map_path, known, env):
    """Each file or archive member that the map shows was linked in: its
    path, its member (or None), the Debian package that holds it, and its
    component of components.json (one with a pattern for members first)."""
    taken = linked_files(map_path)
    if not taken:
        raise Unknown("%s names nothing linked from outside" % map_path)
    owner = owners({path for path, _ in taken}, env)
    ordered = sorted(known.items(), key=lambda item: "members" not in item[1])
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
            raise Undescribed(
                "%s(%s), of the Debian package %s, is linked in, but no "
                "component in cmake/components.json names it"
                % (path, member, package or "(none)"))
    return found


def object_name(path, member):
    """The name its source file has, as far as an object says: a member
    lib64_libmingwex_a-gdtoa.o of gdtoa.c, libkernel32s00282.o of
    kernel32.def, memcpy.lo of memcpy.s."""
    name = re.sub(r"\.l?o$", "", member or os.path.basename(path))
    name = re.sub(r"^lib\w*?_a-", "", name)
    return re.sub(r"^lib(\w+?)(s\d+|h|t)$", r"\1", name)


def could_be_source(pattern, name, component, platform):
    """Whether a Files pattern could match the source of an object: a file
    of its name, in a folder the component's objects are built from for the
    platform (its row's name), and in no folder of another
    architecture."""
    if pattern != "*" and not re.match(component["sources"], pattern):
        return False
    folders = pattern.split("/")[:-1]
    architectures = component.get("architectures", {})
    own = architectures.get(platform, [])
    others = {folder for names in architectures.values()
              for folder in names} - set(own)
    if any(folder in others for folder in folders):
        return False
    last = pattern.split("/")[-1]
    return any(fnmatch.fnmatchcase(name + ending, last)
               for ending in [".c", ".s", ".S", ".def", ".def.in"])


def holders(known, linked, found, platform):
    """The holders of each part of the components linked (by name), as a
    list per component, a part each: where the component's Debian package
    has a machine-readable copyright file, those of every paragraph that
    could be the source of the objects found (see objects) that were linked
    in, whatever its license, each in the part of that license, and None for
    a part that no such paragraph is under (with no map, found None, every
    paragraph under the part's licenses counts); elsewhere the part's
    own."""
    names = {}
    for path, member, _, name in found or []:
        names.setdefault(name, {}).setdefault(
            object_name(path, member), path + (
                "(%s)" % member if member else ""))
    held = {}
    for name in linked:
        component = known[name]
        if "copyright_of" not in component:
            held[name] = [part.get("copyright", [])
                          for part in component["parts"]]
        else:
            held[name] = derived_holders(
                name, component, names.get(name, {}) if found is not None
                else None, platform)
    return held


def derived_holders(name, component, objects, platform):
    """The holders of each part of a component whose Debian package's
    copyright file is machine-readable: of each paragraph that could be the
    source of the objects linked (by name: where each was found), or, with
    no map (objects None), of each under the part's licenses."""
    parts = component["parts"]
    mapped = objects is not None
    if mapped and "architectures" in component and \
            platform not in component["architectures"]:
        raise Undescribed(
            "cmake/components.json gives the folders that %s is built "
            "from for %s, and not for the platform %s: add its row's "
            "name to %s's architectures" % (
                name, ", ".join(sorted(set(component["architectures"])
                                       - {"other"})),
                platform or "of this build, which no row names", name))
    held = [None for _ in parts]
    for paragraph in paragraphs(component["copyright_of"]):
        license = paragraph.license.synopsis
        where = [index for index, part in enumerate(parts)
                 if license in part["licenses"]]
        if mapped:
            sources = sorted(
                (shown, pattern) for object, shown in objects.items()
                for pattern in paragraph.files
                if could_be_source(pattern, object, component, platform))
            if not sources:
                continue
            if not where:
                raise Undescribed(
                    "%s: the paragraph Files: %s of /usr/share/doc/%s/"
                    "copyright could be its source, and its license, %s,"
                    " is not among the licenses that cmake/"
                    "components.json gives %s" % (
                        sources[0][0], " ".join(paragraph.files),
                        component["copyright_of"], license, name))
        elif not where:
            continue
        held[where[0]] = (held[where[0]] or []) + [
            line.strip() for line in (paragraph.copyright or "")
            .splitlines() if line.strip() not in ("", "public-domain")]
    return [None if each is None else list(dict.fromkeys(each))
            for each in held]


def paragraphs(package):
    """The Files paragraphs of a Debian package's machine-readable copyright
    file."""
    with open("/usr/share/doc/%s/copyright" % package,
              encoding="utf-8") as f:
        return list(debian_copyright.Copyright(
            f, strict=False).all_files_paragraphs())

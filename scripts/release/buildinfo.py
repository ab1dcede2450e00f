"""The release's build environment, recorded: pyramid_VERSION.buildinfo, in
Debian's build-information format (deb-buildinfo(5)), with the checksum of
every file it gives out, the Debian package and version of everything
installed that its builds ran or read, and the environment they ran in. A
rebuilder compares it with their own machine (scripts/rebuild/rebuild.py).

What is installed is the dependency closure, as dpkg knows it, of the
packages the release names: its tools, each platform's needs, the packages
that hold its compilers and what it ran, the packages its programs link (the
builds' records), and the essential ones. That is also what a fresh Debian
root needs to rebuild it.
"""

import datetime
import email.utils
import hashlib
import json
import os
import re
import shutil

from debian import deb822

from tools import output, run

# How the builds' environment is set (release.py), as the record names it.
ENVIRONMENT = ["LC_ALL", "SOURCE_DATE_EPOCH", "TZ"]


def installed(env):
    """Every installed package: by name with its architecture, its version,
    whether it is essential, and what it depends on and provides."""
    said = output(
        ["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${binary:Package}\t"
         "${Package}\t${Version}\t${Architecture}\t${Essential}\t"
         "${Pre-Depends}, ${Depends}\t${Provides}\n"], env=env)
    found = {}
    for line in said.splitlines():
        status, qualified, name, version, architecture, essential, \
            depends, provides = line.split("\t")
        if status.startswith("ii"):
            found[qualified] = {
                "name": name, "version": version,
                "architecture": architecture, "essential": essential == "yes",
                "depends": [alternatives.split("|") for alternatives
                            in depends.split(",") if alternatives.strip()],
                "provides": [re.split(r"[\s(]", item.strip())[0]
                             for item in provides.split(",")
                             if item.strip()]}
    return found


def resolve(dependency, wanted_by, packages, by_name, native):
    """The installed package that satisfies one alternative of a
    dependency, for a package of a given architecture, or None."""
    name = re.split(r"[\s(\[<]", dependency.strip())[0]
    name, _, qualifier = name.partition(":")
    for architecture in [wanted_by, native, None]:
        for qualified in by_name.get(name, []):
            entry = packages[qualified]
            if (architecture is None or entry["architecture"] in
                    (architecture, "all")) and qualifier in (
                        "", "any", "native", entry["architecture"]):
                return qualified
    return None


def closure(start, packages, native):
    """start and everything it depends on, as installed."""
    by_name = {}
    for qualified, entry in sorted(packages.items()):
        for name in [entry["name"]] + entry["provides"]:
            by_name.setdefault(name, []).append(qualified)
    seen = set()
    queue = [name for name in start if name in packages]
    while queue:
        qualified = queue.pop()
        if qualified in seen:
            continue
        seen.add(qualified)
        entry = packages[qualified]
        for alternatives in entry["depends"]:
            for dependency in alternatives:
                found = resolve(dependency, entry["architecture"], packages,
                                by_name, native)
                if found:
                    queue.append(found)
                    break
    return seen


def programs_of(compiler, env):
    """The programs a compiler driver runs: itself, its compiler proper,
    assembler and linker, each as found and as the links lead (g++ and
    g++-12 are two packages' files)."""
    found = [shutil.which(compiler)]
    for name in ["cc1plus", "as", "ld", "collect2"]:
        result = run([compiler, "-print-prog-name=" + name], text=True,
                     env=env)
        found.append(shutil.which(result.stdout.strip()) or
                     result.stdout.strip())
    return [name for path in found
            if path and os.path.isabs(path) and os.path.exists(path)
            for name in (path, os.path.realpath(path))]


def owners(paths, env):
    """The Debian packages that hold the files, by dpkg: each under its
    path or, on a merged /usr, the path the package gives (/bin for
    /usr/bin). A file no package holds has none."""
    variants = set()
    for path in paths:
        variants.update([path, re.sub(r"^/usr/(s?bin|lib)/", r"/\1/", path)])
    said = run(["dpkg", "-S", *sorted(variants)], text=True,
               env=env).stdout
    return {package for line in said.splitlines() if ": " in line
            for package in line.split(": ", 1)[0].split(", ")}


def environment(rows, records, commands, packages_named, env):
    """The installed packages, as "name (= version)" lines, sorted; a
    package of an architecture other than this machine's is named with
    it."""
    native = output(["dpkg", "--print-architecture"], env=env).strip()
    paths = set()
    for row in rows.values():
        paths.update(programs_of(row["compiler"], env))
    for command in commands:
        found = shutil.which(command)
        if found:
            paths.update([found, os.path.realpath(found)])
    start = set(packages_named) | owners(paths, env)
    for row in rows.values():
        start.update(row["needs"])
    for path in records:
        with open(path, encoding="utf-8") as f:
            start.update(json.load(f).get("linked", {}).get("debian", {}))
    packages = installed(env)
    # A name without its architecture is the native one, or the only one.
    named = set()
    for name in start:
        if name in packages:
            named.add(name)
        elif "%s:%s" % (name, native) in packages:
            named.add("%s:%s" % (name, native))
    named.update(name for name, entry in packages.items()
                 if entry["essential"])
    lines = []
    for qualified in closure(named, packages, native):
        entry = packages[qualified]
        lines.append("%s (= %s)" % (shown(qualified, entry, native),
                                    entry["version"]))
    return native, sorted(lines)


def shown(qualified, entry, native):
    """A package's name as the file gives it: with its architecture only
    where that is not this machine's."""
    return entry["name"] if entry["architecture"] in (native, "all") \
        else qualified


def versions(env):
    """Every installed package's version, by its name in the file."""
    native = output(["dpkg", "--print-architecture"], env=env).strip()
    return {shown(qualified, entry, native): entry["version"]
            for qualified, entry in installed(env).items()}


def changed(before, path, env):
    """The packages of the build-information file at path whose version
    is not the one installed when the release began (before, of
    versions()), or not the one installed now: a line each."""
    now = versions(env)
    lines = []
    for name, version in sorted(depends(read(path)).items()):
        seen = [before.get(name, "not installed"), version,
                now.get(name, "not installed")]
        if seen[2] != seen[0]:
            lines.append("%s was %s when the release began and is %s now"
                         % (name, seen[0], seen[2]))
        elif seen[1] != seen[0]:
            lines.append("%s was %s when the release began and %s while it "
                         "ran" % (name, seen[0], seen[1]))
    return lines


def write(path, names, folder, version, epoch, depends, native, env):
    """Writes the build-information file: names, the files of folder it
    describes."""
    debs = sorted(name for name in names if name.endswith(".deb"))
    info = deb822.Deb822()
    info["Format"] = "1.0"
    info["Source"] = "pyramid"
    info["Binary"] = "pyramid"
    info["Architecture"] = " ".join(sorted({
        architecture(os.path.join(folder, name)) for name in debs}))
    info["Version"] = version
    sums = []
    for name in sorted(names):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        sums.append(" %s %d %s" % (hashlib.sha256(data).hexdigest(),
                                   len(data), name))
    info["Checksums-Sha256"] = "\n" + "\n".join(sums)
    info["Build-Origin"] = "Debian"
    info["Build-Architecture"] = native
    # The release's own time, as its files carry: the same release built
    # again writes the same file.
    info["Build-Date"] = email.utils.format_datetime(
        datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc))
    info["Installed-Build-Depends"] = "\n" + ",\n".join(
        " " + line for line in depends)
    info["Environment"] = "\n" + "\n".join(
        ' %s="%s"' % (name, env[name]) for name in ENVIRONMENT)
    with open(path, "w", encoding="utf-8") as f:
        f.write(info.dump())


def architecture(deb):
    """The architecture that a .deb's control file names."""
    return output(["dpkg-deb", "--field", deb, "Architecture"]).strip()


def read(path):
    """A build-information file, signed or not, as a Deb822 paragraph."""
    with open(path, encoding="utf-8") as f:
        return deb822.Deb822(f)


def depends(info):
    """Its installed packages: {name: version}."""
    found = {}
    for item in info["Installed-Build-Depends"].split(","):
        match = re.fullmatch(r"\s*(\S+) \(= (\S+)\)\s*", item)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def environment_of(info):
    """Its environment: {name: value}."""
    return dict(re.findall(r'^\s*([A-Z_]+)="([^"]*)"$',
                           info["Environment"], re.MULTILINE))

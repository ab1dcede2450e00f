#!/usr/bin/env python3
"""Rebuilds a published release and says of each file whether it was
reproduced: run by cmake/rebuild.cmake.

It checks the published folder first: SHA256SUMS against its signature (and
the publisher's key, if named), every file against SHA256SUMS, and this
machine's Debian packages against the build-information file. Then it
unpacks the source archive in build/rebuild/, makes the release from it as
the publisher did (release.py, with the source archive in place of a
checkout, at the release's time, with its maintainer), and compares each
download. A file that the publisher signed cannot come out of a rebuild
the same: an RPM is reproduced where its header and payload digests are the
same, a .zip where its program, with its signature removed, and every other
member are. With a rebuilder's key it then signs an in-toto link for the
step rebuild, naming the published files it reproduced, to be served as
/sources/pyramid/VERSION/metadata.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import buildinfo
import formats
from formats import release_file
from steps import FINGERPRINT, Refusal, arguments, check_options
from steps import fingerprint
from tools import Failed, output, run


def check_published(folder, publisher):
    """The signer's fingerprint and the files SHA256SUMS lists, once the
    signature and every file are checked."""
    sums = os.path.join(folder, "SHA256SUMS")
    for name in ["SHA256SUMS", "SHA256SUMS.asc",
                 "pyramid-archive-keyring.gpg"]:
        if not os.path.isfile(os.path.join(folder, name)):
            raise Refusal("%s has no %s: a signed release has SHA256SUMS, "
                          "its signature and the key" % (folder, name))
    checked = run(["gpgv", "--status-fd", "1", "--keyring",
                   os.path.join(folder, "pyramid-archive-keyring.gpg"),
                   sums + ".asc", sums])
    signers = re.findall(r"^\[GNUPG:\] VALIDSIG .* (%s)$" % FINGERPRINT,
                         checked.stdout.decode(errors="replace"),
                         re.MULTILINE)
    if checked.returncode or not signers:
        raise Refusal("SHA256SUMS.asc does not verify: gpgv says: %s" % " "
                      .join(checked.stderr.decode(errors="replace").split()))
    signer = signers[0]
    if publisher and signer != publisher.upper():
        raise Refusal("SHA256SUMS is signed by %s, not by the publisher's "
                      "key %s" % (signer, publisher))
    files = []
    with open(sums, encoding="utf-8") as f:
        for line in f:
            digest, name = line.rstrip("\n").split("  ", 1)
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                raise Refusal("%s lists %s, which the folder lacks"
                              % (sums, name))
            with open(path, "rb") as data:
                if hashlib.sha256(data.read()).hexdigest() != digest:
                    raise Refusal("%s does not match SHA256SUMS" % path)
            files.append(name)
    return signer, files


def installed_here(env):
    """The version of each package installed here, by its name with its
    architecture and, for this machine's own or none, without."""
    said = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t"
                "${binary:Package}\t${Package}\t${Architecture}\t"
                "${Version}\n"], env=env).stdout.decode()
    here = {}
    native = run(["dpkg", "--print-architecture"],
                 env=env).stdout.decode().strip()
    for line in said.splitlines():
        status, qualified, name, architecture, version = line.split("\t")
        if status.startswith("ii"):
            here[qualified] = version
            if architecture in (native, "all"):
                here[name] = version
    return here


def other_debian(info, name, here):
    """Why this machine's release of Debian is not the one that made the
    release, or None: base-files's version begins with the release's
    number (12.4+deb12u15 is Debian 12's)."""
    made = buildinfo.depends(info).get("base-files", "")
    found = here.get("base-files", "not installed")
    number = made.split(".")[0]
    if found.split(".")[0] == number:
        return None
    return ("%s was made on Debian %s (base-files %s), and this machine's "
            "base-files is %s: rebuild it on Debian %s, whose tools made its "
            "bytes" % (name, number, made, found, number))


def tool_differences(info, here):
    """A line for each package the build-information file names whose
    version here is another."""
    wanted = buildinfo.depends(info)
    return ["%s is %s here, %s in the release" % (
        name, here.get(name, "not installed"), version)
            for name, version in sorted(wanted.items())
            if here.get(name) != version]


def unsigned_program(data, work):
    """A Windows program with its Authenticode signature removed, or as it
    is where it has none."""
    signed = os.path.join(work, "signed.exe")
    with open(signed, "wb") as f:
        f.write(data)
    # (osslsigncode writes no file that is there already.)
    if os.path.exists(signed + ".unsigned"):
        os.remove(signed + ".unsigned")
    removed = run(["osslsigncode", "remove-signature", "-in", signed,
                   "-out", signed + ".unsigned"])
    if removed.returncode:
        return data
    with open(signed + ".unsigned", "rb") as f:
        return f.read()


def same_digests(published, rebuilt, _work):
    """An RPM: the same header and payload digests as the rebuilt one,
    which its signature leaves as they were (rpmsign --delsign does not
    give back the unsigned bytes)."""
    digests = [run(["rpm", "-qp", "--qf",
                    "%{SHA256HEADER} %{PAYLOADDIGEST}", path]).stdout
               for path in [published, rebuilt]]
    if digests[0] and digests[0] == digests[1]:
        return None
    return "its header and payload digests differ from the rebuilt one's"


def same_members(published, rebuilt, work):
    """A .zip: the same members as the rebuilt one, its program once its
    signature is removed."""
    with zipfile.ZipFile(published) as a, zipfile.ZipFile(rebuilt) as b:
        if a.namelist() != b.namelist():
            return "it holds other members than the rebuilt one"
        for name in a.namelist():
            mine, other = a.read(name), b.read(name)
            if mine != other and (not name.endswith(".exe") or
                                  unsigned_program(mine, work) != other):
                return "%s differs from the rebuilt one%s" % (
                    name, ", its signature removed"
                    if name.endswith(".exe") else "")
    return None


def same_bytes(published, rebuilt, _work):
    """Where two files that differ (difference has seen that) first
    differ."""
    ours, theirs = [read(path) for path in [published, rebuilt]]
    at = next((i for i, (x, y) in enumerate(zip(ours, theirs)) if x != y),
              min(len(ours), len(theirs)))
    return "differs from the rebuilt file from byte %d (%d bytes, rebuilt " \
        "%d)" % (at, len(ours), len(theirs))


def msi_contents(path):
    """An MSI's tables, its streams but the signature's, and its summary,
    as msiinfo reads them."""
    tables = output(["msiinfo", "tables", path]).split()
    # The streams named with a \x05 first are the summary, read whole
    # below, and those that an Authenticode signature adds
    # (\x05DigitalSignature, \x05MsiDigitalSignatureEx).
    streams = [name for name in output(["msiinfo", "streams", path])
               .splitlines() if not name.startswith("\x05")]
    return ({name: output(["msiinfo", "export", path, name])
             for name in tables},
            {name: output(["msiinfo", "extract", path, name], binary=True)
             for name in streams},
            output(["msiinfo", "suminfo", path]))


def same_tables(published, rebuilt, _work):
    """An MSI: the same tables, streams and summary as the rebuilt one, the
    signature's streams aside (signing adds them, and lays the file out
    anew)."""
    for kind, mine, other in zip(["tables", "streams", "summary"],
                                 msi_contents(published),
                                 msi_contents(rebuilt)):
        if mine != other:
            return "its %s differ from the rebuilt one's" % kind
    return None


# How a published file is held to its rebuild, by the compare of its format
# (cmake/formats.json).
COMPARE = {"bytes": same_bytes, "digests": same_digests,
           "members": same_members, "tables": same_tables}


def difference(published, rebuilt, work, table):
    """What differs between a published file and its rebuild, or None."""
    if not os.path.isfile(rebuilt):
        return "the rebuild did not make it"
    if read(published) == read(rebuilt):
        return None
    kind = formats.of(os.path.basename(published), table)
    return COMPARE[table[kind]["compare"]](published, rebuilt, work)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def downloads(files, version, table):
    """The published files that are rebuilt: a file of each format, the
    source archive aside."""
    source = release_file("source", version)
    return [name for name in files
            if name != source and formats.of(name, table)]


def remake(folder, files, version, info, source, cmake):
    """The release made again from its source archive in source's
    build/rebuild/, as the publisher made it: its build/dist/."""
    work = os.path.join(source, "build", "rebuild")
    tree = os.path.join(work, "pyramid-" + version)
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(work, exist_ok=True)
    archive = os.path.join(folder, release_file("source", version))
    unpacked = run(["tar", "-xzf", archive, "-C", work])
    if unpacked.returncode or not os.path.isdir(tree):
        raise Refusal("%s does not unpack to pyramid-%s/: tar says: %s"
                      % (archive, version, unpacked.stderr.decode().strip()))
    debs = sorted(name for name in files if name.endswith(".deb"))
    maintainer = run(["dpkg-deb", "-f", os.path.join(folder, debs[0]),
                      "Maintainer"]).stdout.decode().strip() if debs else ""
    env = dict(os.environ, SOURCE_DATE_EPOCH=buildinfo.environment_of(
        info)["SOURCE_DATE_EPOCH"])
    log = os.path.join(work, "release.log")
    print("rebuilding pyramid %s in %s (its output in %s)"
          % (version, tree, log))
    with open(log, "wb") as f:
        made = run(
            [cmake, *(["-DPYRAMID_MAINTAINER=" + maintainer]
                      if maintainer else []),
             "-DPYRAMID_SOURCE_ARCHIVE=" + archive,
             "-P", "cmake/release.cmake"], cwd=tree, env=env, stdout=f,
            stderr=subprocess.STDOUT)
    if made.returncode:
        # The release's own line, where it says why.
        with open(log, encoding="utf-8", errors="replace") as f:
            said = [line for line in f.read().splitlines()
                    if line.startswith("release: ")]
        raise Refusal("the rebuild failed (%s): %s" % (
            log, said[0][len("release: "):] if said else "see its output"))
    return os.path.join(tree, "build", "dist")


def compare(folder, rebuilt, made, version, table):
    """Says of each published download whether it was reproduced, and of
    each the rebuild made and the folder lacks; whether all were."""
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        for name in made:
            why = difference(os.path.join(folder, name),
                             os.path.join(rebuilt, name), scratch, table)
            print("%s: %s" % (name, why or "reproduced"))
            failed += bool(why)
    extra = sorted(set(downloads(os.listdir(rebuilt), version, table))
                   - set(made))
    for name in extra:
        print("%s: made by the rebuild, and not published" % name)
    if failed or extra:
        print("rebuild: %d of %d files differ%s" % (
            failed, len(made), ", and %d more were made" % len(extra)
            if extra else ""), file=sys.stderr)
        return False
    print("rebuild: all %d files reproduced" % len(made))
    return True


def sign_link(folder, made, version, key, work):
    """The rebuilder's in-toto link for the step rebuild, signed with their
    key, in work: the source archive its material, the downloads it
    reproduced its products, as published."""
    linked = run(["in-toto-run", "--step-name", "rebuild", "--gpg", key,
                  "--materials", release_file("source", version),
                  "--products", *made, "--base-path", folder,
                  "--metadata-directory", work, "--no-command"])
    if linked.returncode:
        raise Refusal("in-toto-run could not sign the link: %s" % " ".join(
            linked.stderr.decode(errors="replace").split()[-40:]))
    print("signed: %s" % os.path.join(work, "rebuild.%s.link"
                                      % key[:8].lower()))


def rebuild(options):
    check_options(options)
    publisher = options.publisher_key and fingerprint(
        options.publisher_key, "PYRAMID_PUBLISHER_KEY")
    rebuilder = options.rebuilder_key and fingerprint(
        options.rebuilder_key, "PYRAMID_REBUILDER_KEY")
    if rebuilder and len(rebuilder) != 40:
        raise Refusal("PYRAMID_REBUILDER_KEY must be a version 4 key's "
                      "fingerprint, 40 hexadecimal digits: in-toto takes "
                      "version 4 keys alone")
    if rebuilder and not shutil.which("in-toto-run"):
        raise Refusal("PYRAMID_REBUILDER_KEY signs an in-toto link with "
                      "in-toto-run, which this machine lacks: as root, "
                      "apt-get install in-toto (Debian 13 has none: "
                      "doc/BUILDING.md)")
    folder = os.path.abspath(options.published)
    signer, files = check_published(folder, publisher)
    print("SHA256SUMS and the %d files it lists are signed by %s%s" % (
        len(files), signer, "" if publisher else
        " (a key published beside the files proves nothing alone: "
        "-DPYRAMID_PUBLISHER_KEY=<fingerprint> requires the publisher's)"))
    infos = [name for name in files if name.endswith(".buildinfo")]
    if len(infos) != 1:
        raise Refusal("%s lists %d build-information files, not one"
                      % (os.path.join(folder, "SHA256SUMS"), len(infos)))
    info = buildinfo.read(os.path.join(folder, infos[0]))
    version = info.get("Version", "")
    if infos[0] != release_file("buildinfo", version):
        raise Refusal("%s names the version %r, not its own"
                      % (infos[0], version))
    if release_file("source", version) not in files:
        raise Refusal("SHA256SUMS does not list the source archive, %s"
                      % release_file("source", version))
    here = installed_here(dict(os.environ))
    other = other_debian(info, infos[0], here)
    if other:
        raise Refusal(other)
    differences = tool_differences(info, here)
    for line in differences:
        print("tools: " + line)
    if differences and options.other_tools not in ("ON", "1", "TRUE", "YES"):
        raise Refusal("%d of this machine's packages are not the release's "
                      "(above): install those versions, or rebuild anyway "
                      "with -DPYRAMID_OTHER_TOOLS=ON, and a file that "
                      "differs may then differ by them" % len(differences))
    source = os.path.abspath(options.source)
    table = formats.table(source)
    rebuilt = remake(folder, files, version, info, source, options.cmake)
    made = downloads(files, version, table)
    if not compare(folder, rebuilt, made, version, table):
        return 1
    if rebuilder:
        sign_link(folder, made, version, rebuilder,
                  os.path.join(source, "build", "rebuild"))
    return 0


def main():
    parser = argparse.ArgumentParser(description="Rebuilds a release.")
    parser.add_argument("--published", required=True,
                        help="the published release's folder")
    parser.add_argument("--source", required=True,
                        help="the project's folder, whose build/rebuild/ "
                        "it rebuilds in")
    parser.add_argument("--cmake", required=True, help="CMake")
    parser.add_argument("--publisher-key",
                        help="the fingerprint SHA256SUMS must be signed by")
    parser.add_argument("--rebuilder-key",
                        help="the fingerprint of the key that signs the "
                        "link")
    parser.add_argument("--other-tools",
                        help="ON: rebuild with other packages than the "
                        "release's")
    options = arguments(parser)
    try:
        sys.exit(rebuild(options))
    except Failed as error:
        sys.exit("rebuild: %s" % error)
    except OSError as error:
        sys.exit("rebuild: %s%s" % (error.strerror, ": %s" % error.filename
                                    if error.filename else ""))


if __name__ == "__main__":
    main()

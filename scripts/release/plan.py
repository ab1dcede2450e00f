"""A release's first stage: every refusal, before anything is built (the
system, the checkout, NEWS.md and the dates, the tools, the credentials,
room on disk), and the plan it leaves, which every later stage reads and
none changes."""

import dataclasses
import datetime
import importlib.util
import json
import os
import platform
import re
import shutil
import tempfile
import time
import types

import formats
import intoto
import manifests
import news
import pack
from credentials import VALID_DAYS, check_gnupg_home, check_signing
from credentials import gnupg_home, in_token, pin_file
from steps import Refusal, check_options
from tools import run

# The systems a release is made on, as /etc/os-release names them: its
# bytes are those of the system's compilers and packaging tools, which its
# build-information file names, and a rebuilder reproduces them on the same
# release of it.
MADE_ON = [{"ID": "debian", "VERSION_ID": "12"},
           {"ID": "debian", "VERSION_ID": "13"}]

# What the release runs beside each platform's compilers, and the Debian
# packages that bring it.
TOOLS = {"git": "git", "tar": "tar", "gzip": "gzip", "sha256sum": "coreutils",
         "dpkg-deb": "dpkg", "dpkg-gencontrol": "dpkg-dev",
         "dpkg-query": "dpkg", "rpmbuild": "rpm", "rpm2archive": "rpm2cpio",
         "lintian": "lintian", "rpmlint": "rpmlint",
         "msiextract": "msitools"}

# What a release takes, with room to spare: measured, a signed release's
# build/ came to 6 MiB at most, and its temporary files (rpmbuild's trees,
# the clients' downloads) to 2 MiB; ten times that, and more.
BUILD_SPACE = 64 << 20
TEMPORARY_SPACE = 64 << 20


@dataclasses.dataclass(frozen=True)
class Plan:
    """What a release makes, from what, and how it signs it."""
    source: str          # the checkout (or, for a rebuild, the unpacked tree)
    build: str           # its build/, where each platform is built
    dist: str            # build/dist/, the release once it is made
    cmake: str
    cpack: str
    version: str         # project() in CMakeLists.txt, which NEWS.md matches
    date: datetime.date  # NEWS.md's, of this release
    epoch: int           # the release's time, SOURCE_DATE_EPOCH
    versions: tuple      # every release NEWS.md lists, newest first
    rows: types.MappingProxyType     # cmake/platforms.json, by name
    formats: types.MappingProxyType  # cmake/formats.json, by name
    outputs: tuple       # each platform's files: name, format, platform
    files: types.MappingProxyType    # each release file of its own, by what
    maintainer: str      # or None, for the build's default
    signing_key: str     # the OpenPGP fingerprint, whole, or None
    windows_cert: str
    windows_key: str     # a file, or a PKCS#11 URI
    pkcs11_module: str   # the module of the token that holds it
    windows_pin: str = dataclasses.field(repr=False)  # read or asked, or None
    windows_timestamp: str
    stamped_by: str      # the time-stamping server's certificates (PEM)
    published: str       # the release published before, or None
    carried: tuple       # the (published, name) files its repositories keep
    layout: str          # the rebuilders' layout, as given, or None
    layout_key: str      # the fingerprint of the key that signed it
    source_archive: str  # for a rebuild: the published one, or None
    url: str             # where its files are published, ending in /
    winget_id: str       # its identifier in winget


def frozen(value):
    """A JSON value that no stage can change: its objects read-only, its
    arrays tuples."""
    if isinstance(value, dict):
        return types.MappingProxyType({key: frozen(item)
                                       for key, item in value.items()})
    if isinstance(value, list):
        return tuple(frozen(item) for item in value)
    return value


def git(source, *arguments):
    """git's output, in the caller's environment: its settings may say which
    checkouts it trusts (safe.directory)."""
    result = run(["git", "-C", source, *arguments], text=True)
    if result.returncode:
        raise Refusal("git cannot read %s as a checkout, and a release is "
                      "made from a commit. git says: %s" % (
                          source, " ".join(result.stderr.split())))
    return result.stdout


def project_version(source):
    """The version that project() in CMakeLists.txt gives, however its
    arguments are laid out over lines: the release's one source of it."""
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^\s*project\s*\(\s*pyramid\s[^)]*?\bVERSION\s+"
                      r"([0-9]+(?:\.[0-9]+)*)[\s)]", text, re.MULTILINE)
    if not match:
        raise Refusal("CMakeLists.txt: no project(pyramid VERSION ...) found")
    return match.group(1)


def check_system():
    try:
        system = platform.freedesktop_os_release()
    except OSError:
        system = {"PRETTY_NAME": "a system without /etc/os-release"}
    if not any(all(system.get(key) == value for key, value in row.items())
               for row in MADE_ON):
        raise Refusal("a release is made on Debian 12 or 13, whose "
                      "compilers and packaging tools its packages' bytes "
                      "are those of: this is %s"
                      % system.get("PRETTY_NAME", "another system"))


def check_keys_outside(given, source):
    """A key in the project could be committed, or given out in the source
    archive: keys, certificates and the GnuPG home, which holds the secret
    key, stay outside it."""
    homes = [gnupg_home()] if given.signing_key else []
    # A key in a token is no file, but the file that holds its PIN may be
    # named.
    key = pin_file(given.windows_key) if in_token(given.windows_key) \
        else given.windows_key
    for path in [given.windows_cert, key] + homes:
        if path and (os.path.realpath(path) + os.sep).startswith(
                source + os.sep):
            raise Refusal("%s is inside the project's folder: keep keys and "
                          "certificates outside it, where no commit or "
                          "source archive can take them" % path)
    if given.signing_key:
        check_gnupg_home()


def check_checkout(given, source, version):
    """A release is made from a commit, a rebuild from the published source
    archive."""
    if given.source_archive:
        if os.path.basename(given.source_archive) != formats.release_file(
                "source", version):
            raise Refusal("%s is not the source archive of pyramid %s"
                          % (given.source_archive, version))
        return
    top = git(source, "rev-parse", "--show-toplevel").strip()
    if os.path.realpath(top) != source:
        raise Refusal("%s is not itself a git checkout; a release is "
                      "made from a commit" % source)
    changes = git(source, "status", "--porcelain").splitlines()
    if changes:
        raise Refusal("uncommitted changes; commit them first: %s"
                      % ", ".join(line[3:] for line in changes[:5])
                      + (", ..." if len(changes) > 5 else ""))


def release_time(version, date):
    """The release's time: SOURCE_DATE_EPOCH, or NEWS.md's date. Its
    repositories carry it, and apt refuses metadata from the future: a
    publisher east of UTC may be a day ahead of it."""
    now = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    if os.environ.get("SOURCE_DATE_EPOCH"):
        epoch = int(os.environ["SOURCE_DATE_EPOCH"])
        if epoch > time.time():
            raise Refusal("SOURCE_DATE_EPOCH dates the release %s UTC, "
                          "later than now (%s UTC): apt would refuse its "
                          "repositories until then; set it to a time past, "
                          "or leave it out for NEWS.md's date" % (
                              time.strftime("%Y-%m-%d %H:%M",
                                            time.gmtime(epoch)), now))
        return epoch
    epoch = news.epoch(date)
    if epoch > time.time():
        raise Refusal("NEWS.md dates release %s %s, later than now (%s "
                      "UTC): apt would refuse its repositories until "
                      "then; date it by UTC's day"
                      % (version, date.isoformat(), now))
    return epoch


# And the Python modules it imports, beside the standard library's.
MODULES = {"debian": "python3-debian", "yaml": "python3-yaml"}


def lacking(rows):
    """The Debian packages that the release and the platforms' rows need
    and this machine lacks."""
    missing = {package for command, package in TOOLS.items()
               if not shutil.which(command)}
    missing |= {package for module, package in MODULES.items()
                if not importlib.util.find_spec(module)}
    for row in rows.values():
        for package in row["needs"]:
            status = run(["dpkg-query", "-W", "-f=${Status}", package],
                         text=True).stdout
            if status != "install ok installed":
                missing.add(package)
    return sorted(missing)


def unoffered(packages):
    """The packages that apt offers no version of: this system's release
    lacks them (Debian 13 has no in-toto)."""
    said = run(["apt-cache", "policy", *packages], text=True,
               env=dict(os.environ, LC_ALL="C")).stdout
    offered = re.findall(r"^(\S+):\n +Installed: .*\n +Candidate: "
                         r"(?!\(none\))", said, re.MULTILINE)
    return [name for name in packages if name not in offered]


def check_missing(missing):
    """Refuses a machine that lacks what the release needs, saying what to
    install and what this system's sources cannot give."""
    if not missing:
        return
    architectures = sorted({name.split(":")[1] for name in missing
                            if ":" in name})
    absent = unoffered(missing)
    installable = [name for name in missing if name not in absent]
    raise Refusal("this machine lacks what the platforms need%s%s" % (
        "; as root: %sapt-get install --no-install-recommends %s" % (
            "".join("dpkg --add-architecture %s; " % name
                    for name in architectures)
            + ("apt-get update; " if architectures else ""),
            " ".join(installable)) if installable else "",
        "; and this system's sources have no %s (doc/BUILDING.md)"
        % ", ".join(absent) if absent else ""))


def check_folders(build, rows, write=True):
    """build/dist is replaced whole, the build folders are this user's,
    and there is room for a release; build/ is made, if asked (write)."""
    dist = os.path.join(build, "dist")
    # The release replaces build/dist whole, and keeps the last one until
    # the new one is: a link there would be replaced, not what it leads to.
    if os.path.islink(dist):
        raise Refusal("%s is a symbolic link (to %s): the release replaces "
                      "build/dist whole; publish a copy of it instead"
                      % (dist, os.readlink(dist)))
    if write:
        os.makedirs(build, exist_ok=True)
    for folder, needed in [(build if write else os.path.dirname(build),
                            BUILD_SPACE),
                           (tempfile.gettempdir(), TEMPORARY_SPACE)]:
        free = shutil.disk_usage(folder).free
        if free < needed:
            raise Refusal("%s has %d MiB free, and a release needs about "
                          "%d MiB there: make room first"
                          % (folder, free >> 20, needed >> 20))
    for folder in [build] + [os.path.join(build, name) for name in rows]:
        if os.path.exists(folder) and not os.access(folder, os.W_OK):
            raise Refusal("%s is not this user's to write in: a release by "
                          "another user made it; that user may remove it"
                          % folder)


def check_layout(given, signing_key):
    """The rebuilders' layout, made apart (cmake/layout.cmake): readable,
    signed by a key in the GnuPG home that is not the archive key, and
    valid 30 days more at least. The Debian packages that reading it lacks,
    its path and its signer."""
    if not given.layout:
        return [], None, None
    if not signing_key:
        raise Refusal("PYRAMID_LAYOUT goes with PYRAMID_SIGNING_KEY: the "
                      "rebuilders rebuild what the signed sums list")
    if not importlib.util.find_spec("in_toto"):
        return ["in-toto"], None, None
    if not os.access(given.layout, os.R_OK):
        raise Refusal("cannot read %s" % given.layout)
    signer = intoto.check(given.layout, signing_key, VALID_DAYS)
    return [], os.path.abspath(given.layout), signer


def make(given, write=True):
    """The plan of a release that the command line gives, once every check
    has passed; the first that fails refuses it. Unless asked not to
    (write), it makes the build folder."""
    check_options(given)
    check_system()
    if given.maintainer is not None:
        try:
            given.maintainer.encode("utf-8")
        except UnicodeEncodeError:
            raise Refusal("PYRAMID_MAINTAINER must be text in UTF-8, as "
                          "the packages hold it") from None
        # (The MSI's Manufacturer, before anything is built.)
        pack.msi_manufacturer(given.maintainer)
    source = os.path.realpath(given.source)
    check_keys_outside(given, source)
    version = project_version(source)
    check_checkout(given, source, version)
    releases = news.parse(os.path.join(source, "NEWS.md"))
    newest, date, _ = releases[0]
    if newest != version:
        raise Refusal("NEWS.md's newest release is %s, project() in "
                      "CMakeLists.txt says %s: a release needs both the same"
                      % (newest, version))
    epoch = release_time(version, date)
    wrong = manifests.check(given.winget_id, given.url)
    if wrong:
        raise Refusal(wrong)
    with open(os.path.join(source, "cmake", "platforms.json"),
              encoding="utf-8") as f:
        rows = json.load(f)["platforms"]
    versions = tuple(release[0] for release in releases)
    signing_lacks, signing = check_signing(given, versions, rows)
    layout_lacks, layout, layout_key = check_layout(
        given, signing["signing_key"])
    check_missing(sorted(set(lacking(rows)) | set(signing_lacks)
                         | set(layout_lacks)))
    build = os.path.join(source, "build")
    check_folders(build, rows, write)
    table = formats.table(source)
    return Plan(source=source, build=build, dist=os.path.join(build, "dist"),
                cmake=given.cmake, cpack=given.cpack, version=version,
                date=date, epoch=epoch, versions=versions,
                rows=frozen(rows), formats=frozen(table),
                outputs=frozen([
                    {"name": formats.file_name(kind, name, row, version,
                                               table),
                     "format": kind, "platform": name}
                    for name, row in rows.items() for kind in row["formats"]]),
                files=frozen({what: formats.release_file(what, version)
                              for what in formats.RELEASE_FILES}),
                maintainer=given.maintainer, layout=layout,
                layout_key=layout_key, source_archive=given.source_archive,
                url=given.url, winget_id=given.winget_id,
                **signing)


def published(plan):
    """What the release writes in build/dist/, by name, a folder's ending
    in /: its platforms' files and its own, those of its layout and its
    signatures where it has them."""
    left_out = (() if plan.layout else formats.WITH_LAYOUT) + (
        () if plan.signing_key else formats.SIGNED)
    return sorted([output["name"] for output in plan.outputs] + [
        name for what, name in plan.files.items() if what not in left_out])


def describe(plan):
    """The plan as a person or a program reads it: the version and date,
    the platforms and their files, every file published, what signs what,
    and the history carried."""
    signed = {}
    for output in plan.outputs:
        by = plan.formats[output["format"]]["signed"]
        if by:
            signed.setdefault(by, []).append(output["name"])
    signing = []
    if plan.signing_key:
        signing.append({"kind": "OpenPGP", "key": plan.signing_key,
                        "signs": [plan.files[what] for what in [
                            "sums_signature", "buildinfo", "apt", "rpm"]]
                        + signed.get("rpm", [])})
    if plan.windows_cert:
        signing.append({"kind": "Authenticode, the certificate",
                        "key": plan.windows_cert,
                        "timestamp": plan.windows_timestamp,
                        "signs": signed.get("authenticode", [])
                        + signed.get("authenticode-file", [])})
    if plan.layout:
        signing.append({"kind": "in-toto layout, made apart",
                        "key": plan.layout_key,
                        "signs": [plan.files["layout"]]})
    rows = {name: {"formats": list(row["formats"]),
                   "files": [output["name"] for output in plan.outputs
                             if output["platform"] == name]}
            for name, row in plan.rows.items()}
    return {
        "version": plan.version, "date": plan.date.isoformat(),
        "epoch": plan.epoch, "platforms": rows,
        "files": published(plan), "signing": signing,
        "versions": list(plan.versions),
        "carries": sorted({name for _, name in plan.carried})}

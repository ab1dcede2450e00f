"""What the test modules share: the program under test and how to run it, the
figure it must draw, what each group of tests needs to run, and the helpers
of the modules that look at what a release hands out.

A module's groups run by naming them: contract.py Figures, packages.py
Packages, and so on. Settings come from the environment:

  PYRAMID          the program under test
  EMULATOR         the command that runs it here, when it is built for
                   another system (/usr/lib/wine/wine64, qemu-aarch64, or
                   qemu-arm -L /usr/arm-linux-gnueabihf); found on the PATH
  QEMU_CPU         the processor that qemu plays, where it is the emulator
  PYRAMID_WINDOWS  1 when it is the Windows build: its figure's line ends
                   are CRLF
  CAUSES           a helper built against the program's C library, which
                   prints how that library words the causes of failures
  NEEDS            the Debian packages that its platform needs
  PLATFORMS        cmake/platforms.json, the platforms a release ships
  RECORD           the record of the program's build (pyramid.json): what
                   the build learnt (its platform, C library, map, notices,
                   the files it ships, what it links), which the tests
                   hold to what they find by their own routes
  PACKAGES         the folder where the build's packages were made

and from the variables each module names for its own groups.

Run as a program with the argument "packages", this file prints the Debian
packages that every group together needs, for the tests' setup to install;
with "release-packages", those that the platforms of a release need too;
with "install", the architectures to add and packages, it installs them;
with "absent" and packages, it names those that this system's sources lack.
"""

import datetime
import functools
import glob
import io
import json
import os
import pwd
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
import zipfile

PROGRAM = os.environ.get("PYRAMID", "")
WINDOWS = os.environ.get("PYRAMID_WINDOWS") == "1"
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
COMMAND = [shutil.which(word) or word for word in EMULATOR[:1]] \
    + EMULATOR[1:] + [PROGRAM]
EOL = b"\r\n" if WINDOWS else b"\n"
PROMPT = b"Enter pyramid size: "

# No run of a program under test may write more than this to a file, so
# that a wrong program that draws without end cannot fill the disk. Every
# figure the tests compare in full is far smaller.
OUTPUT_CAP = 64 << 20


def figure(size, eol=b"\n"):
    """The inverted pyramid of a size, drawn from its geometry: on a grid
    2*size-1 columns wide, row r holds an asterisk wherever the column is at
    most size-1-r away from the centre column; blanks at the end are cut."""
    centre = size - 1
    rows = []
    for row in range(size):
        reach = size - 1 - row
        cells = "".join("*" if abs(col - centre) <= reach else " "
                        for col in range(2 * size - 1))
        rows.append(cells.rstrip().encode() + eol)
    return b"".join(rows)


def read(path):
    with open(path, "rb") as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def record():
    """The record of the build under test (RECORD), read once."""
    with open(os.environ["RECORD"], encoding="utf-8") as f:
        return json.load(f)


def left_out(path):
    """Why the build of a record left its notices out, or None."""
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("linked", {}).get("left_out")


def run(data=None, args=(), stdout=None, preexec_fn=None, stdin=None,
        command=None, while_running=None):
    """Runs the program (or command) to its end, with data (or, if it is
    None, stdin) on its standard input: its status, its standard output
    (unless stdout names where it goes instead) and its standard error.
    while_running, if given, is called with the process once it started.
    Output goes through files, not pipes, since Wine's helper processes keep
    a pipe open for seconds after the program ends; each file may take
    OUTPUT_CAP bytes at most, and a run that reaches that fails the test."""
    def cap_then_set_up():
        resource.setrlimit(resource.RLIMIT_FSIZE, (OUTPUT_CAP, OUTPUT_CAP))
        if preexec_fn:
            preexec_fn()

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        with subprocess.Popen((command or COMMAND) + list(args),
                              stdin=subprocess.PIPE if data is not None
                              else stdin,
                              stdout=out if stdout is None else stdout,
                              stderr=err,
                              preexec_fn=cap_then_set_up) as proc:
            try:
                if while_running:
                    while_running(proc)
                proc.communicate(data, timeout=120)
            finally:
                proc.kill()
        for stream in (out, err):
            if stream.seek(0, os.SEEK_END) >= OUTPUT_CAP:
                raise AssertionError("%s wrote %d bytes or more, the cap on "
                                     "a test's output" % (proc.args,
                                                          OUTPUT_CAP))
            stream.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode,
                                           out.read(), err.read())


def first_bytes(stdin, count):
    """The first count bytes of the output (fewer if it ends sooner); then the
    program is stopped."""
    with subprocess.Popen(COMMAND, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as proc:
        watchdog = threading.Timer(120, proc.kill)
        watchdog.start()
        try:
            proc.stdin.write(stdin)
            proc.stdin.close()
            chunks = []
            got = 0
            while got < count:
                chunk = proc.stdout.read1(count - got)
                if not chunk:
                    break
                chunks.append(chunk)
                got += len(chunk)
        finally:
            watchdog.cancel()
            proc.kill()
    return b"".join(chunks)


def python_with(module):
    """A Python that can import module: this one, or Debian's own, which is
    where Debian's python3-* packages install theirs."""
    for python in [sys.executable, "/usr/bin/python3"]:
        if os.path.isfile(python) and subprocess.run(
                [python, "-c", "import " + module], capture_output=True,
                check=False).returncode == 0:
            return python
    return None


@functools.lru_cache(maxsize=None)
def causes():
    """How the program's C library words the causes of failures, by their
    errno names, as the CAUSES helper prints them (asked once)."""
    said = subprocess.run(COMMAND[:-1] + [os.environ["CAUSES"]],
                          capture_output=True, check=True).stdout.decode()
    return dict(line.rstrip("\r").split(": ", 1)
                for line in said.splitlines())


# What the modules that look at what a release hands out share.

def speak_c():
    """Every tool whose output a test reads speaks the same language, and
    gives times in UTC (rpm prints a changelog's dates in local time)."""
    os.environ["LC_ALL"] = "C"
    os.environ.pop("LANGUAGE", None)
    os.environ["TZ"] = "UTC0"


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
    """The one component that a file of a package, or a member of it,
    belongs to, or None: of the components whose pattern names the package,
    the one whose pattern for members names the member, else the one with
    no such pattern. Two that claim it are a fault of components.json."""
    claiming = {name: component for name, component in components.items()
                if package and re.search(component["package"], package)}
    specific = [name for name, component in claiming.items()
                if "members" in component and member
                and re.search(component["members"], member)]
    general = [name for name, component in claiming.items()
               if "members" not in component]
    chosen = specific or general
    if len(chosen) > 1:
        raise AssertionError("%s(%s) is claimed by %s" % (
            package, member, " and ".join(chosen)))
    return chosen[0] if chosen else None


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


def words(text):
    """A text's words, for comparing quotes: white space aside, and a line
    of a lone dot, which stands for an empty one in Debian's format."""
    return " ".join(re.sub(r"(?m)^[ \t]*\.[ \t]*$", " ", text).split())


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


def formats():
    """The formats of the files a release ships, by name, as
    cmake/formats.json, beside the table of platforms, gives them."""
    path = os.path.join(os.path.dirname(os.environ.get("PLATFORMS") or
                                        os.path.join(os.path.dirname(
                                            os.path.abspath(__file__)), "..",
                                            "cmake", "platforms.json")),
                        "formats.json")
    with open(path) as f:
        return json.load(f)["formats"]


def platform_files(version, name):
    """The files a release ships of a platform, by its row: one of each of
    its formats, named as cmake/formats.json says."""
    row = platforms()[name]
    facts = {"name": "pyramid", "version": version, "platform": name,
             "rpm": row["rpm"], "folder": "pyramid-%s-%s-%s" % (
                 version, row["system"].lower(), row["processor"])}
    return [re.sub(r"\{(\w+)\}", lambda field: facts[field.group(1)],
                   formats()[kind]["file"]) for kind in row["formats"]]


def release_files(version):
    """The files (and folders) a release writes, from the platforms it
    ships, each with the components linked into the program it holds
    (None for no program)."""
    names = {"pyramid-%s.tar.gz" % version: None, "SHA256SUMS": None,
             "pyramid-%s.spdx.json" % version: None,
             "pyramid_%s.buildinfo" % version: None,
             # The Windows package managers' manifests, in folders.
             "winget": None, "scoop": None}
    for name, row in platforms().items():
        for file_name in platform_files(version, name):
            names[file_name] = sorted(row["links"])
    return names


def check_shipped(test):
    """The packages that packing made (in the folder CPack had it write to,
    beside CPack's own .json of each), the files that the build's record
    says it ships, and those the tests expect of its platform, are the
    same: a format made and not shipped, or shipped and not tested, is
    named."""
    found = glob.glob(os.path.join(os.environ["PACKAGES"], "_CPack_Packages",
                                   "*", "External", "*"))
    made = sorted(os.path.basename(path) for path in found
                  if os.path.isfile(path)
                  and not os.path.isdir(re.sub(r"\.json$", "", path)))
    listed = sorted(entry["name"] for entry in record()["files"])
    test.assertEqual(made, listed, "made by packing, and listed in the "
                     "build's record")
    test.assertEqual(listed, sorted(platform_files(
        os.environ["VERSION"], record()["platform"])),
        "listed in the build's record, and expected by the tests")


def member(package, name):
    """The bytes of a file in a package, by its path there."""
    name = name.lstrip("./")
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            return archive.read(name)
    if package.endswith(".msi"):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["msiextract", "-C", folder, package],
                           capture_output=True, check=True)
            return read(os.path.join(folder, name))
    with tarfile.open(fileobj=io.BytesIO(package_tarball(package))) as tar:
        for info in tar.getmembers():
            if info.name.lstrip("./") == name:
                return tar.extractfile(info).read()
    raise AssertionError("%s holds no %s" % (package, name))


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


def readme_file(path):
    """A file whose text the README gives users, as it gives it: the block
    of code that follows its first mention of the file's path."""
    text = read(os.path.join(os.environ["SOURCE_DIR"], "README.md")).decode()
    return re.search(r"`%s`.*?\n```\n(.*?)```" % re.escape(path), text,
                     re.DOTALL).group(1)


def reuse_lint(test, folder):
    """REUSE's linter finds every file's copyright and license."""
    lint = subprocess.run(["reuse", "--root", folder, "lint"],
                          capture_output=True, text=True, check=False)
    test.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)


def one_line_refusal(test, result, wanted):
    """A refusal: a failure whose message says what is wanted on one line."""
    said = result.stdout + result.stderr
    test.assertNotEqual(result.returncode, 0, said)
    lines = [line for line in said.splitlines() if wanted in line]
    test.assertEqual(len(lines), 1, said)


def source_files():
    """The project's files: those git tracks or would (not ignored), or,
    out of a checkout (the source archive), those below its folder but the
    build tree."""
    source = os.environ["SOURCE_DIR"]
    listed = subprocess.run(["git", "-C", source, "ls-files", "--cached",
                             "--others", "--exclude-standard"],
                            capture_output=True, text=True, check=False)
    if listed.returncode == 0:
        return listed.stdout.splitlines()
    return [os.path.relpath(os.path.join(folder, name), source)
            for folder, folders, names in os.walk(source)
            if os.path.relpath(folder, source).split(os.sep)[0] != "build"
            for name in names]


# What a group needs beyond Python: commands, and the Debian packages that
# bring them. "python:MODULE" stands for a Python that has that module.
NEEDS = {
    "Linkage": {"readelf": "binutils"},
    "Manual": {"mandoc": "mandoc", "groff": "groff-base"},
    "Packages": {"dpkg-deb": "dpkg", "dpkg-gencontrol": "dpkg-dev",
                 "dpkg-shlibdeps": "dpkg-dev", "rpmbuild": "rpm",
                 "rpm2archive": "rpm2cpio", "lintian": "lintian",
                 "rpmlint": "rpmlint", "readelf": "binutils"},
    "WindowsImports": {
        "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64"},
    "WindowsPackage": {
        "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64",
        "python:pefile": "python3-pefile"},
    "Project": {"reuse": "reuse", "python:markdown": "python3-markdown"},
    "Notices": {"dpkg": "dpkg", "git": "git",
                "python:debian": "python3-debian"},
    "Builders": {"git": "git", "rpmbuild": "rpm", "dpkg-deb": "dpkg",
                 "dpkg-gencontrol": "dpkg-dev", "lintian": "lintian",
                 "rpmlint": "rpmlint"},
    "Release": {"git": "git", "rpmbuild": "rpm",
                "dpkg-gencontrol": "dpkg-dev",
                "sha256sum": "coreutils", "reuse": "reuse",
                "rpm2archive": "rpm2cpio", "lintian": "lintian",
                "rpmlint": "rpmlint",
                "python:license_expression": "python3-license-expression"},
    "Signing": {"gpg": "gnupg", "gpgv": "gpgv", "sqv": "sqv",
                "openssl": "openssl",
                # Installed, as a user's PATH lacks /usr/sbin, where it is;
                # only root runs it.
                "package:debootstrap": "debootstrap",
                "python:yaml": "python3-yaml", "msiinfo": "msitools",
                # A key in a token, as SoftHSM keeps one.
                "softhsm2-util": "softhsm2", "pkcs11-tool": "opensc",
                "package:libengine-pkcs11-openssl":
                    "libengine-pkcs11-openssl",
                "rpmsign": "rpm", "apt-ftparchive": "apt-utils",
                "createrepo_c": "createrepo-c", "dnf": "dnf",
                "osslsigncode": "osslsigncode", "dpkg-deb": "dpkg",
                "lintian": "lintian", "rpmlint": "rpmlint",
                # (To make a certificate that expires soon.)
                "faketime": "faketime"},
    "Processors": {"qemu-arm": "qemu-user", "cmake": "cmake"},
}
# The signed release's clients, the same tools.
NEEDS["Clients"] = NEEDS["Signing"]
NEEDS["Rebuilds"] = dict(NEEDS["Signing"], **{
    "locale:fr_FR.UTF-8": "locales-all"})
# What the rebuilds' test uses where this system has it (Debian 13 has no
# in-toto), and goes without where it has not, saying so: the rebuilders'
# links, their layout and the users' checks of them.
INTOTO = {"in-toto-verify": "in-toto"}


def platforms():
    """The platforms a release ships, by name, in the table's order."""
    path = os.environ.get("PLATFORMS") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "cmake",
        "platforms.json")
    with open(path) as f:
        return json.load(f)["platforms"]


# Processors that no platform ships, each with Debian's glibc cross
# compiler for it: a plain build for each is tested under qemu (the
# Processors group). Each: the processor as uname -m gives it, the GNU
# triplet of its compiler and multiarch folder, its qemu, and what the
# builder adds when configuring (one builds as a distribution would,
# linked dynamically).
PROCESSORS = [("armv7l", "arm-linux-gnueabihf", "qemu-arm", []),
              ("i686", "i686-linux-gnu", "qemu-i386", []),
              ("s390x", "s390x-linux-gnu", "qemu-s390x", []),
              ("riscv64", "riscv64-linux-gnu", "qemu-riscv64", []),
              ("ppc64le", "powerpc64le-linux-gnu", "qemu-ppc64le",
               ["-DPYRAMID_STATIC=OFF"])]
for _, triplet, _, _ in PROCESSORS:
    NEEDS["Processors"][triplet + "-g++"] = "g++-" + triplet.replace("_", "-")


def shipped_needs():
    """What each group that builds every platform needs of them: each
    platform's Debian packages, as dpkg has them."""
    return {"package:" + package: package
            for row in platforms().values() for package in row["needs"]}


for group in ["Release", "Signing"]:
    NEEDS[group].update(shipped_needs())
# What the builders' tests build: the first platform of the table, and the
# one that ships an MSI.
NEEDS["Builders"].update({"package:" + package: package
                          for number, row in enumerate(platforms().values())
                          if number == 0 or "msi" in row["formats"]
                          for package in row["needs"]})

# What the release test uses where it can, and goes without where it
# cannot, saying so: reprotest and what its variations need.
REPROTEST = {"reprotest": "reprotest", "diffoscope": "diffoscope-minimal",
             "disorderfs": "disorderfs", "faketime": "faketime",
             "locale:et_EE.UTF-8": "locales-all"}


def found(command):
    if command.startswith("package:"):
        return subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", command[len("package:"):]],
            capture_output=True, text=True,
            check=False).stdout == "install ok installed"
    if command.startswith("python:"):
        return python_with(command[len("python:"):]) is not None
    if command.startswith("locale:"):
        return subprocess.run(["locale", "-a"], capture_output=True,
                              text=True, check=False).stdout.count(
            command[len("locale:"):].replace("UTF-8", "utf8")) > 0
    return shutil.which(command) is not None


def missing(group):
    """The packages a group lacks, or a reason it cannot run."""
    needs = dict(NEEDS.get(group, {}))
    if EMULATOR:
        needs[EMULATOR[0]] = os.environ.get("NEEDS", EMULATOR[0])
    if any(command.startswith("package:") for command in needs):
        # What dpkg has installed cannot be known without its database.
        said = subprocess.run(["dpkg-query", "-W", "dpkg"],
                              capture_output=True, text=True, check=False)
        if said.returncode:
            return "dpkg's database cannot be read here: %s" % " ".join(
                said.stderr.split())
    lacking = sorted({package for command, package in needs.items()
                      if not found(command)})
    if lacking:
        return "apt-get install " + " ".join(lacking)
    if PROGRAM and not os.path.isfile(PROGRAM):
        return "%s was not built" % PROGRAM
    if "RECORD" in os.environ:
        if not os.path.isfile(os.environ["RECORD"]):
            return "the build wrote no record, %s (it needs python3-debian)" \
                % os.environ["RECORD"]
        why = left_out(os.environ["RECORD"])
        if why and group in ("Notices", "Packages", "WindowsPackage"):
            return "the build left the notices out: %s" % why
    return None


def main():
    """Runs the groups named on the command line. Where a group's commands
    are missing, its program was not built, or every test skipped itself,
    it exits with status 77, which CTest reports as skipped."""
    groups = sys.argv[1:]
    for group in groups:
        reason = missing(group)
        if reason:
            print("skipped: %s needs what is missing (%s)" % (group, reason))
            sys.exit(77)
    result = unittest.main(module="__main__",
                           argv=[sys.argv[0], "-v"] + groups,
                           exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        for reason in dict.fromkeys(reason for _, reason in result.skipped):
            print("skipped: %s" % reason)
        sys.exit(77)


# The groups that only the release's tests run (PYRAMID_RELEASE_TESTS):
# the platforms' own, and the release's.
RELEASE_GROUPS = ["WindowsImports", "WindowsPackage", "Release", "Builders",
                  "Signing", "Clients", "Rebuilds", "Processors"]


def installed_versions(native):
    """Every installed package, by name as apt gives it (with its
    architecture where that is not the native one): its version and its
    source's name."""
    said = subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${binary:Package}\t"
         "${Version}\t${source:Package}\n"],
        capture_output=True, text=True, check=True).stdout
    return {re.sub(":%s$" % native, "", name): (version, source)
            for status, name, version, source
            in (line.split("\t") for line in said.splitlines())
            if status.startswith("ii")}


def absent_from_sources(packages, apt_options):
    """The packages that apt has no version of to install: this release of
    Debian lacks them."""
    said = subprocess.run(["apt-cache", *apt_options, "policy", *packages],
                          capture_output=True, text=True, check=False,
                          env=dict(os.environ, LC_ALL="C")).stdout
    offered = set(re.findall(r"^(\S+):\n\s+Installed: .*\n\s+Candidate: "
                             r"(?!\(none\))", said, re.MULTILINE))
    return [name for name in packages if name not in offered]


def apt_architectures(architectures):
    """dpkg's native architecture, those it has, and apt's options that
    take those and the architectures given too, as if dpkg had them."""
    native = output("dpkg", "--print-architecture").strip()
    known = [native] + output("dpkg", "--print-foreign-architectures").split()
    return native, known, [
        option for name in dict.fromkeys(known + architectures)
        for option in ("-o", "APT::Architectures::=" + name)]


# The sources of what builds the programs: the compilers, the C libraries
# and binutils.
TOOLCHAIN = re.compile(r"(gcc-\d+|gcc-defaults|glibc|binutils|musl)$")


def install(packages, architectures):
    """Installs packages, as root, in one apt-get call without what they
    merely recommend, letting apt upgrade what it must for them, as a plain
    apt-get install would; a package for another architecture
    (musl-dev:arm64) has that architecture added to dpkg. Before it changes
    anything it says, in one line, what it installs, how many installed
    packages it upgrades, each upgraded one that builds the programs with
    both versions, and the architectures it adds; after, what it did. A
    package this system's sources lack is named in one line and left out.
    Its status: 0 when installed, 1 when apt could not."""
    native, known, apt = apt_architectures(architectures)
    adding = [name for name in architectures if name not in known]
    env = dict(os.environ, LC_ALL="C", DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(["apt-get", *apt, "update", "-qq"], env=env,
                      check=False).returncode:
        print("tools: apt-get update failed: nothing is installed")
        return 1
    absent = absent_from_sources(packages, apt)
    if absent:
        print("tools: this system's sources have no %s: the tests go "
              "without %s, saying what they leave out (doc/BUILDING.md)"
              % (", ".join(absent), "it" if len(absent) == 1 else "them"))
        packages = [name for name in packages if name not in absent]
        if not packages:
            return 0
    command = ["apt-get", *apt, "install", "--no-install-recommends"]
    trial = subprocess.run(command + ["--simulate", *packages],
                           capture_output=True, text=True, check=False,
                           env=env)
    if trial.returncode:
        print("tools: apt-get cannot install them: %s"
              % " ".join(trial.stderr.split()))
        return 1
    before = installed_versions(native)
    print("tools: installing %s" % plan(trial.stdout, before, packages,
                                        adding))
    sys.stdout.flush()
    for name in adding:
        subprocess.run(["dpkg", "--add-architecture", name], check=True)
    result = subprocess.run(command + ["-y", "-qq", *packages], env=env,
                            check=False)
    after = installed_versions(native)
    changed = sorted(name for name in before
                     if after.get(name, before[name]) != before[name])
    print("tools: installed %d packages and upgraded %d%s" % (
        len(set(after) - set(before)), len(changed),
        "" if not result.returncode else "; apt-get failed (%d)"
        % result.returncode))
    return 1 if result.returncode else 0


def plan(simulated, before, packages, architectures):
    """What apt's simulation of an install says it will do, in words."""
    upgrades = re.findall(r"^Inst (\S+) \[(\S+)\] \((\S+)", simulated,
                          re.MULTILINE)
    added = re.findall(r"^Inst \S+ \(", simulated, re.MULTILINE)
    toolchain = ["%s %s -> %s" % upgrade for upgrade in upgrades
                 if upgrade[0] in before
                 and TOOLCHAIN.match(before[upgrade[0]][1])]
    said = "%d packages for the tests (%s), upgrading %d installed ones" % (
        len(added), " ".join(packages), len(upgrades))
    if upgrades:
        said += "; of what builds the programs, %s" % (
            ", ".join(toolchain) if toolchain else "none")
    if architectures:
        said += "; adding %s to dpkg's architectures (undo: remove those " \
                "packages, then dpkg --remove-architecture)" % " and ".join(
                    architectures)
    return said


if __name__ == "__main__" and sys.argv[1:2] == ["install"]:
    # For the tools setup: install ARCHITECTURES PACKAGES..., the
    # architectures to add comma-separated (and ending in one).
    sys.exit(install(sys.argv[3:], [name for name in sys.argv[2].split(",")
                                    if name]))

if __name__ == "__main__" and sys.argv[1:2] == ["absent"]:
    # For the tools setup: absent PACKAGES... prints those of the packages
    # (of dpkg's architectures) that this system's sources lack.
    print(" ".join(absent_from_sources(sys.argv[2:],
                                       apt_architectures([])[2])))
    sys.exit(0)

if __name__ == "__main__" and sys.argv[1:2] == ["left-out"]:
    # For the packages' setup: why the build left the notices out, if so.
    print(left_out(sys.argv[2]) or "")
    sys.exit(0)

if __name__ == "__main__" and sys.argv[1:] in (["packages"],
                                               ["release-packages"]):
    release = sys.argv[1] == "release-packages"
    groups = [needs for group, needs in NEEDS.items()
              if release or group not in RELEASE_GROUPS]
    optional = [REPROTEST, INTOTO] if release else []
    everything = [package for needs in groups + optional
                  for package in needs.values()]
    print(" ".join(sorted(set(" ".join(everything).split()))))

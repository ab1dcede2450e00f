"""The formats of the files a release ships, as cmake/formats.json gives
them: each file's name, where its program is inside it, what signs it and
how a published one is held to a rebuilt one."""

import fnmatch
import json
import os


def table(source):
    """cmake/formats.json's formats, by name."""
    with open(os.path.join(source, "cmake", "formats.json"),
              encoding="utf-8") as f:
        return json.load(f)["formats"]


def of(name, formats):
    """The format of a file, by its name: the one its name ends in, the
    longest first (a .tar.gz is not a .gz), or None."""
    return next((kind for kind in sorted(formats, key=len, reverse=True)
                 if name.endswith("." + kind)), None)


def file_name(kind, platform, row, version, formats):
    """The name of the platform's file of the format, as its row and the
    format's file give it."""
    folder = "pyramid-%s-%s-%s" % (version, row["system"].lower(),
                                   row["processor"])
    return formats[kind]["file"].format(name="pyramid", version=version,
                                        platform=platform, rpm=row.get("rpm"),
                                        folder=folder)


def patterns(formats):
    """Every file of every format, as a pattern of names: *.deb, ..."""
    return ["*." + kind for kind in formats]


def is_program(member, kind, formats):
    """Whether a member of a file of the format is its program, as the
    format gives its path (in any folder that {folder} stands for)."""
    wanted = formats[kind]["program"].replace("{folder}", "*").replace(
        "{name}", "pyramid")
    return fnmatch.fnmatchcase(member.lstrip("./"), wanted)


# The files a release writes of its own, beside the platforms' packages.
RELEASE_FILES = {"source": "pyramid-{version}.tar.gz",
                 "buildinfo": "pyramid_{version}.buildinfo",
                 "bill": "pyramid-{version}.spdx.json",
                 "sums": "SHA256SUMS",
                 "manifests": "winget/",
                 "scoop": "scoop/",
                 # Those of a release with rebuilders.
                 "layout": "pyramid.layout",
                 "layout_key": "pyramid-layout-key.gpg",
                 # Those of a signed release.
                 "sums_signature": "SHA256SUMS.asc",
                 "keyring": "pyramid-archive-keyring.gpg",
                 "keyring_armored": "pyramid-archive-keyring.asc",
                 "apt": "apt/",
                 "rpm": "rpm/"}
# Which of them a release publishes, by what it has.
WITH_LAYOUT = ("layout", "layout_key")
SIGNED = ("sums_signature", "keyring", "keyring_armored", "apt", "rpm")


def release_file(what, version):
    """The name of a file of the release's own, of the version."""
    return RELEASE_FILES[what].format(version=version)

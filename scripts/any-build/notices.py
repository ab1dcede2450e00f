#!/usr/bin/env python3
"""What a package says of the code inside its program, from
cmake/components.json and the quotes in doc/notices/. Run by the build,
once the program is linked, as

  notices.py RECORD

RECORD is the build's record (pyramid.json), whose settings from
configuring say what to write and where: for Linux,
/usr/share/doc/pyramid/copyright in Debian's machine-readable format
(copyright-format 1.0): pyramid's own files as Files paragraphs, what the
program holds of other projects in the header's Copyright and License
fields (the format has no paragraph for code that is not in the source),
and a License paragraph for each license named; for Windows, NOTICES.txt,
with Windows line ends. Into the record it writes, as "linked", what
scripts/any-build/linked.py finds the program holds (its objects, Debian
packages, holders, Static-Built-Using) and the SPDX expression of it all,
for the RPM's License tag.

Where a component's Debian package has a machine-readable copyright file,
its holders and licenses are derived from it, from what the linker's map
shows was linked in (scripts/any-build/linked.py): a license or an object
that cmake/components.json does not describe stops the build, naming them.
Where this machine cannot tell what was linked in (no dpkg, a compiler that
no Debian package installed), or a quote is not in this machine's copyright
file (another release of Debian words it otherwise), it writes no notices
and says so in a line, and in the record, as "linked": {"left_out": why}:
the program is whole without them, and only packing needs them."""

import glob
import json
import os
import sys

from debian import copyright as debian_copyright

import linked as linker
from tools import Failed


def read(source, path):
    with open(os.path.join(source, path), encoding="utf-8") as f:
        return f.read().strip("\n")


def field_body(text):
    """A text as the body of a field: each line indented by one blank, an
    empty line as " .". """
    return "\n".join(" " + line if line.strip() else " ."
                     for line in text.split("\n"))


def unique(items):
    return list(dict.fromkeys(items))


def main():
    record_path = sys.argv[1]
    with open(record_path, encoding="utf-8") as f:
        record = json.load(f)
    source = record["source"]
    components = linker.components(source)["components"]
    names = record["links"]
    # Written anew, or not at all.
    if os.path.exists(record["notices"]):
        os.remove(record["notices"])
    try:
        found = linker.facts(components, names, record["map"],
                             record["platform"], dict(os.environ, LC_ALL="C"))
        # Of each component, the parts that the program holds, with their
        # holders.
        linked = []
        for name in names:
            component = dict(components[name], parts=[])
            for part, holders in zip(components[name]["parts"],
                                     found["holders"][name]):
                if holders is not None:
                    component["parts"].append(dict(part, copyright=holders))
            linked.append(component)
        parts = [part for component in linked for part in component["parts"]]
        for part in parts:
            check_quote(source, part)
    except Failed as error:
        # The program is whole without them: only its packages need them.
        print("The notices are left out, and no package can be made: %s"
              % error)
        found = {"left_out": str(error)}
    except linker.Undescribed as error:
        sys.exit("notices.py: %s" % error)
    else:
        if record["notices_format"] == "windows":
            text = windows(linked, read, source)
        else:
            text = debian(record, linked, parts)
        with open(record["notices"], "w", encoding="utf-8", newline="") as f:
            f.write(text)
        found["license"] = " AND ".join(unique(
            ["MIT"] + [part["spdx"] for part in parts]))
    record["linked"] = found
    with open(record_path + ".new", "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(record_path + ".new", record_path)


def words(text):
    """A text's words, for finding a quote: white space, and the lines that
    stand for empty ones in Debian's format, aside."""
    return " ".join(" ".join(line for line in text.splitlines()
                             if line.strip() != ".").split())


def check_quote(source, part):
    """A part's text, where it quotes a Debian copyright file, must be in
    this machine's: another release of Debian may word it otherwise, and
    the notices then say what this machine's package says, or nothing."""
    if "quoted_from" not in part:
        return
    paths = sorted(glob.glob(part["quoted_from"]))
    quote = words(read(source, part["text"]))
    for path in paths:
        with open(path, encoding="utf-8") as f:
            if quote in words(f.read()):
                return
    raise linker.Unknown(
        "%s quotes %s, which on this machine %s" % (
            part["text"], part["quoted_from"],
            "says it otherwise (another release of Debian?)" if paths
            else "is not there"))


def component_spdx(component):
    return " AND ".join(unique(part["spdx"] for part in component["parts"]))


# The project's own licenses, as REUSE names them, and as Debian does.
DEBIAN_NAMES = {"MIT": "Expat",
                "LicenseRef-verbatim-notices": "verbatim-notices"}


# What the notices add of a program linked dynamically.
DYNAMIC = (" Of the C library, only its start files are linked in: the "
           "program loads the rest, the system's shared C library (libc.so.6, "
           "of the package libc6, on which this package depends), when it "
           "runs.")


def debian(record, linked, parts):
    """The Linux packages' copyright file, in Debian's format: pyramid's
    own paragraphs, as .reuse/dep5 gives them, then a paragraph for each
    license, with the licenses of what the program links."""
    source = record["source"]
    # pyramid's own files, as .reuse/dep5 gives them in the same format.
    with open(os.path.join(source, ".reuse", "dep5"),
              encoding="utf-8") as f:
        own = list(debian_copyright.Copyright(
            f, strict=False).all_files_paragraphs())
    texts = own_texts(source)
    names = unique(["Expat"] + [part["debian"] for part in parts])
    paragraphs = [debian_header(record, linked, parts, own, names)] + [
        "Files: %s\nCopyright: %s\nLicense: %s" % (
            "\n       ".join(paragraph.files),
            "\n           ".join(
                line.strip() for line in paragraph.copyright.splitlines()),
            DEBIAN_NAMES[paragraph.license.synopsis])
        for paragraph in own]
    # A license with an exception: the exception's text in its paragraph,
    # and the license's own (where its whole text is) in one of its own.
    for part in parts:
        base = part["debian"].split(" with ")[0]
        if base != part["debian"]:
            names.append(base)
            texts.setdefault(base, wrap(part["more"]))
            texts.setdefault(part["debian"], read(source, part["text"]))
            continue
        body = [read(source, part["text"])] if "text" in part else []
        if "more" in part:
            body.append(wrap(part["more"]))
        texts.setdefault(part["debian"], "\n\n".join(body))
    for name in unique(names + [DEBIAN_NAMES[paragraph.license.synopsis]
                                for paragraph in own]):
        paragraphs.append("License: %s\n%s" % (name, field_body(texts[name])))
    return "\n\n".join(paragraphs) + "\n"


def own_texts(source):
    """The texts of pyramid's own licenses, by their Debian names: the MIT
    license's below its copyright line."""
    texts = {}
    for spdx, name in DEBIAN_NAMES.items():
        if spdx == "MIT":
            text = read(source, "LICENSE")
            texts[name] = text[text.index("\nCopyright "):].split(
                "\n", 2)[2].strip("\n")
        else:
            texts[name] = read(source, os.path.join(
                "LICENSES", spdx + ".txt"))
    return texts


def debian_header(record, linked, parts, own, names):
    """The copyright file's header paragraph: the holders and licenses of
    the program as a whole, and what it links."""
    holders = unique([line.strip() for line in
                      own[0].copyright.splitlines()]
                     + [holder for part in parts
                        for holder in part["copyright"]])
    held = "; ".join("%s (%s)" % (component["summary"], " and ".join(
        unique(part["debian"] for part in component["parts"])))
        for component in linked)
    return "\n".join([
        "Format: https://www.debian.org/doc/packaging-manuals/"
        "copyright-format/1.0/",
        "Upstream-Name: pyramid",
        "Source: pyramid-%s.tar.gz, the source archive published with these"
        % record["version"],
        " packages, made by cmake -P cmake/release.cmake",
        "Copyright: " + "\n           ".join(holders),
        "License: " + " and ".join(names),
        "Comment: The program, /usr/bin/pyramid, holds pyramid's own code"
        " and, linked",
        field_body(wrap("in statically when it was built, code of other "
                        "projects, taken from the build machine's Debian "
                        "packages: %s. That code is not in the source "
                        "archive: the package's Static-Built-Using field "
                        "and the bill of materials published with the "
                        "release name the Debian source packages it came "
                        "from, and their versions. The holders and "
                        "licenses above are those of the program as a "
                        "whole.%s" % (held, DYNAMIC if record["linkage"] ==
                                      "dynamic" else ""))),
    ])


def windows(linked, read_text, source):
    listed = "".join("- %s: %s\n" % (component["summary"],
                                     component_spdx(component))
                     for component in linked)
    text = ("pyramid.exe holds pyramid's own code (MIT, see LICENSE.txt) "
            "and, linked in\nwhen it was built, code of these projects:\n\n"
            + listed + "\nTheir notices follow, as their licenses ask.")
    for component in linked:
        text += "\n\n\n" + component["summary"][0].upper() \
            + component["summary"][1:]
        for part in component["parts"]:
            if "covers" in part:
                text += "\n\n" + part["covers"][0].upper() \
                    + part["covers"][1:] + ":"
            if part["copyright"]:
                text += "\n\nCopyright " + ", ".join(part["copyright"])
            if "text" in part:
                text += "\n\n" + read_text(source, part["text"])
            if "more" in part:
                text += "\n\n" + wrap(part["more"])
    return text.replace("\n", "\r\n") + "\r\n"


def wrap(text, width=72):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word).strip()
    return "\n".join(lines + [line])


if __name__ == "__main__":
    main()

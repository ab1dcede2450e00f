#!/usr/bin/env python3
"""What a package says of the code inside its program, from
cmake/components.json and the quotes in doc/notices/. Run by the build,
once the program is linked, as

  notices.py --source DIR --links COMPONENTS --version VERSION
             --format debian|windows --processor PROCESSOR --map MAP
             --out FILE

For Linux it writes /usr/share/doc/pyramid/copyright in Debian's
machine-readable format (copyright-format 1.0): pyramid's own files as Files
paragraphs, what the program holds of other projects in the header's
Copyright and License fields (the format has no paragraph for code that is
not in the source), and a License paragraph for each license named. For
Windows it writes NOTICES.txt, with Windows line ends. With --spdx alone
(no --out) it prints the SPDX expression of all that the program holds, for
the RPM's License tag.

Where a component's Debian package has a machine-readable copyright file,
its holders are derived from it, from what the linker's map (--map) shows
was linked in; see cmake/components.json. Without a map, every paragraph of
the file under a part's licenses applies.
"""

import argparse
import fnmatch
import json
import os
import re

from debian import copyright as debian_copyright

import sbom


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
    parser = argparse.ArgumentParser(description="Writes the notices.")
    parser.add_argument("--source", required=True, help="the project")
    parser.add_argument("--links", required=True,
                        help="the components linked in, comma-separated")
    parser.add_argument("--version", required=True)
    parser.add_argument("--format", choices=["debian", "windows"],
                        required=True)
    parser.add_argument("--processor", help="the program's processor")
    parser.add_argument("--map", help="the linker's map of the program")
    parser.add_argument("--out", help="the file to write")
    options = parser.parse_args()
    with open(os.path.join(options.source, "cmake", "components.json"),
              encoding="utf-8") as f:
        components = json.load(f)["components"]
    linked = [components[name] for name in options.links.split(",") if name]
    spdx = " AND ".join(unique(["MIT"] + [component_spdx(component)
                                          for component in linked]))
    if not options.out:
        print(spdx)
        return
    derive_holders(components, options.links.split(","), options.map,
                   options.processor)
    parts = [part for component in linked for part in component["parts"]]
    if options.format == "windows":
        text = windows(options, linked, read)
    else:
        text = debian(options, linked, parts)
    with open(options.out, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def object_name(path, member):
    """The name its source file has, as far as an object says: a member
    lib64_libmingwex_a-gdtoa.o of gdtoa.c, libkernel32s00282.o of
    kernel32.def, memcpy.lo of memcpy.s."""
    name = re.sub(r"\.l?o$", "", member or os.path.basename(path))
    name = re.sub(r"^lib\w*?_a-", "", name)
    return re.sub(r"^lib(\w+?)(s\d+|h|t)$", r"\1", name)


def could_be_source(pattern, name, component, processor):
    """Whether a Files pattern could match the source of an object: a file
    of its name, in a folder the component's objects are built from, and in
    no folder of another architecture."""
    if pattern != "*" and not re.match(component["sources"], pattern):
        return False
    folders = pattern.split("/")[:-1]
    own = component["architectures"].get(processor, [])
    others = {folder for names in component["architectures"].values()
              for folder in names} - set(own)
    if any(folder in others for folder in folders):
        return False
    last = pattern.split("/")[-1]
    return any(fnmatch.fnmatchcase(name + ending, last)
               for ending in [".c", ".s", ".S", ".def", ".def.in"])


def derive_holders(components, linked, map_path, processor):
    """Sets each part's copyright, where its component's Debian package has
    a machine-readable copyright file, to the holders of the paragraphs
    that could apply to what was linked in."""
    names = {}
    if map_path:
        for path, member, _, name in sbom.linked_objects(
                map_path, components, dict(os.environ, LC_ALL="C")):
            names.setdefault(name, set()).add(object_name(path, member))
    for name in linked:
        component = components[name]
        if "copyright_of" not in component:
            continue
        with open("/usr/share/doc/%s/copyright" % component["copyright_of"],
                  encoding="utf-8") as f:
            parsed = debian_copyright.Copyright(f, strict=False)
        for part in component["parts"]:
            holders = []
            for paragraph in parsed.all_files_paragraphs():
                if paragraph.license.synopsis not in part["licenses"]:
                    continue
                if map_path and not any(
                        could_be_source(pattern, object, component,
                                        processor)
                        for pattern in paragraph.files
                        for object in names.get(name, ())):
                    continue
                holders += [line.strip() for line in
                            (paragraph.copyright or "").splitlines()
                            if line.strip() not in ("", "public-domain")]
            part["copyright"] = unique(holders)


def component_spdx(component):
    return " AND ".join(unique(part["spdx"] for part in component["parts"]))


# The project's own licenses, as REUSE names them, and as Debian does.
DEBIAN_NAMES = {"MIT": "Expat",
                "LicenseRef-verbatim-notices": "verbatim-notices"}


def debian(options, linked, parts):
    # pyramid's own files, as .reuse/dep5 gives them in the same format.
    with open(os.path.join(options.source, ".reuse", "dep5"),
              encoding="utf-8") as f:
        own = list(debian_copyright.Copyright(
            f, strict=False).all_files_paragraphs())
    texts = {}
    for spdx, name in DEBIAN_NAMES.items():
        if spdx == "MIT":
            # The license's text below its copyright line.
            text = read(options.source, "LICENSE")
            texts[name] = text[text.index("\nCopyright "):].split(
                "\n", 2)[2].strip("\n")
        else:
            texts[name] = read(options.source, os.path.join(
                "LICENSES", spdx + ".txt"))
    names = unique(["Expat"] + [part["debian"] for part in parts])
    holders = unique([line.strip() for line in
                      own[0].copyright.splitlines()]
                     + [holder for part in parts
                        for holder in part["copyright"]])
    held = "; ".join("%s (%s)" % (component["summary"], " and ".join(
        unique(part["debian"] for part in component["parts"])))
        for component in linked)
    header = [
        "Format: https://www.debian.org/doc/packaging-manuals/"
        "copyright-format/1.0/",
        "Upstream-Name: pyramid",
        "Source: pyramid-%s.tar.gz, the source archive published with these"
        % options.version,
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
                        "whole." % held)),
    ]
    paragraphs = ["\n".join(header)] + [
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
            texts.setdefault(part["debian"], read(options.source,
                                                  part["text"]))
            continue
        body = [read(options.source, part["text"])] if "text" in part else []
        if "more" in part:
            body.append(wrap(part["more"]))
        texts.setdefault(part["debian"], "\n\n".join(body))
    for name in unique(names + [DEBIAN_NAMES[paragraph.license.synopsis]
                                for paragraph in own]):
        paragraphs.append("License: %s\n%s" % (name, field_body(texts[name])))
    return "\n\n".join(paragraphs) + "\n"


def windows(options, linked, read_text):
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
                text += "\n\n" + read_text(options.source, part["text"])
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

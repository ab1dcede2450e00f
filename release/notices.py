#!/usr/bin/env python3
"""What a package says of the code inside its program, from
cmake/components.json and the quotes in doc/notices/. Run by the configure
step as

  notices.py --source DIR --links COMPONENTS --version VERSION
             --format debian|windows --out FILE

For Linux it writes /usr/share/doc/pyramid/copyright in Debian's
machine-readable format (copyright-format 1.0): pyramid's own files as Files
paragraphs, what the program holds of other projects in the header's
Copyright and License fields (the format has no paragraph for code that is
not in the source), and a License paragraph for each license named. For
Windows it writes NOTICES.txt, with Windows line ends. It prints the SPDX
expression of all that the program holds, for the RPM's License tag.
"""

import argparse
import json
import os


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
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    with open(os.path.join(options.source, "cmake", "components.json"),
              encoding="utf-8") as f:
        components = json.load(f)["components"]
    linked = [components[name] for name in options.links.split(",") if name]
    parts = [part for component in linked for part in component["parts"]]
    spdx = " AND ".join(unique(["MIT"] + [component_spdx(component)
                                          for component in linked]))
    # The project's own license: the text below its copyright line.
    license_text = read(options.source, "LICENSE")
    at = license_text.index("\nCopyright ") + 1
    copyright_line, expat = license_text[at:].split("\n", 1)
    own = copyright_line.split(")", 1)[-1].strip() \
        if copyright_line.startswith("Copyright (") \
        else copyright_line[len("Copyright "):]
    quoted = unique(holder for component in components.values()
                    for part in component["parts"]
                    for holder in part["copyright"])
    if options.format == "windows":
        text = windows(options, linked, read)
    else:
        text = debian(options, linked, parts, own, expat.strip("\n"),
                      quoted)
    with open(options.out, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print(spdx)


def component_spdx(component):
    return " AND ".join(unique(part["spdx"] for part in component["parts"]))


def debian(options, linked, parts, own, expat, quoted):
    names = unique(["Expat"] + [part["debian"] for part in parts])
    holders = unique([own] + [holder for part in parts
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
    paragraphs = ["\n".join(header),
                  "Files: *\nCopyright: %s\nLicense: Expat" % own,
                  "Files: doc/notices/*\nCopyright: "
                  + "\n           ".join(quoted)
                  + "\nLicense: verbatim-notices\nComment: Notices of the "
                  "projects linked into the programs, quoted word for\n word."]
    texts = {"Expat": expat,
             "verbatim-notices": read(options.source, os.path.join(
                 "LICENSES", "LicenseRef-verbatim-notices.txt"))}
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
    for name in unique(names) + ["verbatim-notices"]:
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

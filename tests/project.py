#!/usr/bin/env python3
"""The manual page, and the project's facts where they are written: the
manual page is clean and dated as the newest release (Manual); NEWS.md, the
README and project() agree, the README's table of platforms is the table's,
and every file says its copyright and license (Project).

Groups: Manual, Project (see common.py for the settings they share). They
also take:

  MANUAL      the manual page, as the build fills it in
  NEWS        NEWS.md
  README      the project's read-me
  VERSION     the version that project() gives
  SOURCE_DIR  the project
"""

import fnmatch
import glob
import json
import os
import re
import subprocess
import unittest

from common import (main, news, output, platforms, python_with, read,
                    release_files, reuse_lint, source_files, speak_c)

speak_c()


class Manual(unittest.TestCase):
    def test_dated_as_the_newest_release(self):
        dated = read(os.environ["MANUAL"]).decode().splitlines()[0]
        date = news()[0][1]
        self.assertEqual(dated, ".Dd %s %d, %d" % (
            date.strftime("%B"), date.day, date.year))

    def test_the_manual_page_is_clean(self):
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning",
                               os.environ["MANUAL"]],
                              capture_output=True, text=True, check=False)
        self.assertEqual(lint.stdout + lint.stderr, "")
        self.assertEqual(lint.returncode, 0)

    def test_header_and_footer_name_this_program_not_bsd(self):
        # As man shows it on Debian (groff) and on the BSDs (mandoc).
        for renderer in [["mandoc", "-T", "utf8"],
                         ["groff", "-mandoc", "-T", "utf8", "-P", "-cbou"]]:
            with self.subTest(renderer[0]):
                lines = [line for line in output(
                    *renderer, os.environ["MANUAL"]).splitlines() if line]
                self.assertEqual(lines[0].split(),
                                 ["PYRAMID(1)", "General", "Commands",
                                  "Manual", "PYRAMID(1)"])
                self.assertEqual(lines[-1].split()[:2],
                                 ["pyramid", os.environ["VERSION"]])


# Renders each Markdown document given (paths relative to the folder given
# first) with python3-markdown, and prints, as JSON, each one's link targets
# and the anchors of its headings, as the renderer names them.
LINKS = """
import json, os, sys
from html.parser import HTMLParser
import markdown

class Found(HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.ids = [], []
    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and "href" in attrs:
            self.links.append(attrs["href"])
        if "id" in attrs:
            self.ids.append(attrs["id"])

found = {}
for name in sys.argv[2:]:
    with open(os.path.join(sys.argv[1], name), encoding="utf-8") as f:
        html = markdown.markdown(f.read(), extensions=["toc", "tables",
                                                       "fenced_code"])
    parser = Found()
    parser.feed(html)
    found[name] = [parser.links, parser.ids]
print(json.dumps(found))
"""


class Project(unittest.TestCase):
    """A release's facts agree wherever they are written."""

    def test_news_names_the_version(self):
        version = os.environ["VERSION"]
        newest = news()[0][0]
        self.assertEqual(newest, version,
                         "NEWS.md's newest release is %s, project() in "
                         "CMakeLists.txt says %s: each release needs both"
                         % (newest, version))

    def test_the_guides_name_this_version(self):
        # The README, and the guides in doc/, which name the files of a
        # release.
        version = os.environ["VERSION"]
        guides = [os.environ["README"]] + sorted(glob.glob(os.path.join(
            os.environ["SOURCE_DIR"], "doc", "*.md")))
        stale = [(os.path.basename(path), number, line) for path in guides
                 for number, line in enumerate(
                     read(path).decode().splitlines(), 1)
                 for named in re.findall(r"pyramid[-_](\d+\.\d+\.\d+)",
                                         line)
                 if named != version]
        self.assertEqual(stale, [], "these lines name another version than "
                         "%s" % version)

    def test_every_path_the_maintainers_map_names_exists(self):
        # HACKING.md's paths, in backquotes: a file or folder of the
        # source, or a pattern that matches one (a word in capitals stands
        # for any, as in build/NAME).
        text = read(os.path.join(os.environ["SOURCE_DIR"],
                                 "HACKING.md")).decode()
        files = set(source_files())
        folders = {os.path.dirname(path) + "/" for path in files}
        missing = []
        for named in sorted(set(re.findall(r"`([^`\s]+)`", text))):
            if re.search(r"[=(){}$%]|://|^[-./]|^build/", named):
                continue
            if "/" not in named:
                # A file by its name alone, as its folder's row gives it.
                if not re.search(r"\w\.(py|cmake|json|cpp|toml)$",
                                 named):
                    continue
                if named not in {os.path.basename(path) for path in files}:
                    missing.append(named)
                continue
            pattern = re.sub(r"[A-Z]{4,}", "*", named)
            if not any(fnmatch.fnmatchcase(path, pattern) or
                       fnmatch.fnmatchcase(path, pattern.rstrip("/") + "/*")
                       for path in files | folders):
                missing.append(named)
        self.assertEqual(missing, [], "HACKING.md names these, which are "
                         "not in the source")

    def test_the_read_me_gives_each_platform(self):
        # Its table of platforms: a row for each of cmake/platforms.json, in
        # its order, with the machines it runs on and its files.
        text = read(os.environ["README"]).decode()
        section = text.split("\n## Platforms\n", 1)[1].split("\n## ")[0]
        table = [line for line in section.splitlines()
                 if line.startswith("|")]
        cells = [[cell.strip() for cell in line.strip("|").split(" | ")]
                 for line in table[2:]]
        self.assertEqual([(name.strip("`"), machines)
                          for name, machines, _ in cells],
                         [(name, row["machines"])
                          for name, row in platforms().items()])
        version = os.environ["VERSION"]
        files = {name for _, _, named in cells
                 for name in re.findall(r"`([^`]+)`", named)}
        self.assertEqual(files, {name for name, links
                                 in release_files(version).items() if links})

    def test_every_link_between_documents_resolves(self):
        # Each relative link of the project's Markdown leads to a file of
        # the source, and each #anchor to a heading of its document, as a
        # Markdown renderer names it.
        source = os.environ["SOURCE_DIR"]
        documents = sorted(path for path in source_files()
                           if path.endswith(".md"))
        rendered = json.loads(output(python_with("markdown"), "-c", LINKS,
                                     source, *documents))
        files = set(source_files())
        broken = []
        for document, (links, _) in sorted(rendered.items()):
            for link in links:
                if re.match(r"[a-z][a-z0-9+.-]*:", link):
                    continue  # an address elsewhere, or mail
                path, _, anchor = link.partition("#")
                target = os.path.normpath(os.path.join(
                    os.path.dirname(document), path)) if path else document
                if target not in files and not any(
                        name.startswith(target + "/") for name in files):
                    broken.append((document, link, "no such file"))
                elif anchor and anchor not in rendered.get(target,
                                                           [[], []])[1]:
                    broken.append((document, link, "no such heading"))
        self.assertEqual(broken, [])

    def test_each_platform_has_its_presets(self):
        # A configure preset of each row's name, built from the row (it
        # inherits "shipped"), and a build, a package and a workflow preset
        # of it, the workflow configuring, building and packing it; and no
        # preset built from a row that the table does not have.
        with open(os.path.join(os.environ["SOURCE_DIR"],
                               "CMakePresets.json")) as f:
            presets = json.load(f)
        configure = {preset["name"]: preset
                     for preset in presets["configurePresets"]}
        rows = list(platforms())
        for name in rows:
            with self.subTest(name):
                self.assertEqual(configure.get(name, {}).get("inherits"),
                                 "shipped", "no configure preset %s built "
                                 "from its row" % name)
                for kind in ["buildPresets", "packagePresets"]:
                    self.assertIn(name, [preset["configurePreset"]
                                         for preset in presets[kind]
                                         if preset["name"] == name],
                                  "no %s %s" % (kind, name))
                workflow = [preset["steps"]
                            for preset in presets["workflowPresets"]
                            if preset["name"] == name]
                self.assertEqual(workflow, [[
                    {"type": step, "name": name}
                    for step in ["configure", "build", "package"]]],
                    "no workflow preset %s that configures, builds and "
                    "packs it" % name)
        self.assertEqual(sorted(name for name, preset in configure.items()
                                if preset.get("inherits") == "shipped"),
                         sorted(rows), "presets built from rows that "
                         "cmake/platforms.json does not have")

    def test_every_file_says_its_copyright_and_license(self):
        reuse_lint(self, os.environ["SOURCE_DIR"])


if __name__ == "__main__":
    main()

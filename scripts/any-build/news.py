#!/usr/bin/env python3
"""NEWS.md, the one source of a release's version, date and items.

A release there is a heading "## VERSION (YYYY-MM-DD)", newest first, and a
list of items, each "- " and its text, continued on lines indented by two
blanks. Whatever stands before the first heading is the file's own title.

Run by the configure step as

  news.py NEWS.md MAINTAINER DEBIAN_CHANGELOG RPM_CHANGELOG

it writes every release as the packages' changelogs (a Debian native
package's changelog, and an RPM spec's %changelog, both naming MAINTAINER)
and prints four lines of the newest release: its version, its date, its
midnight UTC in seconds since 1970 (the time of every file in the packages)
and its date as a manual page gives it ("December 15, 2026"). A NEWS.md
that breaks the rules above is refused in one line, naming the line.
"""

import datetime
import re
import sys

from tools import Failed

# What every package format holds: a .zip counts from 1980, and an RPM keeps
# 32 bits, which some of its readers take as signed.
FIRST = datetime.date(1980, 1, 1)
LAST = datetime.date(2038, 1, 19)
HEADING = "## VERSION (YYYY-MM-DD)"


class NewsError(Failed):
    pass


def parse(path):
    """The releases, newest first: (version, date, items), each item its
    lines, the first without its "- ", the others without their indent."""
    with open(path, "rb") as f:
        data = f.read()
    name = "NEWS.md"
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    releases = []
    for number, raw in enumerate(lines, 1):
        where = "%s line %d" % (name, number)
        line = text_of(raw, where)
        if line.startswith("#") and (releases or line.startswith("##")):
            version, date = heading(line, where)
            if releases:
                check_order(releases[-1], version, date, where)
            releases.append((version, date, []))
        elif not releases or not line.strip():
            continue
        elif line.startswith("- ") and line[2:].strip():
            releases[-1][2].append([line[2:]])
        elif line.startswith("  ") and line.strip() and releases[-1][2]:
            # rpm reads a line of its spec that begins with % as one of its
            # directives (%include, %if), whatever is doubled.
            if line.strip().startswith("%"):
                raise NewsError("%s: %r: a line that goes on an item may not "
                                "begin with %%, which rpm takes for a "
                                "directive of its own: wrap the item "
                                "elsewhere" % (where, line))
            releases[-1][2][-1].append(line[2:])
        else:
            raise NewsError("%s: %r: an item starts with \"- \" and goes on "
                            "in lines indented by two blanks" % (where, line))
    if not releases:
        raise NewsError("%s has no release: a heading %s is wanted"
                        % (name, HEADING))
    if not releases[-1][2]:
        raise NewsError("%s: release %s has no items"
                        % (name, releases[-1][0]))
    return releases


def heading(line, where):
    """A release's heading: its version and its day."""
    match = re.fullmatch(r"## ([0-9]+(?:\.[0-9]+){0,3}) "
                         r"\(([0-9]{4}-[0-9]{2}-[0-9]{2})\)", line)
    if not match:
        raise NewsError("%s: %r is not a release heading %s, with a version "
                        "of numbers and dots" % (where, line, HEADING))
    version, day = match.groups()
    try:
        date = datetime.date.fromisoformat(day)
    except ValueError:
        raise NewsError("%s: %s is not a day of the calendar"
                        % (where, day)) from None
    if not FIRST <= date <= LAST:
        raise NewsError("%s: %s is outside %s to %s, the days every package "
                        "format holds" % (where, day, FIRST, LAST))
    return version, date


def check_order(newer, version, date, where):
    """A release below a newer one (version, date, items): older, dated an
    earlier day, and the newer one with items."""
    newer_version, newer_date, newer_items = newer
    if numbers(version) >= numbers(newer_version) or date > newer_date:
        raise NewsError("%s: %s (%s) comes after %s (%s): the newest release "
                        "goes first" % (where, version, date.isoformat(),
                                        newer_version, newer_date))
    # A Debian changelog's newest entry must be dated later than the one
    # below it (lintian says so).
    if date == newer_date:
        raise NewsError("%s: %s is dated %s, the day of %s: each release is "
                        "dated a later day than the one below it"
                        % (where, version, date.isoformat(), newer_version))
    if not newer_items:
        raise NewsError("%s: release %s has no items"
                        % (where, newer_version))


# What no package format carries as it stands: the C0 controls but the line
# end (a tab among them), DEL and the C1 controls. A colour code pasted from
# a terminal makes createrepo_c drop the package, and a NUL cuts rpm's line.
CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def text_of(raw, where):
    """A line of NEWS.md as text: UTF-8, and no control character."""
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise NewsError("%s: byte 0x%02X at column %d is not UTF-8: NEWS.md "
                        "is text in UTF-8, as the packages hold it"
                        % (where, raw[error.start], error.start + 1)) \
            from None
    control = CONTROL.search(line)
    if control:
        raise NewsError("%s: %r holds the control character U+%04X at "
                        "column %d, which not every package format carries: "
                        "take it out" % (where, line, ord(control.group()),
                                         control.start() + 1))
    return line


def numbers(version):
    return tuple(int(part) for part in version.split("."))


def epoch(date):
    """Midnight UTC of a day, in seconds since 1970."""
    return int(datetime.datetime.combine(
        date, datetime.time(), datetime.timezone.utc).timestamp())


def debian_changelog(releases, maintainer):
    entries = []
    for version, date, items in releases:
        lines = ["pyramid (%s) unstable; urgency=medium" % version, ""]
        for item in items:
            lines.append("  * " + item[0])
            lines.extend("    " + more for more in item[1:])
        # RFC 5322's date, as Debian's changelogs give it.
        lines += ["", " -- %s  %s, %d %s 00:00:00 +0000" % (
            maintainer, date.strftime("%a"), date.day,
            date.strftime("%b %Y"))]
        entries.append("\n".join(lines) + "\n")
    return "\n".join(entries)


def rpm_changelog(releases, maintainer):
    entries = []
    for version, date, items in releases:
        lines = ["* %s %d %d %s - %s-1" % (
            date.strftime("%a %b"), date.day, date.year, maintainer,
            version)]
        for item in items:
            lines.append("- " + item[0])
            lines.extend("  " + more for more in item[1:])
        entries.append("\n".join(lines) + "\n")
    return "\n".join(entries)


def write_if_changed(path, text):
    """Written only when it changes, so that a new configure rebuilds
    nothing."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    news, maintainer, debian, rpm = sys.argv[1:]
    try:
        maintainer.encode("utf-8")
    except UnicodeEncodeError:
        sys.exit("PYRAMID_MAINTAINER must be text in UTF-8, as the packages "
                 "hold it")
    try:
        releases = parse(news)
    except NewsError as error:
        sys.exit(str(error))
    write_if_changed(debian, debian_changelog(releases, maintainer))
    write_if_changed(rpm, rpm_changelog(releases, maintainer))
    version, date, _ = releases[0]
    print(version)
    print(date.isoformat())
    print(epoch(date))
    print("%s %d, %d" % (date.strftime("%B"), date.day, date.year))


if __name__ == "__main__":
    main()

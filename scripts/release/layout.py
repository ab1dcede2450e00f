#!/usr/bin/env python3
"""Makes the in-toto layout, apart from any release: run by
cmake/layout.cmake. It names the rebuilders whose statements users require
of a download, and how many must agree; it is signed with the layout's own
key, which is not the archive key and can stay offline, and its rules name
no version, so that users keep it, and their configuration, from one
release to the next until it expires."""

import argparse
import os
import sys

import formats
import intoto
from credentials import check_rebuilders, gnupg_home
from steps import Refusal, arguments, check_options
from tools import Failed, run


def main():
    parser = argparse.ArgumentParser(description="Makes the layout.")
    parser.add_argument("--source", required=True,
                        help="the project's folder")
    parser.add_argument("--layout-key",
                        help="the OpenPGP fingerprint of the layout's key")
    parser.add_argument("--rebuilders",
                        help="the OpenPGP fingerprints of the rebuilders "
                        "whose statements users require, comma-separated")
    parser.add_argument("--rebuild-threshold",
                        help="how many of them must have reproduced a file")
    options = arguments(parser)
    try:
        check_options(options)
        key = "".join((options.layout_key or "").split()).upper()
        if len(key) != 40 or any(digit not in "0123456789ABCDEF"
                                 for digit in key):
            raise Refusal("PYRAMID_LAYOUT_KEY must be the layout key's whole "
                          "fingerprint, 40 hexadecimal digits (in-toto takes "
                          "version 4 keys alone)")
        if run(["gpg", "--batch", "--list-secret-keys", key]).returncode:
            raise Refusal("no secret key %s in the GnuPG home (%s): the "
                          "layout is signed with it" % (key, gnupg_home()))
        if not options.rebuilders:
            raise Refusal("PYRAMID_REBUILDERS names no rebuilder: give their "
                          "fingerprints, comma-separated")
        missing, rebuilders, threshold = check_rebuilders(options, key)
        if key in rebuilders:
            raise Refusal("PYRAMID_LAYOUT_KEY is a rebuilder's key too: the "
                          "layout's key only signs the layout")
        if missing:
            raise Refusal("writing a layout needs %s, which this machine "
                          "lacks (doc/BUILDING.md)" % ", ".join(missing))
        path = os.path.join(options.source, "build", "pyramid.layout")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        intoto.layout(path, key, rebuilders, threshold,
                      formats.table(options.source))
    except Failed as error:
        sys.exit("layout: %s" % error)
    print("%s: signed by %s, valid for %d years, for every release: a "
          "download is accepted where %d of these rebuilders reproduced it: "
          "%s" % (path, key, intoto.YEARS, threshold, ", ".join(rebuilders)))


if __name__ == "__main__":
    main()

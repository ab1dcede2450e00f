#!/usr/bin/python3
"""A user's check of pyramid before dpkg installs it, run by apt as its
DPkg::Pre-Install-Pkgs hook (the README's set-up), with the paths of the
packages it is about to install on standard input, one a line. For each of
pyramid's, it fetches the rebuilders' statements of that version and runs
in-toto-verify with the layout and the layout key that the user pinned;
one that fails stops apt before dpkg installs anything, in in-toto's words
(apt's exit status is then 100). Other packages pass as they are.

Its settings are in /etc/intoto/pyramid/ (or the folder PYRAMID_INTOTO
names): pyramid.layout, the layout; layout-key, the pinned fingerprint;
keys/, a GnuPG home that holds that key; rebuilders, their addresses, one
a line, each serving its statement of VERSION at
ADDRESS/sources/pyramid/VERSION/metadata."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request


def statements(rebuilders, version, folder):
    """Each rebuilder's statement of the version, in folder, named as
    in-toto-verify looks for it; says which could not be had."""
    for address in rebuilders:
        url = "%s/sources/pyramid/%s/metadata" % (address.rstrip("/"),
                                                  version)
        try:
            with urllib.request.urlopen(url, timeout=30) as answer:
                data = answer.read()
            keyid = json.loads(data)["signatures"][0]["keyid"]
        except (OSError, ValueError, KeyError, IndexError) as error:
            print("pyramid: no statement from %s: %s" % (address, error))
            continue
        with open(os.path.join(folder, "rebuild.%s.link" % keyid[:8]),
                  "wb") as f:
            f.write(data)


def main():
    settings = os.environ.get("PYRAMID_INTOTO", "/etc/intoto/pyramid")
    with open(os.path.join(settings, "rebuilders"), encoding="utf-8") as f:
        rebuilders = f.read().split()
    with open(os.path.join(settings, "layout-key"), encoding="utf-8") as f:
        key = f.read().strip()
    failed = False
    for line in sys.stdin:
        deb = line.strip()
        name = os.path.basename(deb)
        if not (name.startswith("pyramid_") and name.endswith(".deb")):
            continue
        version = subprocess.run(["dpkg-deb", "-f", deb, "Version"],
                                 capture_output=True, text=True,
                                 check=True).stdout.strip()
        work = tempfile.mkdtemp(prefix="pyramid-intoto.")
        try:
            shutil.copy(deb, work)
            statements(rebuilders, version, work)
            checked = subprocess.run(
                ["in-toto-verify", "--layout",
                 os.path.join(settings, "pyramid.layout"), "--gpg", key,
                 "--gpg-home", os.path.join(settings, "keys")], cwd=work,
                capture_output=True, text=True, check=False)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if checked.returncode:
            # Its last error, which may take several lines, without the
            # trace of the rules that follows.
            said = " ".join((checked.stdout + checked.stderr).split())
            said = said.split(" Full trace for ")[0]
            at = said.rfind("(in-toto-verify)")
            print("pyramid: %s is not what the rebuilders reproduced: %s"
                  % (name, said[at:] if at >= 0 else said[-300:]))
            failed = True
        else:
            print("pyramid: %s is what the rebuilders reproduced" % name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A user's check of pyramid before dpkg installs it, run as root by apt as
its DPkg::Pre-Install-Pkgs hook, with version 3 of apt's hook protocol (the
README's set-up): apt writes what it is about to do on standard input, each
package by the name apt gives it and the file it unpacks. Every package
that is pyramid by either name, apt's or the Package field of its control
data, whatever its file's name or origin, is checked: the rebuilders'
statements of its version are fetched, and in-toto-verify runs with the
layout and the layout key that the user pinned. One that fails stops apt
before dpkg installs anything (apt's exit status is then 100), in one line.
Other packages pass, without the settings being read.

Its settings are in /etc/intoto/pyramid/ (or the folder PYRAMID_INTOTO
names): pyramid.layout, the layout; layout-key, the pinned fingerprint;
keys/, a GnuPG home that holds that key; rebuilders, their addresses, one
a line, each serving its statement of VERSION at
ADDRESS/sources/pyramid/VERSION/metadata.

The rebuilders are asked side by side. Each answer is bounded: at most
STATEMENT_BYTES, within FETCH_SECONDS of the first request, parsed as an
in-toto link and signed by one of the layout's keys, whose file it is
then written as; any other answer counts as that rebuilder's statement
missing, and the layout's threshold decides whether enough came."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

NAME = "pyramid"
SECTION = "the README's \"Checking what rebuilders reproduced\""
# A statement is a few kilobytes; anything far larger is no statement.
STATEMENT_BYTES = 64 << 10
# How long every rebuilder has, all asked at once, to answer in full.
FETCH_SECONDS = 20
# in-toto-verify's own time, at most.
VERIFY_SECONDS = 60


class Refused(Exception):
    """A package refused, or the check unable to decide: in one line."""


def printable(text):
    """Text from outside, with its control characters replaced."""
    return re.sub(r"[\x00-\x1f\x7f-\x9f]", "?", str(text))


def read_actions(stream):
    """The packages apt is about to unpack: (apt's name, file) for each, from
    version 3 of its hook protocol."""
    if stream.readline().strip() != "VERSION 3":
        raise Refused("apt did not speak version 3 of its hook protocol to "
                      "the check: give its line's DPkg::Tools::Options as in "
                      + SECTION)
    for line in stream:
        if not line.strip():
            break  # the end of apt's configuration
    actions = []
    for line in stream:
        fields = line.rstrip("\n").split(" ", 8)
        if len(fields) != 9:
            raise Refused("apt sent a line the check cannot read: %s"
                          % line.strip())
        if fields[8] not in ("**CONFIGURE**", "**REMOVE**"):
            actions.append((fields[0], fields[8]))
    return actions


def control(path):
    """The Package, Version and Architecture fields of a package's control
    data, as dpkg-deb reads them."""
    wanted = ["Package", "Version", "Architecture"]
    said = subprocess.run(["dpkg-deb", "--field", "--", path, *wanted],
                          capture_output=True, check=False,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))
    fields = dict(re.findall(r"^(Package|Version|Architecture): (.+)$",
                             said.stdout.decode("utf-8", "replace"),
                             re.MULTILINE))
    if said.returncode or sorted(fields) != sorted(wanted):
        raise Refused("%s cannot be read as a package: %s" % (
            path, " ".join(said.stderr.decode("utf-8", "replace").split())
            or "it lacks a Package, Version or Architecture field"))
    return fields


def settings():
    """The user's settings, each checked: the layout, the pinned key, the
    keys' GnuPG home and the rebuilders."""
    folder = os.environ.get("PYRAMID_INTOTO", "/etc/intoto/pyramid")
    paths = {name: os.path.join(folder, name) for name in
             ["pyramid.layout", "layout-key", "keys", "rebuilders"]}
    for name, path in paths.items():
        if not (os.path.isdir(path) if name == "keys"
                else os.path.isfile(path)):
            raise Refused("the setting %s is missing (%s)" % (path, SECTION))
    with open(paths["layout-key"], encoding="utf-8") as f:
        key = f.read().strip().lower()
    if not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", key):
        raise Refused("the setting %s is not a key's whole fingerprint (%s)"
                      % (paths["layout-key"], SECTION))
    listed = subprocess.run(["gpg", "--homedir", paths["keys"], "--batch",
                             "--with-colons", "--list-keys", key],
                            capture_output=True, text=True, check=False)
    fingerprints = [fields[9].lower() for fields in (
        line.split(":") for line in listed.stdout.splitlines())
        if fields[0] == "fpr" and len(fields) > 9]
    if listed.returncode or key not in fingerprints:
        raise Refused("the setting %s holds no key %s, as layout-key names "
                      "(%s)%s" % (paths["keys"], key, SECTION, (
                          ": " + " ".join(listed.stderr.split()))
                          if listed.returncode else ""))
    with open(paths["rebuilders"], encoding="utf-8") as f:
        rebuilders = f.read().split()
    if not rebuilders or not all(re.fullmatch(r"https?://[^\s/]+(/\S*)?",
                                              address)
                                 for address in rebuilders):
        raise Refused("the setting %s must list the rebuilders' http or "
                      "https addresses, one a line (%s)"
                      % (paths["rebuilders"], SECTION))
    return paths, key, rebuilders


class OnlyWeb(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to another http or https address."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not re.match(r"https?://", newurl, re.IGNORECASE):
            raise urllib.error.URLError("a redirect to %s" % newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def fetch(url, deadline, answers, index):
    """A rebuilder's answer, at most STATEMENT_BYTES, by the deadline, into
    answers[index]: its bytes, or why there are none."""
    opener = urllib.request.build_opener(OnlyWeb)
    try:
        with opener.open(url, timeout=max(0.1, deadline - time.monotonic())
                         ) as answer:
            data = b""
            while True:
                if time.monotonic() > deadline:
                    raise OSError("no whole answer within %d s"
                                  % FETCH_SECONDS)
                piece = answer.read1(STATEMENT_BYTES + 1 - len(data))
                if not piece:
                    break
                data += piece
                if len(data) > STATEMENT_BYTES:
                    raise OSError("an answer over %d bytes"
                                  % STATEMENT_BYTES)
        answers[index] = data
    except Exception as error:  # noqa: B902 (whatever a server brings about)
        answers[index] = error


def fetch_all(rebuilders, version):
    """Every rebuilder asked at once: each one's bytes, or why there are
    none, within FETCH_SECONDS in all."""
    deadline = time.monotonic() + FETCH_SECONDS
    answers = [OSError("no answer within %d s" % FETCH_SECONDS)] \
        * len(rebuilders)
    threads = [threading.Thread(
        target=fetch, daemon=True, args=(
            "%s/sources/%s/%s/metadata" % (address.rstrip("/"), NAME,
                                           version), deadline, answers,
            index)) for index, address in enumerate(rebuilders)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(max(0, deadline - time.monotonic()))
    return list(answers)


def signer(data, keys):
    """The key of the layout's rebuild step that signed a statement, or
    why there is none: the statement read strictly as in-toto's link."""
    from in_toto.models.link import Link
    from in_toto.models.metadata import Metablock
    try:
        statement = json.loads(data.decode("utf-8"))
        if not isinstance(statement, dict) or set(statement) != {
                "signed", "signatures"}:
            raise ValueError("not an object of signed and signatures")
        signed, signatures = statement["signed"], statement["signatures"]
        if not isinstance(signed, dict) or signed.get("_type") != "link" \
                or signed.get("name") != "rebuild":
            raise ValueError("not a rebuild step's link")
        if not isinstance(signatures, list) or not all(
                isinstance(signature, dict) and isinstance(
                    signature.get("keyid"), str)
                for signature in signatures):
            raise ValueError("its signatures are not a list of signatures")
        block = Metablock(signatures=signatures, signed=Link.read(signed))
    except Exception as error:  # noqa: B902 (whatever a server brings about)
        return None, "not an in-toto link: %s" % error
    for keyid, key in keys.items():
        try:
            block.verify_signature(key)
            return keyid, None
        except Exception:  # noqa: B902 (a signature that is not this key's)
            continue
    return None, "signed by none of the layout's rebuilders"


def rebuild_keys(layout):
    """The public keys that the layout names for its rebuild step."""
    from in_toto.models.metadata import Metablock
    signed = Metablock.load(layout).signed
    step = next(step for step in signed.steps if step.name == "rebuild")
    return {keyid: signed.keys[keyid] for keyid in step.pubkeys
            if keyid in signed.keys}


def check(path, fields, paths, key, rebuilders, work):
    """in-toto-verify of one package in work, named as the release names
    it, with whatever statements the rebuilders gave that one of the
    layout's keys signed; and what the rebuilders that gave none said."""
    shutil.copy(path, os.path.join(work, "%s_%s_%s.deb" % (
        NAME, fields["Version"].split(":")[-1], fields["Architecture"])))
    keys = rebuild_keys(paths["pyramid.layout"])
    missing = []
    answers = fetch_all(rebuilders, fields["Version"])
    for address, answer in zip(rebuilders, answers):
        keyid, why = (None, answer) if isinstance(answer, Exception) \
            else signer(answer, keys)
        if not keyid:
            missing.append("%s: %s" % (address, " ".join(
                str(why).split())[:200]))
            continue
        # (Where two answers are one key's statement, the first counts.)
        link = os.path.join(work, "rebuild.%s.link" % keyid[:8])
        if not os.path.exists(link):
            with open(link, "wb") as f:
                f.write(answer)
    try:
        return missing, subprocess.run(
            ["in-toto-verify", "--layout", paths["pyramid.layout"], "--gpg",
             key, "--gpg-home", paths["keys"]], cwd=work,
            capture_output=True, text=True, check=False,
            timeout=VERIFY_SECONDS)
    except subprocess.TimeoutExpired:
        raise Refused("in-toto-verify did not end within %d s"
                      % VERIFY_SECONDS) from None


def verdict(path, fields, paths, key, rebuilders, work):
    """Checks one package, in one line; raises Refused unless the
    rebuilders reproduced it."""
    missing, checked = check(path, fields, paths, key, rebuilders, work)
    name = os.path.basename(path)
    aside = " (no statement from %s)" % "; ".join(missing) if missing else ""
    if checked.returncode:
        # Its last error, which may take several lines, without the trace
        # of the rules that follows.
        said = " ".join((checked.stdout + checked.stderr).split())
        said = said.split(" Full trace for ")[0]
        at = said.rfind("(in-toto-verify)")
        raise Refused("%s is not what the rebuilders reproduced: %s%s" % (
            name, said[at:] if at >= 0 else said[-300:], aside))
    print(printable("%s: %s is what the rebuilders reproduced%s"
                    % (NAME, name, aside)))


def main():
    work = tempfile.mkdtemp(prefix="pyramid-intoto.")

    def stopped(number, _):
        shutil.rmtree(work, ignore_errors=True)
        os._exit(128 + number)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stopped)
    try:
        found = []
        for apt_name, path in read_actions(sys.stdin):
            fields = control(path)
            if NAME not in (apt_name, fields["Package"]):
                continue
            if apt_name != fields["Package"]:
                raise Refused("%s is %s to apt and %s by its control data"
                              % (path, apt_name, fields["Package"]))
            # (Its version names the statements' address.)
            if not re.fullmatch(r"([0-9]+:)?[0-9][A-Za-z0-9.+~-]*",
                                fields["Version"]) or not re.fullmatch(
                                    r"[a-z0-9-]+", fields["Architecture"]):
                raise Refused("%s has a version or architecture that no "
                              "release of pyramid has" % path)
            found.append((path, fields))
        if found:
            try:
                paths, key, rebuilders = settings()
            except Refused as refusal:
                raise Refused("not installed: %s" % refusal) from None
            for number, (path, fields) in enumerate(found):
                folder = os.path.join(work, str(number))
                os.mkdir(folder)
                verdict(path, fields, paths, key, rebuilders, folder)
    except Refused as refusal:
        print(printable("%s: %s" % (NAME, refusal)))
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

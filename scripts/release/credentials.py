"""The publisher's credentials, proven before anything is built: the
OpenPGP key makes a trial signature that its exported key verifies, the
Windows certificate opens, is valid now, allows code signing and goes with
its key, and the release published before verifies against the key."""

import datetime
import getpass
import gzip
import hashlib
import io
import importlib.util
import os
import re
import shutil
import subprocess
import tempfile
import time
import types
import urllib.parse
import urllib.request
from xml.etree import ElementTree

from debian import deb822

from steps import Refusal, fingerprint
from tools import Failed, output, run


# What signing needs beside the release's own tools, and the Debian packages
# that bring it.
SIGNING_TOOLS = {"gpg": "gnupg", "gpgv": "gpgv", "sqv": "sqv",
                 "rpmsign": "rpm",
                 "apt-ftparchive": "apt-utils",
                 "createrepo_c": "createrepo-c", "apt-get": "apt",
                 "dnf": "dnf"}
# And what signs the Windows program.
WINDOWS_TOOLS = {"osslsigncode": "osslsigncode", "openssl": "openssl"}


def check_signing(given, versions, rows):
    """Refuses, before anything is built, a key or a certificate that
    cannot sign, a time-stamping server that does not answer, and a
    published release that does not verify or lacks a release that
    versions (NEWS.md's, newest first) lists. Returns the Debian packages
    that signing lacks, and what signs, as the plan holds it: the key's
    fingerprint, whole (or None), the Windows certificate, key and
    time-stamping server, the certificates that the time stamps are checked
    against (PEM, or None), the release published before and the files of
    it that the new repositories keep (see verify_published)."""
    missing = []
    signing = {"signing_key": None, "windows_cert": given.windows_cert,
               "windows_key": given.windows_key,
               "pkcs11_module": given.pkcs11_module, "windows_pin": None,
               "windows_timestamp": given.windows_timestamp,
               "stamped_by": None, "published": None, "carried": ()}
    if given.published is not None and not given.published.strip():
        raise Refusal("PYRAMID_PUBLISHED is empty: name the folder of the "
                      "release published last (its build/dist/), or leave "
                      "the option out for the first release")
    if given.signing_key:
        missing += [package for command, package in SIGNING_TOOLS.items()
                    if not shutil.which(command)]
        # As gpg --fingerprint prints it, in groups, or whole.
        key = signing["signing_key"] = fingerprint(given.signing_key,
                                                   "PYRAMID_SIGNING_KEY")
        if not missing and run(
                ["gpg", "--batch", "--list-secret-keys", key]).returncode:
            raise Refusal("no secret key %s in the GnuPG home (%s): gpg "
                          "--list-secret-keys shows the keys there"
                          % (key, gnupg_home()))
        if not missing:
            prove_openpgp(key)
            if given.published:
                signing["published"] = os.path.abspath(given.published)
                signing["carried"] = tuple(verify_published(
                    signing["published"], key, versions, rows))
    elif given.published:
        raise Refusal("PYRAMID_PUBLISHED goes with PYRAMID_SIGNING_KEY: the "
                      "repositories that keep the earlier releases are "
                      "signed")
    windows_lacks, windows = check_windows(given, lacking=bool(missing))
    signing.update(windows)
    return missing + windows_lacks, signing


def check_windows(given, lacking):
    """Refuses a Windows certificate, key, token or time-stamping server
    that cannot sign, before anything is built, unless tools are lacking
    already. Returns the Debian packages that signing for Windows lacks,
    and what signs, as the plan holds it: the key (a token's without its
    PIN's file), its PIN and the server's certificates."""
    missing = []
    signing = {}
    if given.windows_key and not given.windows_cert:
        raise Refusal("PYRAMID_WINDOWS_KEY goes with PYRAMID_WINDOWS_CERT")
    if given.windows_timestamp and not (
            given.windows_cert and re.fullmatch(
                r"https?://[^\s]+", given.windows_timestamp)):
        raise Refusal("PYRAMID_WINDOWS_TIMESTAMP goes with "
                      "PYRAMID_WINDOWS_CERT, and is the http:// or https:// "
                      "URL of an RFC 3161 time-stamping server")
    if given.pkcs11_module and not in_token(given.windows_key):
        raise Refusal("PYRAMID_PKCS11_MODULE goes with a PYRAMID_WINDOWS_KEY "
                      "that is a PKCS#11 URI (pkcs11:token=...;object=...)")
    if given.windows_cert:
        for command, package in WINDOWS_TOOLS.items():
            if not shutil.which(command):
                missing.append(package)
        for path in [given.windows_cert, given.windows_key]:
            if path and not in_token(path) and not os.access(path, os.R_OK):
                raise Refusal("cannot read %s" % path)
        if in_token(given.windows_key):
            missing += check_token(given.windows_key, given.pkcs11_module)
        if not missing and not lacking:
            signing["windows_pin"] = token_pin(given.windows_key)
            # The tools are handed the PIN on a pipe, never its file.
            signing["windows_key"] = without_pin_source(
                given.windows_key) if in_token(given.windows_key) \
                else given.windows_key
            prove_certificate(given.windows_cert, signing["windows_key"],
                              given.pkcs11_module, signing["windows_pin"])
            if given.windows_timestamp:
                signing["stamped_by"] = prove_timestamp(
                    given.windows_timestamp)
    return missing, signing


def check_rebuilders(given, signed):
    """Refuses rebuilders that users could not rely on: a key not in the
    GnuPG home, a threshold that is not a number from 1 to the number of
    keys. Returns the Debian packages that writing their layout lacks,
    their keys' fingerprints, whole, and the threshold."""
    if given.rebuild_threshold is not None and not given.rebuilders:
        raise Refusal("PYRAMID_REBUILD_THRESHOLD goes with "
                      "PYRAMID_REBUILDERS")
    if not given.rebuilders:
        return [], (), None
    if not signed:
        raise Refusal("PYRAMID_REBUILDERS goes with PYRAMID_LAYOUT_KEY: "
                      "the layout that names the rebuilders is signed")
    keys = ["".join(key.split()).upper()
            for key in given.rebuilders.split(",")]
    for key in keys:
        if not re.fullmatch(r"[0-9A-F]{40}", key):
            raise Refusal("PYRAMID_REBUILDERS must be the rebuilders' whole "
                          "fingerprints, 40 hexadecimal digits each (in-toto "
                          "takes version 4 keys alone), comma-separated, "
                          "not %r" % key)
        if run(["gpg", "--batch", "--list-keys", key]).returncode:
            raise Refusal("the rebuilder's key %s is not in the GnuPG home "
                          "(%s): import it first (gpg --import), after "
                          "checking its fingerprint with the rebuilder"
                          % (key, gnupg_home()))
    if len(set(keys)) != len(keys):
        raise Refusal("PYRAMID_REBUILDERS names a key twice")
    threshold = given.rebuild_threshold or str(len(keys))
    if not threshold.isdigit() or not 1 <= int(threshold) <= len(keys):
        raise Refusal("PYRAMID_REBUILD_THRESHOLD is %s: it must be a number "
                      "from 1 to the number of rebuilders' keys given (%d)"
                      % (threshold, len(keys)))
    missing = [] if importlib.util.find_spec("in_toto") else ["in-toto"]
    return missing, tuple(keys), int(threshold)


def gnupg_home():
    return os.environ.get("GNUPGHOME") or os.path.join(
        os.path.expanduser("~"), ".gnupg")


def check_gnupg_home():
    """gpg writes in its home as it signs (its agent's socket, its trust
    database): one it cannot write in is refused, in those words."""
    home = gnupg_home()
    if os.path.isdir(home) and not os.access(home, os.W_OK):
        raise Refusal("the GnuPG home %s is not writable, and gpg writes "
                      "there as it signs (its agent's socket, its trust "
                      "database): sign as its owner, or copy it where you "
                      "may write" % home)


# The digest every OpenPGP signature of the release is made with, whatever
# the publisher's gpg.conf prefers: apt refuses SHA-1.
DIGEST = "SHA512"


def prove_openpgp(key):
    """A trial signature with the key, verified with its exported public
    key, as users will, with gpgv (Debian 12's apt) and sqv (Debian 13's
    apt, and Sequoia's standard policy, which Fedora's rpm follows too): an
    expired, revoked or locked key, one that cannot sign, or an agent that
    cannot ask for a passphrase, is refused here, in gpg's words; and so is
    a key that those clients refuse or will soon."""
    check_openpgp_policy(key)
    work = tempfile.mkdtemp(prefix="pyramid-key.")
    try:
        trial = os.path.join(work, "trial")
        with open(trial, "w") as f:
            f.write("a trial signature of the pyramid release\n")
        keyring = os.path.join(work, "key.gpg")
        try:
            output(["gpg", "--batch", "--yes", "--local-user", key,
                    "--digest-algo", DIGEST, "--detach-sign", "--output",
                    trial + ".sig", trial], stdin=subprocess.DEVNULL)
            with open(keyring, "wb") as f:
                f.write(output(["gpg", "--batch", "--export", key],
                               binary=True))
            output(["gpgv", "--keyring", keyring, trial + ".sig", trial])
        except Failed as error:
            raise Refusal("the key %s cannot sign the release: %s"
                          % (key, error)) from None
        # sqv refuses a key bound by SHA-1 self-signatures, among others:
        # sq-keyring-linter (Debian 12) and sq cert lint (Debian 13) make
        # them again, stronger.
        try:
            output(["sqv", "--keyring", keyring, trial + ".sig", trial])
        except Failed as error:
            raise Refusal(
                "the key %s is refused by sqv, as Debian 13's apt and "
                "Fedora's rpm verify: %s; self-signatures made with SHA-1 "
                "are mended with gpg --export-secret-keys %s | "
                "sq-keyring-linter --fix --export-secret-keys | gpg --import "
                "(sq cert lint --fix on Debian 13), then the key published "
                "again; otherwise make a new key" % (key, error, key)) \
                from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


# Public-key algorithms as gpg --with-colons numbers them (RFC 4880, 9.1):
# those that Sequoia's standard policy, which Debian 13's apt and Fedora's
# rpm verify with, refuses whatever the size, and RSA's.
REFUSED_ALGORITHMS = {16: "Elgamal", 17: "DSA", 20: "Elgamal"}
RSA = {1, 2, 3}
# Fewer bits of RSA than that policy takes, and how long before it expires
# a key must be valid: users' apt refuses the repository from the day its
# key expires, and a key renewed then reaches them only with a release.
RSA_BITS = 2048
VALID_DAYS = 30


def check_openpgp_policy(key):
    """Refuses a key that users' clients refuse, or will within 30 days:
    its primary key, or a subkey that signs, of an algorithm or size that
    Sequoia's policy refuses, or expiring. gpg's machine-readable listing
    gives each key's algorithm, size, expiry and use."""
    listing = output(["gpg", "--batch", "--with-colons", "--fixed-list-mode",
                      "--list-keys", key])
    soon = time.time() + VALID_DAYS * 86400
    for line in listing.splitlines():
        fields = line.split(":")
        if fields[0] not in ("pub", "sub") or fields[1] in ("r", "e") or \
                fields[0] == "sub" and "s" not in fields[11]:
            continue
        what = "its primary key" if fields[0] == "pub" else \
            "its signing subkey %s" % fields[4]
        algorithm, bits = int(fields[3]), int(fields[2] or 0)
        new = ("make a new key (gpg --quick-gen-key 'Name <address>' "
               "rsa4096 sign 2y: every rpm in use verifies RSA) and sign "
               "with it")
        if algorithm in REFUSED_ALGORITHMS:
            raise Refusal("the key %s: %s is %s-%d, which Debian 13's apt "
                          "and Fedora's rpm refuse: %s" % (
                              key, what, REFUSED_ALGORITHMS[algorithm],
                              bits, new))
        if algorithm in RSA and bits < RSA_BITS:
            raise Refusal("the key %s: %s is RSA of %d bits, fewer than "
                          "the %d that Debian 13's apt and Fedora's rpm "
                          "take: %s" % (key, what, bits, RSA_BITS, new))
        if fields[6] and int(fields[6]) < soon:
            raise Refusal(
                "the key %s: %s expires on %s UTC, within %d days: users' "
                "apt refuses the repository from then; extend it first (gpg "
                "--quick-set-expire %s 2y, and for subkeys gpg "
                "--quick-set-expire %s 2y '*'), then publish the key again"
                % (key, what, time.strftime("%Y-%m-%d %H:%M", time.gmtime(
                    int(fields[6]))), VALID_DAYS, key, key))


def verify_published(published, key, versions, rows):
    """Checks the release as published before against the key, as apt and
    dnf would: the signed metadata of both repositories, every index it
    names, each package's hash in apt's lists, each RPM's signature; and
    that it holds the whole history: every earlier release that versions
    (NEWS.md's, newest first) lists, for every platform that shipped it,
    as a .deb and an RPM, and not the one about to be made, since a version
    is released once. Returns the files that the new repositories keep, by
    their path below published; anything missing or that does not verify
    is refused, naming it."""
    work = tempfile.mkdtemp(prefix="pyramid-published.")
    try:
        keyring = os.path.join(work, "key.gpg")
        with open(keyring, "wb") as f:
            f.write(output(["gpg", "--batch", "--export", key], binary=True))
        files = reader(published, key)
        apt_files, debs = verify_apt(files, keyring)
        rpm_files, rpms = verify_dnf(files, keyring, key, work)
        whole_history(published, debs, rpms, versions, rows)
        return [(published, path)
                for path in sorted(set(apt_files + rpm_files))]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def reader(published, key):
    """How the published files are read, by their path below published:
    whole, by their SHA-256, or as a tool that verifies them writes them;
    a file missing, or one the tool refuses, is refused, naming it."""
    def refuse(path, why):
        raise Refusal("%s does not verify against the key %s: %s"
                      % (os.path.join(published, path), key, why))

    def content(path):
        try:
            with open(os.path.join(published, path), "rb") as f:
                return f.read()
        except OSError as error:
            refuse(path, error.strerror)

    def digest(path):
        return hashlib.sha256(content(path)).hexdigest()

    def verified(command, path):
        try:
            return output(command, binary=True)
        except Failed as error:
            refuse(path, error)

    return types.SimpleNamespace(top=published, refuse=refuse,
                                 content=content, digest=digest,
                                 verified=verified)


def verify_apt(files, keyring):
    """apt's repository as published: InRelease, every index it names,
    every package they list, and the earlier indexes by hash. Its files,
    and its .debs by version and architecture."""
    stable = "apt/dists/stable"
    release = deb822.Release(files.verified(
        ["gpgv", "--keyring", keyring, "--output", "-",
         os.path.join(files.top, stable, "InRelease")],
        stable + "/InRelease"))
    carried = []
    debs = {}
    for entry in release.get("SHA256", []):
        path = stable + "/" + entry["name"]
        if files.digest(path) != entry["sha256"]:
            files.refuse(path, "its SHA-256 is not the one InRelease gives")
        if entry["name"].endswith("/Packages"):
            for package in deb822.Packages.iter_paragraphs(
                    io.BytesIO(files.content(path)), use_apt_pkg=False):
                deb = "apt/" + package["Filename"]
                if files.digest(deb) != package["SHA256"]:
                    files.refuse(deb, "its SHA-256 is not the one %s gives"
                                 % path)
                debs[package["Version"], package["Architecture"]] = deb
                carried.append(deb)
    for architecture in release.get("Architectures", "").split():
        for name in ["Packages", "Packages.gz"]:
            path = "%s/main/binary-%s/%s" % (stable, architecture, name)
            if not any(entry["name"] == path[len(stable) + 1:]
                       for entry in release.get("SHA256", [])):
                files.refuse(path, "InRelease names the architecture %s "
                             "but not this index of it" % architecture)
    # Index files of earlier releases, kept for clients that hold an
    # earlier InRelease: each named by its own SHA-256.
    for folder, _, names in os.walk(os.path.join(files.top, stable)):
        if os.path.basename(folder) == "SHA256":
            for name in names:
                path = os.path.relpath(os.path.join(folder, name), files.top)
                if files.digest(path) != name:
                    files.refuse(path, "its SHA-256 is not its name")
                carried.append(path)
    return carried, debs


def verify_dnf(files, keyring, key, work):
    """dnf's repository as published: repomd.xml, every file it names,
    every RPM primary lists, each RPM's signature. Its files, and its RPMs
    by version and architecture."""
    repomd = "rpm/repodata/repomd.xml"
    files.verified(["gpgv", "--keyring", keyring,
                    os.path.join(files.top, repomd + ".asc"),
                    os.path.join(files.top, repomd)], repomd)
    primary = None
    for data in ElementTree.fromstring(files.content(repomd)).iter(
            REPO + "data"):
        path = "rpm/" + data.find(REPO + "location").get("href")
        checksum = data.find(REPO + "checksum")
        if checksum.get("type") != "sha256" or \
                files.digest(path) != checksum.text:
            files.refuse(path, "its SHA-256 is not the one %s gives"
                         % repomd)
        if data.get("type") == "primary":
            primary = path
    if primary is None:
        files.refuse(repomd, "it names no primary metadata")
    rpms = {}
    for version, architecture, href in listed_rpms(files.content(primary)):
        rpms[version, architecture] = "rpm/" + href
        files.content("rpm/" + href)
    database = os.path.join(work, "rpmdb")
    armored = os.path.join(work, "key.asc")
    with open(armored, "w") as f:
        f.write(output(["gpg", "--batch", "--armor", "--export", key]))
    output(["rpm", "--dbpath", database, "--import", armored])
    carried = []
    for name in sorted(os.listdir(os.path.join(files.top, "rpm"))):
        if name.endswith(".rpm"):
            path = "rpm/" + name
            said = files.verified(["rpm", "--dbpath", database, "-K",
                                   os.path.join(files.top, path)], path)
            if b"signatures OK" not in said:
                files.refuse(path, said.decode(errors="replace").strip())
            carried.append(path)
    return carried, rpms


# The XML namespaces of createrepo_c's metadata.
REPO = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"


def listed_rpms(primary):
    """The RPMs that dnf's primary metadata (as createrepo_c writes it,
    compressed) lists, as dnf reads them: each (version, architecture, its
    path in the repository)."""
    return [(package.find(COMMON + "version").get("ver"),
             package.find(COMMON + "arch").text,
             package.find(COMMON + "location").get("href"))
            for package in ElementTree.fromstring(gzip.decompress(
                primary)).iter(COMMON + "package")]


def whole_history(published, debs, rpms, versions, rows):
    """The published release holds every earlier release that versions
    lists, and no other, each for every platform whose row ships both a
    .deb and an RPM, as both; and not versions[0], the one about to be
    made."""
    rpm_of = {name: row["rpm"] for name, row in rows.items()
              if {"deb", "rpm"} <= set(row["formats"])}
    held = {version for version, _ in list(debs) + list(rpms)}
    if versions[0] in held:
        raise Refusal("%s holds pyramid %s already: a version is released "
                      "once; add the next release to NEWS.md"
                      % (published, versions[0]))
    for version in versions[1:]:
        if version not in held:
            raise Refusal("NEWS.md lists pyramid %s, which %s does not "
                          "hold: PYRAMID_PUBLISHED must be the release "
                          "published last, whole, or its users lose %s"
                          % (version, published, version))
    for version in sorted(held - set(versions)):
        raise Refusal("%s holds pyramid %s, which NEWS.md does not list: "
                      "NEWS.md lists every release" % (published, version))
    for version, architecture in sorted(debs):
        if architecture in rpm_of and \
                (version, rpm_of[architecture]) not in rpms:
            raise Refusal("%s holds pyramid %s for %s as a .deb and not as "
                          "an RPM (%s): its rpm/ folder or metadata is not "
                          "whole" % (published, version, architecture,
                                     rpm_of[architecture]))
    for version, architecture in sorted(rpms):
        debian = [name for name, rpm in rpm_of.items() if rpm == architecture]
        if debian and (version, debian[0]) not in debs:
            raise Refusal("%s holds pyramid %s for %s as an RPM and not as "
                          "a .deb (%s): its apt/ lists are not whole"
                          % (published, version, architecture, debian[0]))


# How long the Windows certificate must stay valid beyond the start of the
# release, which takes minutes (about five on two cores).
CERTIFICATE_MARGIN = datetime.timedelta(hours=1)


def prove_timestamp(url):
    """Asks the time-stamping server for a trial time stamp (RFC 3161), as
    osslsigncode will; a server that does not answer, or refuses, is
    refused here. Returns the certificates its answer carries (PEM), which
    the signed program's time stamp is checked against."""
    work = tempfile.mkdtemp(prefix="pyramid-stamp.")
    try:
        trial = os.path.join(work, "trial")
        with open(trial, "w") as f:
            f.write("a trial time stamp for the pyramid release\n")
        query = output(["openssl", "ts", "-query", "-data", trial, "-sha256",
                        "-cert"], binary=True)
        request = urllib.request.Request(url, data=query, headers={
            "Content-Type": "application/timestamp-query"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                reply = answer.read()
        except (OSError, ValueError) as error:
            raise Refusal("the time-stamping server %s does not answer a "
                          "trial request: %s" % (url, error)) from None
        with open(os.path.join(work, "reply.tsr"), "wb") as f:
            f.write(reply)
        try:
            status = output(["openssl", "ts", "-reply", "-in",
                             os.path.join(work, "reply.tsr"), "-text"])
            if "Status: Granted" not in status:
                raise Refusal(" ".join(status.split()[:30]))
            output(["openssl", "ts", "-reply", "-in",
                    os.path.join(work, "reply.tsr"), "-token_out", "-out",
                    os.path.join(work, "token.der")])
            return output(["openssl", "pkcs7", "-inform", "DER", "-in",
                           os.path.join(work, "token.der"), "-print_certs"])
        except Failed as error:
            raise Refusal("the time-stamping server %s does not grant a "
                          "trial time stamp: %s" % (url, error)) from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def prove_certificate(cert, key, module=None, pin=None):
    """The Windows code-signing certificate: it opens (a PKCS#12 file
    without a password), is valid now, allows code signing, and its key is
    the key given (a file, or in a token, where a trial signature with it
    verifies against the certificate); each refused in openssl's words."""
    work = tempfile.mkdtemp(prefix="pyramid-cert.")
    try:
        pem = cert
        if not key:
            pem = os.path.join(work, "cert.pem")
            try:
                with open(pem, "wb") as f:
                    f.write(output(["openssl", "pkcs12", "-in", cert,
                                    "-passin", "pass:", "-nokeys",
                                    "-clcerts"], binary=True))
            except Failed as error:
                raise Refusal("%s does not open as a PKCS#12 file without a "
                              "password: %s" % (cert, error)) from None
        try:
            dates = output(["openssl", "x509", "-in", pem, "-noout",
                            "-startdate", "-enddate", "-ext",
                            "extendedKeyUsage"])
        except Failed as error:
            raise Refusal("%s is not a certificate: %s"
                          % (cert, error)) from None
        fields = dict(line.split("=", 1) for line in dates.splitlines()
                      if "=" in line)
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = [datetime.datetime.strptime(
            fields[name].replace(" GMT", ""), "%b %d %H:%M:%S %Y").replace(
                tzinfo=datetime.timezone.utc)
            for name in ["notBefore", "notAfter"]]
        if not start <= now <= end:
            raise Refusal("%s is valid from %s to %s, not now" % (
                cert, fields["notBefore"], fields["notAfter"]))
        # The program is signed once it is built, minutes from now.
        if end < now + CERTIFICATE_MARGIN:
            raise Refusal("%s expires at %s, within %s of now: the release "
                          "signs with it after building, and wants it valid "
                          "at least that long; renew it" % (
                              cert, fields["notAfter"], "an hour"))
        if "Code Signing" not in dates:
            raise Refusal("%s does not allow code signing (its extended key "
                          "usage has no Code Signing)" % cert)
        if in_token(key):
            prove_token(pem, key, module, pin, work)
        elif key:
            public = output(["openssl", "x509", "-in", pem, "-noout",
                             "-pubkey"])
            try:
                own = output(["openssl", "pkey", "-in", key, "-pubout",
                              "-passin", "pass:"])
            except Failed as error:
                raise Refusal("%s is not a key that opens without a "
                              "password: %s" % (key, error)) from None
            if public != own:
                raise Refusal("%s is not the key of the certificate %s"
                              % (key, cert))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# What reaches a key in a token: OpenSSL's PKCS#11 engine, which
# osslsigncode loads too.
TOKEN_PACKAGES = ["libengine-pkcs11-openssl"]


def in_token(key):
    """Whether the Windows key is named by an RFC 7512 PKCS#11 URI."""
    return bool(key) and key.startswith("pkcs11:")


def token_attributes(uri):
    """A PKCS#11 URI's attributes (RFC 7512), by name, their values
    unescaped."""
    return {name: urllib.parse.unquote(value) for name, value in (
        part.split("=", 1) for part in re.split("[;?&]", uri[len("pkcs11:"):])
        if "=" in part)}


def pin_file(uri):
    """The file that holds the token's PIN, as the URI's pin-source names
    it, or None."""
    source = token_attributes(uri).get("pin-source")
    return source[len("file:"):] if source and source.startswith(
        "file:") else source


def check_token(uri, module):
    """Refuses a token the release could not reach, or a PIN written where
    it is shown; returns the Debian packages that reaching it lacks."""
    if "pin-value" in token_attributes(uri):
        raise Refusal("PYRAMID_WINDOWS_KEY holds the token's PIN "
                      "(pin-value), which every process list would show: "
                      "name a file that holds it (pin-source=file:/path, "
                      "outside the project, readable by you alone), or "
                      "leave it out to be asked for it")
    if not module or not os.access(module, os.R_OK):
        raise Refusal("PYRAMID_WINDOWS_KEY is in a token, and "
                      "PYRAMID_PKCS11_MODULE (%s) names no module this user "
                      "can read: give the token's PKCS#11 module (for "
                      "SoftHSM, /usr/lib/softhsm/libsofthsm2.so)" % module)
    return [package for package in TOKEN_PACKAGES if run(
        ["dpkg-query", "-W", "-f=${Status}", package],
        text=True).stdout != "install ok installed"]


def without_pin_source(uri):
    """A PKCS#11 URI without its pin-source attribute."""
    path, mark, query = uri[len("pkcs11:"):].partition("?")
    path = ";".join(part for part in path.split(";")
                    if not part.startswith("pin-source="))
    query = "&".join(part for part in query.split("&")
                     if part and not part.startswith("pin-source="))
    return "pkcs11:" + path + (mark + query if query else "")


def token_pin(uri):
    """The token's PIN: read from the file that the URI's pin-source
    names, which no one else may read (one line end at its end is not part
    of the PIN), or else asked for on the terminal. It is held in memory
    only, and handed to the tools on a pipe."""
    if not in_token(uri):
        return None
    source = pin_file(uri)
    if source:
        try:
            with open(source, "rb") as f:
                mode = os.fstat(f.fileno()).st_mode
                data = f.read(1024)
        except OSError as error:
            raise Refusal("cannot read the token's PIN file %s: %s"
                          % (source, error.strerror)) from None
        if mode & 0o077:
            raise Refusal("the token's PIN file %s is open to others (mode "
                          "%04o): make it readable by you alone (chmod 600)"
                          % (source, mode & 0o7777))
        text = data.decode("utf-8", "replace")
        for end in ["\n", "\r"]:
            text = text[:-1] if text.endswith(end) else text
        return text
    try:
        with open("/dev/tty", "r+", encoding="utf-8") as terminal:
            return getpass.getpass("PIN of the token for %s: " % uri,
                                   stream=terminal)
    except OSError:
        raise Refusal("PYRAMID_WINDOWS_KEY names no file that holds the "
                      "token's PIN (pin-source=file:/path), and there is no "
                      "terminal to ask for it on: add one") from None


def token_engine(module, work):
    """An OpenSSL configuration, in work, that loads the PKCS#11 engine
    with the token's module."""
    path = os.path.join(work, "openssl.cnf")
    with open(path, "w", encoding="utf-8") as f:
        f.write("openssl_conf = init\n[init]\nengines = engines\n"
                "[engines]\npkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n"
                "MODULE_PATH = %s\ninit = 0\n" % module)
    return path


def prove_token(pem, uri, module, pin, work):
    """A trial signature by the key in the token, verified with the
    certificate's public key: the token, its PIN and the key are the
    certificate's, or refused in openssl's words."""
    trial = os.path.join(work, "trial")
    with open(trial, "w", encoding="utf-8") as f:
        f.write("a trial signature of the pyramid release\n")
    with open(os.path.join(work, "public.pem"), "w") as f:
        f.write(output(["openssl", "x509", "-in", pem, "-noout", "-pubkey"]))
    env = dict(os.environ, OPENSSL_CONF=token_engine(module, work))
    try:
        output(["openssl", "dgst", "-sha256", "-engine", "pkcs11",
                "-keyform", "engine", "-sign", uri, "-out", trial + ".sig",
                *(["-passin", "stdin"] if pin is not None else []), trial],
               input=(pin or "").encode(), env=env)
    except Failed as error:
        raise Refusal("the key %s cannot sign: %s" % (uri, error)) from None
    if run(["openssl", "dgst", "-sha256", "-verify",
            os.path.join(work, "public.pem"), "-signature", trial + ".sig",
            trial]).returncode:
        raise Refusal("%s is not the key of the certificate %s"
                      % (uri, pem))

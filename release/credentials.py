"""The publisher's credentials, proven before anything is built: the
OpenPGP key makes a trial signature that its exported key verifies, the
Windows certificate opens, is valid now, allows code signing and goes with
its key, and the release published before verifies against the key."""

import datetime
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from debian import deb822

from steps import Refusal, signer


# What signing needs beside the release's own tools, and the Debian packages
# that bring it.
SIGNING_TOOLS = {"gpg": "gnupg", "gpgv": "gpgv", "rpmsign": "rpm",
                 "apt-ftparchive": "apt-utils",
                 "createrepo_c": "createrepo-c", "apt-get": "apt",
                 "dnf": "dnf"}


def check_signing(options):
    """Refuses, before anything is built, a key or a certificate that
    cannot sign, and a published release that does not verify; returns the
    Debian packages that signing lacks, and the published files that the
    new repositories keep (see verify_published)."""
    missing = []
    carried = []
    if options.signing_key:
        missing += [package for command, package in SIGNING_TOOLS.items()
                    if not shutil.which(command)]
        if not re.fullmatch(r"[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64}",
                            options.signing_key):
            raise Refusal("PYRAMID_SIGNING_KEY must be the key's whole "
                          "fingerprint, 40 hexadecimal digits (gpg "
                          "--list-secret-keys --with-fingerprint)")
        if not missing and subprocess.run(
                ["gpg", "--batch", "--list-secret-keys",
                 options.signing_key], capture_output=True,
                check=False).returncode:
            raise Refusal("no secret key %s in the GnuPG home (%s): gpg "
                          "--list-secret-keys shows the keys there"
                          % (options.signing_key, os.environ.get(
                              "GNUPGHOME", "~/.gnupg")))
        if not missing:
            prove_openpgp(options.signing_key)
            if options.published:
                carried = verify_published(
                    os.path.abspath(options.published), options.signing_key)
    elif options.published:
        raise Refusal("PYRAMID_PUBLISHED goes with PYRAMID_SIGNING_KEY: the "
                      "repositories that keep the earlier releases are "
                      "signed")
    if options.windows_key and not options.windows_cert:
        raise Refusal("PYRAMID_WINDOWS_KEY goes with PYRAMID_WINDOWS_CERT")
    if options.windows_timestamp and not (
            options.windows_cert and re.fullmatch(
                r"https?://[^\s]+", options.windows_timestamp)):
        raise Refusal("PYRAMID_WINDOWS_TIMESTAMP goes with "
                      "PYRAMID_WINDOWS_CERT, and is the http:// or https:// "
                      "URL of an RFC 3161 time-stamping server")
    if options.windows_cert:
        for command, package in [("osslsigncode", "osslsigncode"),
                                 ("openssl", "openssl")]:
            if not shutil.which(command):
                missing.append(package)
        for path in [options.windows_cert, options.windows_key]:
            if path and not os.access(path, os.R_OK):
                raise Refusal("cannot read %s" % path)
        if not missing:
            prove_certificate(options.windows_cert, options.windows_key)
    return missing, carried


# The digest every OpenPGP signature of the release is made with, whatever
# the publisher's gpg.conf prefers: apt refuses SHA-1.
DIGEST = "SHA512"


def prove_openpgp(key):
    """A trial signature with the key, verified with its exported public
    key, as users will: an expired, revoked or locked key, one that cannot
    sign, or an agent that cannot ask for a passphrase, is refused here,
    in gpg's words."""
    work = tempfile.mkdtemp(prefix="pyramid-key.")
    try:
        trial = os.path.join(work, "trial")
        with open(trial, "w") as f:
            f.write("a trial signature of the pyramid release\n")
        try:
            signer(["gpg", "--batch", "--yes", "--local-user", key,
                    "--digest-algo", DIGEST, "--detach-sign", "--output",
                    trial + ".sig", trial], stdin=subprocess.DEVNULL)
            with open(os.path.join(work, "key.gpg"), "wb") as f:
                f.write(signer(["gpg", "--batch", "--export", key],
                               binary=True))
            signer(["gpgv", "--keyring", os.path.join(work, "key.gpg"),
                    trial + ".sig", trial])
        except Refusal as error:
            raise Refusal("the key %s cannot sign the release: %s"
                          % (key, error)) from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def verify_published(published, key):
    """Checks the release as published before against the key, as apt and
    dnf would: the signed metadata of both repositories, each package's
    hash in apt's lists, each RPM's signature. Returns the files that the
    new repositories keep, by their path below published; anything that
    does not verify is refused, naming it."""
    work = tempfile.mkdtemp(prefix="pyramid-published.")
    try:
        keyring = os.path.join(work, "key.gpg")
        with open(keyring, "wb") as f:
            f.write(signer(["gpg", "--batch", "--export", key], binary=True))

        def refuse(path, why):
            raise Refusal("%s does not verify against the key %s: %s"
                          % (os.path.join(published, path), key, why))

        def digest(path):
            try:
                with open(os.path.join(published, path), "rb") as f:
                    return hashlib.sha256(f.read()).hexdigest()
            except OSError as error:
                refuse(path, error.strerror)

        def verified(command, path):
            try:
                return signer(command, binary=True)
            except Refusal as error:
                refuse(path, error)

        stable = "apt/dists/stable"
        release = deb822.Release(verified(
            ["gpgv", "--keyring", keyring, "--output", "-",
             os.path.join(published, stable, "InRelease")],
            stable + "/InRelease"))
        carried = []
        for entry in release.get("SHA256", []):
            path = stable + "/" + entry["name"]
            if os.path.exists(os.path.join(published, path)):
                if digest(path) != entry["sha256"]:
                    refuse(path, "its SHA-256 is not the one InRelease gives")
                if entry["name"].endswith("/Packages"):
                    with open(os.path.join(published, path), "rb") as f:
                        for package in deb822.Packages.iter_paragraphs(f):
                            deb = "apt/" + package["Filename"]
                            if digest(deb) != package["SHA256"]:
                                refuse(deb, "its SHA-256 is not the one "
                                       "%s gives" % path)
                            carried.append(deb)
        # Index files of earlier releases, kept for clients that hold an
        # earlier InRelease: each named by its own SHA-256.
        for folder, _, names in os.walk(os.path.join(published, stable)):
            if os.path.basename(folder) == "SHA256":
                for name in names:
                    path = os.path.relpath(os.path.join(folder, name),
                                           published)
                    if digest(path) != name:
                        refuse(path, "its SHA-256 is not its name")
                    carried.append(path)
        verified(["gpgv", "--keyring", keyring,
                  os.path.join(published, "rpm/repodata/repomd.xml.asc"),
                  os.path.join(published, "rpm/repodata/repomd.xml")],
                 "rpm/repodata/repomd.xml")
        database = os.path.join(work, "rpmdb")
        armored = os.path.join(work, "key.asc")
        with open(armored, "w") as f:
            f.write(signer(["gpg", "--batch", "--armor", "--export", key]))
        signer(["rpm", "--dbpath", database, "--import", armored])
        for name in sorted(os.listdir(os.path.join(published, "rpm"))):
            if name.endswith(".rpm"):
                path = "rpm/" + name
                said = verified(["rpm", "--dbpath", database, "-K",
                                 os.path.join(published, path)], path)
                if b"signatures OK" not in said:
                    refuse(path, said.decode(errors="replace").strip())
                carried.append(path)
        return [(published, path) for path in sorted(set(carried))]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def prove_certificate(cert, key):
    """The Windows code-signing certificate: it opens (a PKCS#12 file
    without a password), is valid now, allows code signing, and its key is
    the key given; each refused in openssl's words."""
    work = tempfile.mkdtemp(prefix="pyramid-cert.")
    try:
        pem = cert
        if not key:
            pem = os.path.join(work, "cert.pem")
            try:
                with open(pem, "wb") as f:
                    f.write(signer(["openssl", "pkcs12", "-in", cert,
                                    "-passin", "pass:", "-nokeys",
                                    "-clcerts"], binary=True))
            except Refusal as error:
                raise Refusal("%s does not open as a PKCS#12 file without a "
                              "password: %s" % (cert, error)) from None
        try:
            dates = signer(["openssl", "x509", "-in", pem, "-noout",
                            "-startdate", "-enddate", "-ext",
                            "extendedKeyUsage"])
        except Refusal as error:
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
        if "Code Signing" not in dates:
            raise Refusal("%s does not allow code signing (its extended key "
                          "usage has no Code Signing)" % cert)
        if key:
            public = signer(["openssl", "x509", "-in", pem, "-noout",
                             "-pubkey"])
            try:
                own = signer(["openssl", "pkey", "-in", key, "-pubout",
                              "-passin", "pass:"])
            except Refusal as error:
                raise Refusal("%s is not a key that opens without a "
                              "password: %s" % (key, error)) from None
            if public != own:
                raise Refusal("%s is not the key of the certificate %s"
                              % (key, cert))
    finally:
        shutil.rmtree(work, ignore_errors=True)

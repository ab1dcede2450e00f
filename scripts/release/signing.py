"""The release's signatures and repositories: the Windows program
(Authenticode), the RPMs, SHA256SUMS, an APT and a DNF repository that
keep every published version; and apt and dnf asked, before the
repositories are given out, whether they work."""

import email.utils
import filecmp
import functools
import gzip
import hashlib
import http.server
import io
import os
import pathlib
import pwd
import re
import shutil
import tempfile
import threading
import time
import zipfile
from xml.etree import ElementTree

from debian import deb822

import pack
import buildinfo
from credentials import DIGEST, REPO, in_token, listed_rpms
from steps import Refusal
from tools import Failed, output


def sign_windows(plan, folder, name):
    """Signs the program in the Windows .zip, folder/name, and packs the
    .zip again, as it was packed."""
    work = tempfile.mkdtemp(prefix="signing.", dir=folder)
    try:
        with zipfile.ZipFile(os.path.join(folder, name)) as archive:
            archive.extractall(work)
        top = name[:-len(".zip")]
        authenticode(plan, os.path.join(work, top, "pyramid.exe"), work)
        os.remove(os.path.join(folder, name))
        pack.pack_zip({"folder": top, "epoch": plan.epoch},
                      os.path.join(work, top), os.path.join(work, "packing"),
                      os.path.join(folder, name), None)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sign_installer(plan, folder, name):
    """Signs the Windows installer, folder/name, itself."""
    work = tempfile.mkdtemp(prefix="signing.", dir=folder)
    try:
        authenticode(plan, os.path.join(folder, name), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def authenticode(plan, path, work):
    """Signs a Windows file in place (Authenticode, SHA-256) and checks the
    signature and its time stamp as Windows would (with the time-stamping
    server's certificates)."""
    key = ["-certs", plan.windows_cert, "-key", plan.windows_key] \
        if plan.windows_key else ["-pkcs12", plan.windows_cert]
    if in_token(plan.windows_key):
        # The key stays in the token; its PIN, if asked for, goes on a
        # pipe.
        key += ["-pkcs11module", plan.pkcs11_module] + (
            ["-readpass", "/dev/stdin"] if plan.windows_pin is not None
            else [])
    # A time stamp keeps the signature valid once the certificate has
    # expired.
    stamp = ["-ts", plan.windows_timestamp] \
        if plan.windows_timestamp else []
    signed = os.path.join(work, "signed")
    output(["osslsigncode", "sign", *key, "-h", "sha256", "-n", "pyramid",
            *stamp, "-in", path, "-out", signed],
           input=(plan.windows_pin or "").encode())
    verify_windows(plan, signed, work, os.path.basename(path))
    os.replace(signed, path)


# The certificate authorities this machine trusts, as Debian keeps them.
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"


def verify_windows(plan, program, work, name):
    """The signed program verifies, with the certificates given (and those
    this machine trusts) as its authorities, and its time stamp with the
    server's: a certificate that expired before signing, or a signing tool
    that did not sign, is refused here."""
    trusted = ""
    if os.path.isfile(SYSTEM_CAS):
        trusted = pathlib.Path(SYSTEM_CAS).read_text(encoding="utf-8")
    if plan.windows_key:
        # The certificates alone: a file may hold the key beside them.
        given = "".join(re.findall(
            r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?",
            pathlib.Path(plan.windows_cert).read_text(
                encoding="utf-8", errors="replace"), re.DOTALL))
    else:
        given = output(["openssl", "pkcs12", "-in", plan.windows_cert,
                        "-passin", "pass:", "-nokeys"])
    authorities = os.path.join(work, "authorities.pem")
    with open(authorities, "w", encoding="utf-8") as f:
        f.write(trusted + "\n" + given)
    stamp = []
    if plan.stamped_by:
        stamp = ["-TSA-CAfile", os.path.join(work, "stamped-by.pem")]
        with open(stamp[1], "w", encoding="utf-8") as f:
            f.write(trusted + "\n" + plan.stamped_by)
    try:
        said = output(["osslsigncode", "verify", "-CAfile", authorities,
                       *stamp, "-in", program])
    except Failed as error:
        raise Refusal("%s does not verify once signed: %s"
                      % (name, error)) from None
    wanted = ["Signature verification: ok"] + (
        ["Timestamp Server Signature verification: ok"] if plan.stamped_by
        else [])
    for line in wanted:
        if line not in said:
            raise Refusal("%s does not verify once signed: "
                          "osslsigncode does not say %r" % (name, line))


def sign_rpms(plan, partial, names):
    """Signs the RPMs of partial that names names, and checks with rpm that
    they are signed: rpmsign can say nothing of a signature it did not
    make."""
    rpms = sorted(os.path.join(partial, name) for name in names)
    output(["rpmsign", "--addsign", "--define",
            "_gpg_name " + plan.signing_key, "--define",
            "__gpg " + shutil.which("gpg"), "--define",
            "_gpg_digest_algo " + DIGEST.lower(), *rpms])
    database = tempfile.mkdtemp(prefix="rpmdb.", dir=os.path.dirname(
        partial))
    try:
        key = os.path.join(database, "key.asc")
        with open(key, "w") as f:
            f.write(output(["gpg", "--batch", "--armor", "--export",
                            plan.signing_key]))
        output(["rpm", "--dbpath", database, "--import", key])
        for rpm in rpms:
            said = output(["rpm", "--dbpath", database, "-K", rpm])
            if "signatures OK" not in said:
                raise Refusal("%s is not signed: %s" % (rpm, said.strip()))
    finally:
        shutil.rmtree(database, ignore_errors=True)


def sign(plan, partial):
    """The release's signatures and its repositories: SHA256SUMS.asc, the
    public key, an APT repository and a DNF one, each signed. apt's is
    dated when it is signed, dnf's by the release."""
    key = plan.signing_key
    path = functools.partial(os.path.join, partial)
    sums, signature = [path(plan.files[what])
                       for what in ["sums", "sums_signature"]]
    output(gpg(plan) + ["--armor", "--detach-sign", "--output", signature,
                        sums])
    with open(path(plan.files["keyring"]), "wb") as f:
        f.write(output(["gpg", "--batch", "--export", key], binary=True))
    with open(path(plan.files["keyring_armored"]), "w") as f:
        f.write(output(["gpg", "--batch", "--armor", "--export", key]))
    output(["gpgv", "--keyring", path(plan.files["keyring"]), signature,
            sums])
    apt_repository(plan, partial)
    rpm_repository(plan, partial)
    for folder, folders, files in os.walk(partial):
        for name in folders:
            os.chmod(os.path.join(folder, name), 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


def check_signatures(plan, partial):
    """Every OpenPGP signature the release gives out verifies with sqv
    against the published key, as Debian 13's apt verifies (and Sequoia's
    standard policy, which Fedora's rpm follows): the detached ones as
    they are, the signed texts (InRelease, the build-information file) as
    apt splits them, into the text and its signature."""
    path = functools.partial(os.path.join, partial)
    work = tempfile.mkdtemp(prefix="pyramid-sqv.")
    try:
        # Each: what is said, its signature and what it signs.
        checks = [(name, path(name), path(signed)) for name, signed in [
            (plan.files["sums_signature"], plan.files["sums"]),
            ("apt/dists/stable/Release.gpg", "apt/dists/stable/Release"),
            ("rpm/repodata/repomd.xml.asc", "rpm/repodata/repomd.xml")]]
        for number, name in enumerate(["apt/dists/stable/InRelease",
                                       plan.files["buildinfo"]]):
            text, signature = split_signed(pathlib.Path(path(name))
                                           .read_bytes())
            parts = [os.path.join(work, "%d.%s" % (number, kind))
                     for kind in ["sig", "text"]]
            pathlib.Path(parts[0]).write_bytes(signature)
            pathlib.Path(parts[1]).write_bytes(text)
            checks.append((name, *parts))
        for name, signature, data in checks:
            try:
                output(["sqv", "--keyring",
                        path(plan.files["keyring"]), signature, data])
            except Failed as error:
                raise Refusal("%s does not verify with sqv, as Debian 13's "
                              "apt verifies: %s" % (name, error)) from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def split_signed(data):
    """A signed text's text and signature, as a verifier reads them
    (RFC 4880, 7.1): its lines unescaped, without their trailing blanks,
    the last line end not signed."""
    _, lines, signature = deb822.Deb822.split_gpg_and_payload(
        data.splitlines())
    text = b"\n".join((line[2:] if line.startswith(b"- ") else line)
                      .rstrip(b" \t") for line in lines)
    return text, b"\n".join(signature) + b"\n"


def gpg(plan):
    """gpg, signing with the release's key and digest."""
    return ["gpg", "--batch", "--yes", "--local-user", plan.signing_key,
            "--digest-algo", DIGEST]


def apt_repository(plan, partial):
    """apt's repository: the .debs in a pool, this release's and the
    carried ones, a list of packages for each architecture, and Release,
    signed."""
    path = functools.partial(os.path.join, partial)
    pool = path("apt", "pool", "main", "p", "pyramid")
    os.makedirs(pool)
    debs = sorted(name for name in os.listdir(partial)
                  if name.endswith(".deb"))
    architectures = [buildinfo.architecture(path(name)) for name in debs]
    for name in debs:
        shutil.copyfile(path(name), os.path.join(pool, name))
    # The earlier releases' packages, and their index files by hash, as
    # published: users can go back to any of them.
    for published, name in plan.carried:
        target = path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.exists(target):
            if not filecmp.cmp(target, os.path.join(published, name),
                               shallow=False):
                raise Refusal("%s is published already, with other bytes: "
                              "a version is released once" % name)
            continue
        shutil.copyfile(os.path.join(published, name), target)
        if name.endswith(".deb"):
            architectures.append(buildinfo.architecture(target))
    architectures = sorted(set(architectures))
    stable = path("apt", "dists", "stable")
    for architecture in architectures:
        apt_list(partial, architecture)
    apt_release(plan, stable, architectures)


def apt_list(partial, architecture):
    """apt's list of the packages in the pool for an architecture, plain,
    compressed and by hash; one that leaves a package out is refused."""
    env = dict(os.environ, LC_ALL="C")
    pool = os.path.join(partial, "apt", "pool", "main", "p", "pyramid")
    stable = os.path.join(partial, "apt", "dists", "stable")
    folder = os.path.join(stable, "main", "binary-" + architecture)
    os.makedirs(folder, exist_ok=True)
    listing = output(
        ["apt-ftparchive", "--arch", architecture, "packages", "pool"],
        binary=True, cwd=os.path.join(partial, "apt"), env=env)
    listed = {"apt/" + package["Filename"] for package in
              deb822.Packages.iter_paragraphs(io.BytesIO(listing),
                                              use_apt_pkg=False)}
    for name in os.listdir(pool):
        if name.endswith("_%s.deb" % architecture) and \
                "apt/pool/main/p/pyramid/" + name not in listed:
            raise Refusal("apt-ftparchive leaves %s out of the %s list"
                          % (name, architecture))
    with open(os.path.join(folder, "Packages"), "wb") as f:
        f.write(listing)
    with open(os.path.join(folder, "Packages.gz"), "wb") as f:
        f.write(gzip.compress(listing, 9, mtime=0))
    # Each index also by its hash, which InRelease names: a client
    # that updates while the files are replaced gets the index of the
    # InRelease it holds.
    by_hash = os.path.join(folder, "by-hash", "SHA256")
    os.makedirs(by_hash, exist_ok=True)
    for name in ["Packages", "Packages.gz"]:
        data = pathlib.Path(folder, name).read_bytes()
        with open(os.path.join(by_hash, hashlib.sha256(data)
                               .hexdigest()), "wb") as f:
            f.write(data)


def apt_release(plan, stable, architectures):
    """apt's Release, naming every list, signed as InRelease and
    Release.gpg."""
    env = dict(os.environ, LC_ALL="C")
    fields = {"Origin": "pyramid", "Label": "pyramid", "Suite": "stable",
              "Codename": "stable", "Components": "main",
              "Architectures": " ".join(architectures),
              "Acquire-By-Hash": "yes",
              # The time it is signed, never earlier than an earlier
              # release's: apt keeps the newest InRelease it has seen and
              # ignores an older one put back. No Valid-Until: a release is
              # not signed again on a schedule, and apt would refuse the
              # repository once that time had passed.
              "Date": email.utils.formatdate(max(plan.epoch, int(time.time())),
                                             usegmt=True)}
    release = output(
        ["apt-ftparchive"] + [option for name, value in fields.items()
                              for option in
                              ["-o", "APT::FTPArchive::Release::%s=%s"
                               % (name, value)]]
        + ["release", "."], binary=True, cwd=stable, env=env)
    with open(os.path.join(stable, "Release"), "wb") as f:
        f.write(release)
    output(gpg(plan) + ["--clearsign", "--output",
                        os.path.join(stable, "InRelease"),
                        os.path.join(stable, "Release")])
    output(gpg(plan) + ["--armor", "--detach-sign", "--output",
                        os.path.join(stable, "Release.gpg"),
                        os.path.join(stable, "Release")])


def rpm_repository(plan, partial):
    """dnf's repository: the signed RPMs, the earlier ones too, and
    createrepo_c's metadata, its index signed."""
    path = functools.partial(os.path.join, partial)
    os.makedirs(path("rpm"), exist_ok=True)
    for name in sorted(os.listdir(partial)):
        if name.endswith(".rpm"):
            if os.path.exists(path("rpm", name)):
                raise Refusal("rpm/%s is published already: a version is "
                              "released once" % name)
            shutil.copyfile(path(name), path("rpm", name))
    # createrepo_c leaves out a package it cannot describe (a control
    # character in its changelog) and says so, with status 0. Its metadata
    # in gzip, which every dnf reads (Debian 13's would write zstd).
    said = output(["createrepo_c", "--quiet", "--general-compress-type=gz",
                   "--set-timestamp-to-revision",
                   "--revision", str(plan.epoch), path("rpm")], both=True)
    if said.strip():
        raise Refusal("createrepo_c: %s" % " ".join(said.split()[:60]))
    listed = rpm_metadata(path("rpm"))
    unlisted = sorted(set(name for name in os.listdir(path("rpm"))
                          if name.endswith(".rpm")) - listed)
    if unlisted:
        raise Refusal("the RPM repository's metadata leaves out %s"
                      % ", ".join(unlisted))
    output(gpg(plan) + ["--armor", "--detach-sign", "--output",
                        path("rpm", "repodata", "repomd.xml.asc"),
                        path("rpm", "repodata", "repomd.xml")])


def rpm_metadata(repository):
    """The RPMs that a repository's primary metadata lists, by file name,
    read as dnf reads them."""
    index = ElementTree.parse(os.path.join(repository, "repodata",
                                           "repomd.xml"))
    primary = next(data for data in index.iter(REPO + "data")
                   if data.get("type") == "primary")
    return {os.path.basename(href) for _, _, href in listed_rpms(
        pathlib.Path(repository, primary.find(REPO + "location")
                     .get("href")).read_bytes())}


def check_repositories(plan, partial):
    """Asks apt and dnf, each in a root of its own, whether the new
    repositories work, as users reach them: over HTTP (here on the
    loopback), with the published key, checking the dates, for every
    architecture; a repository that either refuses is not given out."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *arguments, **options):
            super().__init__(*arguments, directory=partial, **options)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    work = tempfile.mkdtemp(prefix="pyramid-clients.")
    linux = {name: row for name, row in plan.rows.items()
             if row["system"] == "Linux"}
    try:
        apt_reads(plan, partial, url, linux, os.path.join(work, "apt"))
        if os.getuid() != 0:
            print("dnf: the RPM repository was checked with gpgv and rpm "
                  "only, as dnf runs only as root")
            return
        dnf_reads(plan, url, linux, work)
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)


def apt_reads(plan, partial, url, linux, root):
    """apt, in root, updates from the repository at url and downloads
    the version of every Linux architecture."""
    for folder in ["etc/apt/apt.conf.d", "etc/apt/preferences.d",
                   "etc/apt/sources.list.d", "var/lib/apt/lists/partial",
                   "var/cache/apt/archives/partial", "var/lib/dpkg",
                   "download"]:
        os.makedirs(os.path.join(root, folder))
    for empty in ["var/lib/dpkg/status", "apt.conf"]:
        open(os.path.join(root, empty), "w").close()
    with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
        f.write("deb [signed-by=%s] %s/apt stable main\n" % (
            os.path.join(partial, plan.files["keyring"]), url))
    apt = ["apt-get", "-q", "-o", "Dir=" + root, "-o",
           "Dir::State::status=" + os.path.join(
               root, "var/lib/dpkg/status"),
           "-o", "APT::Architecture=" + next(iter(linux)),
           *[option for name in linux
             for option in ["-o", "APT::Architectures::=" + name]],
           "-o", "Debug::NoLocking=1", "-o", "Acquire::Check-Date=true",
           "-o", "Acquire::http::Proxy=DIRECT", "-o",
           "APT::Sandbox::User=" + pwd.getpwuid(os.getuid()).pw_name]
    env = dict(os.environ, APT_CONFIG=os.path.join(root, "apt.conf"),
               LC_ALL="C")
    try:
        output(apt + ["update", "--error-on=any"], env=env)
        output(apt + ["download", *["pyramid:%s=%s" % (name, plan.version)
                                    for name in linux]],
               env=env, cwd=os.path.join(root, "download"))
    except Failed as error:
        raise Refusal("apt refuses the new repository: %s" % error) \
            from None


def dnf_reads(plan, url, linux, work):
    """dnf, in a root of its own in work for each Linux processor,
    downloads the version from the repository at url."""
    repos = os.path.join(work, "repos")
    os.makedirs(repos)
    with open(os.path.join(repos, "pyramid.repo"), "w") as f:
        f.write("[pyramid]\nname=pyramid\nbaseurl=%s/rpm\ngpgcheck=1\n"
                "repo_gpgcheck=1\ngpgkey=%s/%s\n"
                % (url, url, plan.files["keyring_armored"]))
    for row in linux.values():
        try:
            output(["dnf", "-y", "-q", "--installroot=" + os.path.join(
                work, "dnf-" + row["rpm"]), "--forcearch=" + row["rpm"],
                "--releasever=1", "--setopt=reposdir=" + repos,
                "--setopt=cachedir=" + os.path.join(work, "cache"),
                "install", "--downloadonly", "--downloaddir="
                + os.path.join(work, "rpms"), "pyramid-" + plan.version])
        except Failed as error:
            raise Refusal("dnf refuses the new repository for %s: %s"
                          % (row["rpm"], error)) from None

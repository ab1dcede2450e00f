"""What Windows users' package managers read of a release: winget's three
manifests, in the folder layout of winget's community repository, for the
MSI and the .zip, and a Scoop bucket's manifest for the .zip, each naming
the published, signed files by the publisher's address and their
SHA-256."""

import hashlib
import json
import os
import re

import pack

# winget's manifests are held to one schema version, whose fields alone
# they use.
WINGET_SCHEMA = "1.12.0"
LOCALE = "en-US"

# A package identifier, as winget's schema takes it: two to eight
# segments, separated by dots, of up to 32 characters each, none of them
# blanks, dots or what a path may not hold.
WINGET_ID = re.compile(r'[^.\s\\/:*?"<>|\x00-\x1f]{1,32}'
                       r'(\.[^.\s\\/:*?"<>|\x00-\x1f]{1,32}){1,7}')


def sha256(path):
    """A file's SHA-256, in hexadecimal."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check(winget_id, url):
    """Why the identifier or the address cannot be published, or None."""
    if not WINGET_ID.fullmatch(winget_id) or len(winget_id) > 128:
        return ("PYRAMID_WINGET_ID is %r: winget takes two to eight "
                "segments separated by dots (Publisher.Package), of up to "
                "32 characters each, without blanks or any of \\ / : * ? "
                "\" < > |" % winget_id)
    if not re.fullmatch(r"https://[^\s/]+/(\S*/)?", url):
        return ("PYRAMID_URL is %r: it is the https:// address, ending in "
                "/, where the release's files are published" % url)
    return None


def write(plan, partial):
    """winget/ and scoop/ in partial, for the MSI and the .zip that the
    plan names, as they are now (signed, where the release is), from the
    record of their build (its maintainer and summary)."""
    named = {output["format"]: output for output in plan.outputs
             if output["format"] in ("zip", "msi")}
    with open(os.path.join(plan.build, named["zip"]["platform"],
                           "pyramid.json"), encoding="utf-8") as f:
        record = json.load(f)
    files = {kind: (output["name"], sha256(os.path.join(partial,
                                                        output["name"])))
             for kind, output in named.items()}
    winget(plan, partial, files, record)
    scoop(plan, partial, files["zip"], record["pack"]["summary_rpm"])


def winget(plan, partial, files, record):
    """winget's version, installer and default-locale manifests, in the
    folder its community repository keeps them in; files: the name and
    SHA-256 of the .zip and the MSI, by format."""
    # PyYAML is Debian's python3-yaml, which the release needs.
    # pylint: disable=import-outside-toplevel
    import yaml

    (zip_name, zip_digest), (msi_name, msi_digest) = files["zip"], \
        files["msi"]
    program = plan.formats["zip"]["program"].format(
        folder=zip_name[:-len(".zip")], name="pyramid")
    common = {"PackageIdentifier": plan.winget_id,
              "PackageVersion": plan.version}
    manifests = {
        "": dict(common, DefaultLocale=LOCALE, ManifestType="version"),
        ".installer": dict(common, Installers=[{
            "Architecture": "x64", "InstallerType": "wix",
            "Scope": "machine", "InstallerUrl": plan.url + msi_name,
            "InstallerSha256": msi_digest.upper(),
            "ProductCode": pack.msi_code("product", plan.version)}, {
            "Architecture": "x64", "InstallerType": "zip",
            "NestedInstallerType": "portable",
            "NestedInstallerFiles": [{
                # As Windows writes a path inside the archive.
                "RelativeFilePath": program.replace("/", "\\"),
                "PortableCommandAlias": "pyramid"}],
            "InstallerUrl": plan.url + zip_name,
            "InstallerSha256": zip_digest.upper()}],
                            ManifestType="installer"),
        ".locale." + LOCALE: dict(
            common, PackageLocale=LOCALE,
            Publisher=pack.maintainer_name(record["maintainer"]),
            PackageName="pyramid", License="MIT",
            ShortDescription=record["pack"]["summary_rpm"],
            PackageUrl=plan.url, ManifestType="defaultLocale")}
    top = os.path.join(partial, "winget", "manifests",
                       plan.winget_id[0].lower(),
                       *plan.winget_id.split("."), plan.version)
    os.makedirs(top)
    for suffix, manifest in manifests.items():
        manifest["ManifestVersion"] = WINGET_SCHEMA
        with open(os.path.join(top, plan.winget_id + suffix + ".yaml"), "w",
                  encoding="utf-8") as f:
            f.write("# yaml-language-server: $schema=https://aka.ms/winget-"
                    "manifest.%s.%s.schema.json\n" % (
                        manifest["ManifestType"], WINGET_SCHEMA))
            yaml.safe_dump(manifest, f, sort_keys=False, allow_unicode=True,
                           default_flow_style=False)


def scoop(plan, partial, zip_file, summary):
    """Scoop's manifest of the .zip (its name and SHA-256), with the next
    release's address and hash, from the published SHA256SUMS, where
    checkver finds its version."""
    zip_name, digest = zip_file
    pattern = zip_name.replace(plan.version, "$version")
    manifest = {
        "version": plan.version, "description": summary,
        "homepage": plan.url, "license": "MIT",
        "architecture": {"64bit": {"url": plan.url + zip_name,
                                   "hash": digest,
                                   "extract_dir": zip_name[:-len(".zip")]}},
        "bin": "pyramid.exe",
        "checkver": {"url": plan.url + "SHA256SUMS",
                     "regex": re.escape(zip_name).replace(
                         re.escape(plan.version), r"([\d.]+)")},
        "autoupdate": {"architecture": {"64bit": {
            "url": plan.url + pattern,
            "hash": {"url": "$baseurl/SHA256SUMS"},
            "extract_dir": pattern[:-len(".zip")]}}}}
    os.makedirs(os.path.join(partial, "scoop"))
    with open(os.path.join(partial, "scoop", "pyramid.json"), "w",
              encoding="utf-8") as f:
        json.dump(manifest, f, indent=4)
        f.write("\n")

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
    # PyYAML is Debian's python3-yaml, which the release needs.
    # pylint: disable=import-outside-toplevel
    import yaml

    named = {output["format"]: output for output in plan.outputs
             if output["format"] in ("zip", "msi")}
    zip_name, msi_name = named["zip"]["name"], named["msi"]["name"]
    with open(os.path.join(plan.build, named["zip"]["platform"],
                           "pyramid.json"), encoding="utf-8") as f:
        record = json.load(f)
    digest, msi_digest = [sha256(os.path.join(partial, name))
                          for name in [zip_name, msi_name]]
    folder = zip_name[:-len(".zip")]
    program = plan.formats["zip"]["program"].format(folder=folder,
                                                    name="pyramid")
    publisher = record["maintainer"].rsplit("<", 1)[0].strip()
    summary = record["pack"]["summary_rpm"]
    url = plan.url + zip_name
    common = {"PackageIdentifier": plan.winget_id,
              "PackageVersion": plan.version}
    manifests = {
        "": dict(common, DefaultLocale=LOCALE, ManifestType="version"),
        ".installer": dict(common, Installers=[{
            "Architecture": "x64", "InstallerType": "wix",
            "Scope": "machine", "InstallerUrl": plan.url + msi_name,
            "InstallerSha256": msi_digest.upper(),
            "ProductCode": pack.product_code(plan.version)}, {
            "Architecture": "x64", "InstallerType": "zip",
            "NestedInstallerType": "portable",
            "NestedInstallerFiles": [{
                # As Windows writes a path inside the archive.
                "RelativeFilePath": program.replace("/", "\\"),
                "PortableCommandAlias": "pyramid"}],
            "InstallerUrl": url, "InstallerSha256": digest.upper()}],
                            ManifestType="installer"),
        ".locale." + LOCALE: dict(
            common, PackageLocale=LOCALE, Publisher=publisher,
            PackageName="pyramid", License="MIT", ShortDescription=summary,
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
    # Scoop: the next release's address and hash, from the published
    # SHA256SUMS, where checkver finds its version.
    pattern = zip_name.replace(plan.version, "$version")
    scoop = {
        "version": plan.version, "description": summary,
        "homepage": plan.url, "license": "MIT",
        "architecture": {"64bit": {"url": url, "hash": digest,
                                   "extract_dir": folder}},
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
        json.dump(scoop, f, indent=4)
        f.write("\n")

"""The publisher's in-toto layout: what users require of a download before
they trust it. Independent rebuilders each rebuild the release from its
source archive (scripts/rebuild/rebuild.py) and sign a link for the step
`rebuild` that names what they got; a file is accepted where enough of
them, by the publisher's threshold, name it with its SHA-256. in-toto-
verify, and the users' check that apt runs before dpkg installs
(scripts/users/intoto-check.py), hold a download to it.
"""

import datetime

from formats import patterns, release_file
from steps import Refusal
from tools import output

# How long users' clients accept the layout: its key is kept offline and
# used rarely, to renew it before then (doc/RELEASING.md).
YEARS = 2


def layout(path, layout_key, rebuilders, threshold, formats):
    """Writes the layout to path, signed with the layout's own key, naming
    the rebuilders' keys (from the GnuPG home) and their threshold. What
    users download of any release, a file of each format
    (cmake/formats.json), must be a product of the rebuilds from its
    source archive: its rules name no version, so that one layout serves
    every release until it expires."""
    # in-toto comes with Debian's Python, and only the layout needs it.
    # pylint: disable=import-outside-toplevel
    from in_toto.models.layout import Inspection, Layout, Step
    from in_toto.models.metadata import Metablock
    from securesystemslib.exceptions import Error

    # Any version's source archive: a program's .tar.gz, which this
    # pattern matches too, is no material of the rebuilds, and goes on to
    # the rules of the products.
    source = release_file("source", "*")
    downloads = patterns(formats)
    chain = Layout()
    chain.set_relative_expiration(years=YEARS)
    chain.readme = ("pyramid: every download a product of the rebuild "
                    "from its source archive, as %d of its rebuilders "
                    "reproduced it" % threshold)
    try:
        for key in rebuilders:
            chain.add_functionary_key_from_gpg_keyid(key.lower())
    except Error as error:
        raise Refusal("the rebuilder's key cannot be read from the GnuPG "
                      "home: %s" % error) from None
    rebuild = Step(name="rebuild", pubkeys=[key.lower() for key in
                                            rebuilders],
                   threshold=threshold, expected_command=[])
    rebuild.add_material_rule_from_string("ALLOW " + source)
    rebuild.add_material_rule_from_string("DISALLOW *")
    for kind in downloads:
        rebuild.add_product_rule_from_string("ALLOW " + kind)
    rebuild.add_product_rule_from_string("DISALLOW *")
    # The downloads in the folder where users verify: the source archive
    # as the rebuilds' material, every other download as their product,
    # and none that is neither.
    download = Inspection(name="download", run=["true"])
    download.add_material_rule_from_string(
        "MATCH %s WITH MATERIALS FROM rebuild" % source)
    for kind in downloads:
        download.add_material_rule_from_string(
            "MATCH %s WITH PRODUCTS FROM rebuild" % kind)
    for kind in downloads:
        download.add_material_rule_from_string("DISALLOW " + kind)
    chain.steps = [rebuild]
    chain.inspect = [download]
    signed = Metablock(signed=chain)
    try:
        signed.sign_gpg(gpg_keyid=layout_key.lower())
    except Error as error:
        raise Refusal("gpg could not sign the layout: %s" % error) from None
    signed.dump(path)


def check(path, archive_key, days):
    """Refuses a layout that users could not rely on: one that does not
    open, is not signed by a key in the GnuPG home, or only by the archive
    key (whose thief could then name a rebuilder of their own), or that
    expires within days. Its signer's fingerprint."""
    # pylint: disable=import-outside-toplevel
    from in_toto.models.metadata import Metablock
    from securesystemslib import gpg
    from securesystemslib.exceptions import Error

    try:
        signed = Metablock.load(path)
        signatures = signed.signatures
        keyid = signatures[0]["keyid"] if signatures else None
        if keyid is None:
            raise Refusal("%s is not signed: sign it with "
                          "cmake/layout.cmake" % path)
        key = gpg.functions.export_pubkey(keyid)
        signed.verify_signature(key)
    except Refusal:
        raise
    except (Error, OSError, ValueError, KeyError) as error:
        raise Refusal("%s is not a layout signed by a key in the GnuPG "
                      "home: %s" % (path, error)) from None
    fingerprint = key["keyid"].upper()
    archive = {line.split(":")[9].upper() for line in output(
        ["gpg", "--batch", "--with-colons", "--list-keys", archive_key])
        .splitlines() if line.startswith("fpr:")}
    if fingerprint in archive or keyid.upper() in archive:
        raise Refusal("%s is signed with the archive key %s: a layout is "
                      "signed with a key of its own, kept apart, so that "
                      "whoever takes the archive key cannot name rebuilders "
                      "of their own (doc/RELEASING.md, Rebuilders)"
                      % (path, archive_key))
    expires = datetime.datetime.strptime(signed.signed.expires,
                                         "%Y-%m-%dT%H:%M:%SZ").replace(
                                             tzinfo=datetime.timezone.utc)
    left = expires - datetime.datetime.now(datetime.timezone.utc)
    if left < datetime.timedelta(days=days):
        raise Refusal("%s expires on %s, within %d days: users' apt "
                      "refuses every download from then; renew it with "
                      "cmake/layout.cmake first" % (
                          path, expires.strftime("%Y-%m-%d"), days))
    return fingerprint

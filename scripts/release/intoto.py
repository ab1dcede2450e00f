"""The publisher's in-toto layout: what users require of a download before
they trust it. Independent rebuilders each rebuild the release from its
source archive (scripts/rebuild/rebuild.py) and sign a link for the step
`rebuild` that names what they got; a file is accepted where enough of
them, by the publisher's threshold, name it with its SHA-256. in-toto-
verify and apt's intoto method check a download against it.
"""

from formats import patterns, release_file
from steps import Refusal

# How long users' clients accept the layout: a release is followed by the
# next within that, whose layout users take up with it (doc/RELEASING.md).
YEARS = 2


def layout(path, signing_key, rebuilders, threshold, version, formats):
    """Writes the layout to path, signed with the release's key, naming the
    rebuilders' keys (from the GnuPG home) and their threshold. What users
    download, a file of each format (cmake/formats.json), must be a product
    of the rebuilds."""
    # in-toto comes with Debian's Python, which runs the release, and only
    # a release that names rebuilders needs it.
    # pylint: disable=import-outside-toplevel
    from in_toto.models.layout import Inspection, Layout, Step
    from in_toto.models.metadata import Metablock
    from securesystemslib.exceptions import Error

    source = release_file("source", version)
    downloads = patterns(formats)
    chain = Layout()
    chain.set_relative_expiration(years=YEARS)
    chain.readme = ("pyramid %s: every download a product of the rebuild "
                    "from %s, as %d of its rebuilders reproduced it"
                    % (version, source, threshold))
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
        signed.sign_gpg(gpg_keyid=signing_key.lower())
    except Error as error:
        raise Refusal("gpg could not sign the layout: %s" % error) from None
    signed.dump(path)

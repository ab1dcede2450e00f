"""What ends a release or a rebuild: a refusal, in one line, and a step
of the build that fails."""

import difflib
import re

from tools import Failed, run


class Refusal(Failed):
    """The release or the rebuild refuses to go on: why, and what to do."""


# An OpenPGP key's whole fingerprint, as gpg --fingerprint prints it (its
# blanks aside): 40 hexadecimal digits for a version 4 key, 64 for a
# version 6 one.
FINGERPRINT = r"[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64}"


def fingerprint(value, option):
    """The fingerprint given as option, its blanks taken out, or a
    refusal."""
    whole = "".join(value.split())
    if not re.fullmatch(FINGERPRINT, whole):
        raise Refusal("%s must be the key's whole fingerprint, 40 "
                      "hexadecimal digits (64 for a version 6 key), as gpg "
                      "--fingerprint prints it" % option)
    return whole


def check_options(given):
    """Refuses an option that the command does not know, as cmake/checks.cmake
    hands it on: a misspelt option would otherwise go unheard. It names the
    nearest option the command knows."""
    if not given.unknown_options:
        return
    known = given.known_options.split(",")
    name = given.unknown_options.split(",")[0]
    nearest = difflib.get_close_matches(
        name[len("PYRAMID_"):], [option[len("PYRAMID_"):] for option in
                                 known], n=1, cutoff=0.6)
    raise Refusal("-D%s is not one of its options%s: %s" % (
        name, " (the nearest is PYRAMID_%s)" % nearest[0] if nearest else "",
        ", ".join(known)))


def arguments(parser):
    """The command line, with what check_options reads."""
    parser.add_argument("--unknown-options",
                        help="the PYRAMID_ options given that the command "
                        "does not know, comma-separated")
    parser.add_argument("--known-options", help="those it knows")
    return parser.parse_args()


def step(command, env, cwd):
    """Runs a step of the build; a step that fails ends the release."""
    status = run(command, env=env, cwd=cwd, stdout=None,
                 stderr=None).returncode
    if status:
        raise Refusal("failed (%d): %s" % (status, " ".join(command)))

"""How the release runs its steps and tools: each in a process group of its
own, which goes with the release if it is stopped, and a failure said in
the tool's own words, on one line."""

import os
import re
import signal
import subprocess


class Refusal(Exception):
    pass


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


def stoppable(command, **options):
    """Runs a command in a process group of its own, which goes with the
    release if it is stopped: asked to stop (SIGTERM), so that its tools
    clean up after themselves, then, a few seconds on, killed with what is
    left of it. Its standard output and error, if captured, and status."""
    process = subprocess.Popen(command, start_new_session=True, **options)
    try:
        out, err = process.communicate()
    except BaseException:
        for stop, wait in [(signal.SIGTERM, 5), (signal.SIGKILL, None)]:
            try:
                os.killpg(process.pid, stop)
                process.wait(timeout=wait)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                continue
        # What the group's tools left running once their leader ended.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        raise
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def step(command, env, cwd):
    """Runs a step of the build; a step that fails ends the release."""
    status = stoppable(command, env=env, cwd=cwd).returncode
    if status:
        raise Refusal("failed (%d): %s" % (status, " ".join(command)))


def signer(command, binary=False, both=False, **options):
    """Runs a signing tool in the caller's own environment, where its keys
    are (or in env, if given); one that fails ends the release, in the
    tool's own words. What it wrote (with what it said on standard error
    too, if both), as text or as bytes."""
    result = stoppable(command, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, **options)
    if result.returncode:
        raise Refusal("%s failed: %s" % (command[0], said(result)))
    out = result.stdout + result.stderr if both else result.stdout
    return out if binary else out.decode(errors="replace")


def said(result):
    """What a tool said of its failure, on one line: its last lines, whole
    words, at most about 300 characters."""
    words = (result.stdout + result.stderr).decode(errors="replace").split()
    kept = []
    while words and len(" ".join(kept + words[-1:])) <= 300:
        kept.insert(0, words.pop())
    return ("... " if words else "") + " ".join(kept)

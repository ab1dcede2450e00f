"""How the project's scripts run a tool: in a process group of its own,
which goes with the script if it is stopped, and a failure said in the
tool's own words, on one line."""

import os
import signal
import subprocess


class Failed(Exception):
    """A tool failed, or a script refuses to go on: why, in one line."""


def run(command, timeout=None, input=None, **options):
    """Runs a command in a process group of its own, which goes with the
    script if it is stopped or outlives timeout (seconds): asked to stop
    (SIGTERM), so that its tools clean up after themselves, then, a few
    seconds on, killed with what is left of it. What it writes is captured
    unless options say where it goes; input, if given, is its standard
    input, through a pipe. Its standard output and error, as captured, and
    its status; a tool that cannot be started is a failure."""
    # pylint: disable=redefined-builtin
    for stream in ["stdout", "stderr"]:
        options.setdefault(stream, subprocess.PIPE)
    if input is not None:
        options["stdin"] = subprocess.PIPE
    try:
        process = subprocess.Popen(command, start_new_session=True,
                                   **options)
    except OSError as error:
        raise Failed("%s: %s" % (command[0], error.strerror)) from None
    try:
        out, err = process.communicate(input, timeout=timeout)
    except BaseException as error:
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
        if isinstance(error, subprocess.TimeoutExpired):
            raise Failed("%s did not end within %d s" % (
                command[0], timeout)) from None
        raise
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def output(command, binary=False, both=False, **options):
    """What a tool wrote (with what it said on standard error too, if
    both), as text or as bytes; one that fails is a failure, in its own
    words."""
    result = run(command, **options)
    if result.returncode:
        raise Failed("%s failed: %s" % (os.path.basename(command[0]),
                                        said(result)))
    out = result.stdout + result.stderr if both else result.stdout
    return out if binary else out.decode(errors="replace")


def said(result):
    """What a tool said of its failure, on one line: the signal that killed
    it, if one did, and its last lines, whole words, at most about 300
    characters, or that it said nothing."""
    words = "".join(part.decode(errors="replace")
                    if isinstance(part, bytes) else part or ""
                    for part in [result.stdout, result.stderr]).split()
    kept = []
    while words and len(" ".join(kept + words[-1:])) <= 300:
        kept.insert(0, words.pop())
    text = ("... " if words else "") + " ".join(kept)
    if result.returncode < 0:
        try:
            name = signal.Signals(-result.returncode).name
        except ValueError:
            name = "signal %d" % -result.returncode
        return "killed by %s%s" % (name, ": " + text if text else "")
    return text or "it said nothing (status %d)" % result.returncode

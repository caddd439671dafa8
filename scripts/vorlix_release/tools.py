"""Running the tools that make the release, and finding them first.

Every tool runs in a session, and so a process group, of its own, with its
standard streams and no other descriptor of the release's: a stop ends the
group with everything in it (processes that leave the group are the
driver's to find, as its orphans), and no tool can read or write a
descriptor that was not meant for it. A signer gets one more, the secret's,
on its descriptor 3."""

import os
import shutil
import signal
import subprocess
import time

from .errors import ReleaseError

# The tools that run now, by process id (which is their group's id too):
# what a stop must end.
RUNNING = {}


def missing(tools):
    """The tools of the list that are not a program on PATH, in its order."""
    return [tool for tool in dict.fromkeys(tools) if not shutil.which(tool)]


def require(tools, why):
    absent = missing(tools)
    if absent:
        raise ReleaseError("missing %s, which %s needs" % (" ".join(absent), why))


def start(command, **options):
    """A tool started in a session of its own, reading nothing unless told to."""
    options.setdefault("stdin", subprocess.DEVNULL)
    options["close_fds"] = True
    process = subprocess.Popen(command, start_new_session=True, **options)
    RUNNING[process.pid] = process
    return process


def wait_reaping(process):
    """Waits for a tool, and meanwhile, every second, for the orphans of its
    processes that came to this one (the release is their subreaper) and
    ended: as zombies they would still hold what others wait to see go, a
    namespace that a test of the workflow waits to see empty, say."""
    from . import processes
    while True:
        try:
            process.wait(timeout=1)
            return
        except subprocess.TimeoutExpired:
            processes.reap()


def finished(process):
    """Waits for a tool that start() started; its exit code."""
    code = process.wait()
    RUNNING.pop(process.pid, None)
    return code


def run(command, *, input=None, capture_output=False, check=False, **options):
    """subprocess.run, with the tool in a group of its own (start())."""
    if capture_output:
        options["stdout"] = options["stderr"] = subprocess.PIPE
    if input is not None:
        options["stdin"] = subprocess.PIPE
    process = start(command, **options)
    if subprocess.PIPE in (options.get("stdin"), options.get("stdout"), options.get("stderr")):
        out, errors = process.communicate(input)
    else:
        out = errors = None
        wait_reaping(process)
    finished(process)
    result = subprocess.CompletedProcess(command, process.returncode, out, errors)
    if check:
        result.check_returncode()
    return result


def output(command, **options):
    """A command's standard output as text; a failure raises CalledProcessError."""
    return run(command, check=True, capture_output=True, text=True, **options).stdout


def logged(command, log, **options):
    """Runs a command with its output appended to a log; True when it succeeded."""
    with open(log, "ab") as file:
        return run(command, stdout=file, stderr=subprocess.STDOUT, **options).returncode == 0


def descriptor_of(stream):
    if isinstance(stream, int):
        return stream
    return stream.fileno() if hasattr(stream, "fileno") else None


def with_secret(command, secret, **options):
    """Runs a command with a secret readable on its descriptor 3 and nowhere
    else: not in its arguments, not in its environment, and no other
    descriptor beside its standard streams. The secret is in the pipe before
    the command starts, so no thread has to feed it."""
    data = secret.encode()
    if len(data) >= 65536:
        raise ReleaseError("a secret of 64 KiB or more cannot be given through a pipe")
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, data)
    finally:
        os.close(write_end)
    # Whatever is on descriptor 3 now is kept aside for the time the
    # command runs, and given back after.
    try:
        kept = os.dup(3)
    except OSError:
        kept = None
    try:
        for name in ("stdin", "stdout", "stderr"):
            if kept is not None and descriptor_of(options.get(name)) == 3:
                options[name] = kept
        os.dup2(read_end, 3)
        return run(command, pass_fds=(3,), **options)
    finally:
        if kept is None:
            os.close(3)
        else:
            os.dup2(kept, 3, inheritable=False)
            os.close(kept)
        os.close(read_end)


def end_all(grace=5.0):
    """Ends every tool that runs, and everything in its group: SIGTERM, then
    SIGKILL for a group that is still there after GRACE seconds; returns
    once each tool has been waited for."""
    for signum in (signal.SIGTERM, signal.SIGKILL):
        for pid in list(RUNNING):
            try:
                os.killpg(pid, signum)
            except (ProcessLookupError, PermissionError):
                pass
        deadline = time.monotonic() + grace
        while RUNNING and time.monotonic() < deadline:
            for pid, process in list(RUNNING.items()):
                if process.poll() is not None:
                    RUNNING.pop(pid, None)
            time.sleep(0.05)
        if not RUNNING:
            return
    for process in list(RUNNING.values()):
        process.wait()
    RUNNING.clear()

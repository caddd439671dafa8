"""Running the tools that make the release, and finding them first."""

import os
import shutil
import subprocess

from .errors import ReleaseError


def missing(tools):
    """The tools of the list that are not a program on PATH, in its order."""
    return [tool for tool in dict.fromkeys(tools) if not shutil.which(tool)]


def require(tools, why):
    absent = missing(tools)
    if absent:
        raise ReleaseError("missing %s, which %s needs" % (" ".join(absent), why))


def output(command, **options):
    """A command's standard output as text; a failure raises CalledProcessError."""
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


def logged(command, log, **options):
    """Runs a command with its output appended to a log; True when it succeeded."""
    with open(log, "ab") as file:
        return subprocess.run(command, stdout=file, stderr=subprocess.STDOUT, **options).returncode == 0


def with_secret(command, secret, **options):
    """Runs a command with a secret readable on its descriptor 3 and nowhere
    else: not in its arguments, not in its environment. The secret is in
    the pipe before the command starts, so no thread has to feed it."""
    data = secret.encode()
    if len(data) >= 65536:
        raise ReleaseError("a secret of 64 KiB or more cannot be given through a pipe")
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, data)
    finally:
        os.close(write_end)
    def on_descriptor_3():
        # dup2 onto itself would keep the close-on-exec flag of the pipe.
        if read_end != 3:
            os.dup2(read_end, 3)
        os.set_inheritable(3, True)

    try:
        # Every other descriptor of the release is closed on exec already.
        return subprocess.run(command, close_fds=False, preexec_fn=on_descriptor_3, **options)
    finally:
        os.close(read_end)

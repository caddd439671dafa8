"""What the released program answers, as the checks of its channels judge it
wherever it is installed: the three answers with their exact bytes (the
windows around now are tests/clock.py's)."""

import subprocess

OUTSIDE = b"Time is not in interval\r\n"
USAGE = b'Error in command string: Invalid parameters count\r\nType "Vorlix /?" for more information\r\n'
# arguments, exit code, standard output: inside a window, outside it, and
# one argument; nothing is ever written on standard error.
ANSWERS = [
    (["00:00", "23:59"], 0, b""),
    (["23:59", "00:00"], 2, OUTSIDE),
    (["10:00"], 3, USAGE),
]
ANSWER_IDS = ["inside", "outside", "one-argument"]


def run(command, **options):
    """COMMAND with nothing on its standard input; its exit code and what it
    wrote, as bytes."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, **options)


def assert_runs(command, code, out):
    """COMMAND exits with CODE, writes exactly OUT, and nothing on standard error."""
    done = run(command)
    assert (done.returncode, done.stdout, done.stderr) == (code, out, b""), \
        "%s: exit %d, wrote %r and %r on standard error; wanted exit %d and %r" % (
            " ".join(command), done.returncode, done.stdout, done.stderr, code, out)

"""What the released program answers, as the checks of its channels judge it
wherever it is installed: the three answers with their exact bytes, and
windows of an hour around now in a zone a given number of hours ahead of
UTC (each holds there, and not in a zone three hours or more away)."""

import subprocess
import time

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


def window_around(hours_from_utc):
    """Vorlix's two times for a window of an hour whose middle is now in the
    zone HOURS_FROM_UTC ahead of UTC."""
    minute = (int(time.time()) // 60 + hours_from_utc * 60) % 1440
    return ["%02d:%02d" % divmod((minute + shift) % 1440, 60) for shift in (-30, 30)]


def run(command, **options):
    """COMMAND with nothing on its standard input; its exit code and what it
    wrote, as bytes."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, **options)


def assert_runs(command, code, out):
    """COMMAND exits with CODE, writes exactly OUT, and nothing on standard error."""
    done = run(command)
    assert (done.returncode, done.stdout, done.stderr) == (code, out, b""), \
        "%s: exit %d, wanted %d" % (" ".join(command), done.returncode, code)

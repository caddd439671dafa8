"""The one way the release stops: a message for the person making it."""


class ReleaseError(Exception):
    """A reason to stop the release; its text is shown as "release: TEXT"."""


def tail(path, lines=3):
    """The last lines of a log, for a message that says why a tool failed."""
    try:
        with open(path, errors="replace") as file:
            return " ".join(line.strip() for line in file.read().splitlines()[-lines:])
    except OSError:
        return ""

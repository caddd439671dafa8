"""How the release stops: SIGINT, SIGTERM and SIGHUP end it as a failure
does, with the cleanup and one line that names the task and the reason;
a signal that comes while it cleans up waits for the cleanup; a signal that
comes while the release is put in place is held until it is there, and then
changes nothing."""

import contextlib
import signal
import sys

from .errors import ReleaseError
from .processes import STOPS

# running: a signal stops the release; cleaning up: it waits for the
# cleanup; in place: the release is done, and a signal changes nothing.
RUNNING, CLEANING_UP, IN_PLACE = "running", "cleaning up", "in place"
mode = RUNNING


class Stop(BaseException):
    """A signal that stops the release; not an Exception, so that no
    handler of a failure takes it for one."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def name(signum):
    return signal.Signals(signum).name


def note(line):
    try:
        print("release: %s" % line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def on_signal(signum, _frame):
    global mode
    if mode == RUNNING:
        # The first one starts the cleanup: any that comes after it waits.
        mode = CLEANING_UP
        raise Stop(signum)
    if mode == CLEANING_UP:
        note("%s: cleaning up first; the release ends by itself" % name(signum))
    else:
        note("%s came once the release was in place, which it keeps" % name(signum))


def install():
    global mode
    mode = RUNNING
    for signum in STOPS:
        signal.signal(signum, on_signal)


@contextlib.contextmanager
def held():
    """The stopping signals wait while the release is put in place; once it
    is there, they change nothing. A swap that fails leaves them waiting,
    for the cleanup."""
    global mode
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    yield
    mode = IN_PLACE
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)


def outcome(error, task):
    """The exit code and the line that a stop of TASK by ERROR gives."""
    if isinstance(error, Stop):
        return 128 + error.signum, "%s: stopped by %s" % (task, name(error.signum))
    if isinstance(error, ReleaseError):
        return 1, "%s: %s" % (task, error)
    return 1, "%s: %s: %s" % (task, type(error).__name__, error)


def run(state, tasks, clean_up):
    """Runs TASKS, each a (name, function of STATE), saying each as it
    starts; then CLEAN_UP(STATE), whatever happened. The exit code: 0, 1 for
    a failure, 128 and the signal's number for a signal."""
    global mode
    install()
    code, line, task = 0, None, "the release"
    try:
        try:
            for task, function in tasks:
                note(task)
                function(state)
        except BaseException as error:  # noqa: B036 - every stop is told in one line, never as a traceback
            mode = CLEANING_UP
            code, line = outcome(error, task)
    except Stop as late:
        # A signal that came while the failure above was being taken in.
        if line is None:
            code, line = outcome(late, task)
    if mode == RUNNING:
        mode = IN_PLACE
    try:
        clean_up(state)
    except BaseException as error:  # noqa: B036
        note("cleaning up: %s" % error)
    if line:
        note(line)
    return code

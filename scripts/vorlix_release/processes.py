"""The release's own process: a memory that no other process of its user can
read and no core dump can hold, every process it started within its reach
(it is their subreaper, so that an orphan becomes its child, not init's),
and steps that run in a child process of their own.

A process that is not dumpable keeps its /proc/PID/mem, environ and fd/ from
every process of its user that lacks CAP_SYS_PTRACE, and makes no core;
with a core limit of 0, soft and hard, no process of the user can raise it
again. Root's processes read any process all the same."""

import ctypes
import os
import pickle
import resource
import signal
import subprocess
import sys
import tarfile
import time
import zipfile
from dataclasses import dataclass

from . import tools
from .errors import ReleaseError

PR_SET_DUMPABLE = 4
PR_GET_DUMPABLE = 3
PR_SET_CHILD_SUBREAPER = 36
PR_GET_CHILD_SUBREAPER = 37

LIBC = ctypes.CDLL(None, use_errno=True)

# The signals that stop the release, which a tool's process would take too.
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def prctl(option, value=0):
    if LIBC.prctl(option, ctypes.c_ulong(value), ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0)) < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def guard_memory():
    """No other process of the user reads this one's memory, and it makes no
    core dump, whatever a process of the user does to its limits."""
    prctl(PR_SET_DUMPABLE, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def dumpable():
    return LIBC.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1


def become_subreaper():
    """Every process that this one started and that outlives its parent
    becomes this one's child, so that it can still be found and ended."""
    prctl(PR_SET_CHILD_SUBREAPER, 1)


@dataclass(frozen=True)
class Process:
    pid: int
    parent: int
    state: str
    started: int  # in clock ticks after boot: with the pid, names one process

    @property
    def command(self):
        try:
            with open("/proc/%d/cmdline" % self.pid, "rb") as file:
                words = file.read().rstrip(b"\0").split(b"\0")
        except OSError:
            return "?"
        return " ".join(word.decode(errors="replace") for word in words)[:200] or "?"

    def __str__(self):
        return "%d (%s)" % (self.pid, self.command)


def read_process(pid):
    try:
        with open("/proc/%d/stat" % pid) as file:
            text = file.read()
    except (OSError, ValueError):
        return None
    # The command name, in parentheses, may hold spaces and parentheses.
    fields = text.rsplit(")", 1)[1].split()
    return Process(pid, int(fields[1]), fields[0], int(fields[19]))


def running(pid):
    """Whether PID names a process that has not ended (a zombie has)."""
    process = read_process(pid)
    return process is not None and process.state != "Z"


def table():
    processes = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            process = read_process(int(name))
            if process:
                processes.append(process)
    return processes


def descendants(root=None):
    """Every process below ROOT (this one), zombies included."""
    root = os.getpid() if root is None else root
    children = {}
    for process in table():
        children.setdefault(process.parent, []).append(process)
    found, pending = [], [root]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child.pid)
    return found


def reap():
    """Waits for the children that have ended and that no tool's object
    waits for: orphans of tools, which came to this process."""
    own = set(tools.RUNNING)
    for process in descendants():
        if process.parent == os.getpid() and process.state == "Z" and process.pid not in own:
            try:
                os.waitpid(process.pid, os.WNOHANG)
            except ChildProcessError:
                pass


def alive(exclude=()):
    """The processes below this one that still run, after the ended ones
    are waited for."""
    reap()
    return [process for process in descendants() if (process.state != "Z" or has_live_threads(process.pid))
            and process.pid not in exclude]


def has_live_threads(pid):
    """Whether a process shown as a zombie still runs threads: its main
    thread has ended, and another goes on."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as file:
                if file.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    return True
        except (OSError, IndexError):
            continue
    return False


def send(process, signum):
    """SIGNUM to PROCESS, only while that pid is still the same process."""
    try:
        handle = os.pidfd_open(process.pid)
    except OSError:
        return
    try:
        now = read_process(process.pid)
        if now and now.started == process.started:
            signal.pidfd_send_signal(handle, signum)
    except OSError:
        pass
    finally:
        os.close(handle)


# How long a process that is told to end (SIGTERM) may take before it is
# killed.
STOP_GRACE = 5.0


def end_descendants(grace=None):
    """Ends every process below this one: SIGTERM (and SIGCONT, for one that
    is stopped), then SIGKILL for those left after GRACE seconds; returns
    those still there after that, once the others have been waited for."""
    grace = STOP_GRACE if grace is None else grace
    tools.end_all(grace)
    for signum in (signal.SIGTERM, signal.SIGKILL):
        left = alive()
        for process in left:
            send(process, signum)
            if signum == signal.SIGTERM:
                send(process, signal.SIGCONT)
        deadline = time.monotonic() + grace
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = alive()
        if not left:
            return []
    return alive()


def wait_for_none(seconds, exclude=()):
    """The processes below this one that still run after SECONDS, waiting
    for the others to end (a server that lingers after its last client)."""
    deadline = time.monotonic() + seconds
    left = alive(exclude)
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = alive(exclude)
    return left


class Child:
    """A forked step, as tools.RUNNING holds it: its group can be ended and
    its end waited for."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                self.returncode = -1
                return self.returncode
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self):
        while self.poll() is None:
            try:
                _, status = os.waitpid(self.pid, 0)
                self.returncode = os.waitstatus_to_exitcode(status)
            except ChildProcessError:
                self.returncode = -1
        return self.returncode


# What a step can raise besides a ReleaseError: it stops the release with
# its own words, as a ReleaseError does.
FAILURES = (OSError, subprocess.SubprocessError, ValueError, LookupError, StopIteration, zipfile.BadZipFile,
            tarfile.TarError)


def in_child(function, *arguments):
    """FUNCTION(*ARGUMENTS) in a child process of its own, in a session of
    its own, which ends with it: its result, or the ReleaseError it raised.
    The child writes nothing of its memory anywhere but its answer."""
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os._exit(child_main(write_end, function, arguments))
    os.close(write_end)
    child = Child(pid)
    tools.RUNNING[pid] = child
    with os.fdopen(read_end, "rb") as answer:
        data = answer.read()
    code = child.wait()
    tools.RUNNING.pop(pid, None)
    try:
        kind, value = pickle.loads(data)
    except (pickle.UnpicklingError, EOFError, ValueError, TypeError):
        raise ReleaseError("a step of its own ended without an answer (exit code %d)" % code)
    if kind == "error":
        raise ReleaseError(value)
    return value


def child_main(answer, function, arguments):
    try:
        os.setsid()
        for signum in STOPS:
            signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        tools.RUNNING.clear()
        try:
            outcome = ("result", function(*arguments))
        except ReleaseError as error:
            outcome = ("error", str(error))
        except FAILURES as error:
            outcome = ("error", "%s" % error)
        with os.fdopen(answer, "wb") as file:
            pickle.dump(outcome, file)
        return 0
    except BaseException:  # noqa: B036 - a child never returns into the driver
        return 1

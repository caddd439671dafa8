#!/usr/bin/python3
"""Runs one check in a testbed that the kernel makes, and ends the testbed with it.

    tests/testbed.py [--name NAME] [--tree PATH]... [--hold PATH]... [--own PATH]...
                     [--shared PATH]... [--binfmt HANDLER]... [--scratch FOLDER] -- COMMAND [ARGUMENT...]

The check runs as the first process's child in a PID namespace of its own,
and in mount, IPC and UTS (host name) namespaces of its own, in which:
  - /tmp, /var/tmp and /dev/shm are empty file systems of its own (with
    --scratch, /tmp and /var/tmp are fresh folders on disk under FOLDER,
    removed with it); HOME (/tmp/home), GNUPGHOME (/tmp/home/.gnupg) and
    XDG_RUNTIME_DIR (/tmp/run) are made in its /tmp;
  - /run holds the machine's entries as they were when the testbed was
    made, read-only, but for /run/user, which is empty and its own even
    where the machine makes one while the check runs (a first login does);
  - /dev holds the machine's null, zero, full, random, urandom, tty and fuse
    nodes and terminals of its own: a check that deletes /dev/null deletes
    its own;
  - every other file system of the machine is read-only, so that a write to
    /etc, /usr, /root or /run fails at once with the path it tried; but for
    the trees (--tree, written as they are, but for what --hold names in
    them, read-only and in place: the tree's code, the launcher itself, its
    .git, so that no check changes what later checks or the caller run), the
    places of the system that
    it must write, as empty file systems of its own (--own; where the place
    is missing, the folder it belongs in is made again in memory, holding
    the machine's entries read-only), and the machine's places that it must
    change (--shared, such as the cgroup hierarchy that a container manager
    writes).
When the check ends, the kernel ends every process that it started, whatever
it did, with the namespace; each one still there is named first, and fails
a check that passed. What it mounted goes with its mount namespace.

A binfmt handler is the kernel's, for every process: a check that registers
one names it with --binfmt, and the launcher takes it away again. The table
is read-only in a testbed that declares none, so that such a check cannot
change it but as root through a mount of its own, and a change that the
launcher sees there is named as another program's, no verdict on the check.
In a testbed that declares one, a handler that appears undeclared, or one of
the machine's that goes or changes, fails the check and is named; one that
another testbed of root's declared while it ran beside is only named (a
declaration is an abstract socket that answers every probe, and counts only
where root made it).

As an ordinary user the testbed runs in a user namespace of its own that
maps that user to itself (the kernel's unprivileged user namespaces), so
that the same folders are made, read-only, without root.

Its exit code is the check's (128 + N for a signal N), 125 where the testbed
cannot be made (the line says why), or 1 when the check passed or was
skipped but left a process, a binfmt handler or a scratch folder that cannot
be removed.

What it does not keep apart: a check run as root can undo it (remount a file
system read-write, mount binfmt_misc, write the kernel's settings in
/proc/sys, read other processes' memory, type into a terminal that its
streams are); every check shares the machine's network, the daemons whose
sockets are in the machine's /run (a socket in a read-only folder still
answers), the session keyring that the caller joined, and the machine's
memory and disk (its file systems have no size of their own).
"""

import argparse
import ctypes
import errno
import os
import signal
import socket
import stat
import struct
import sys
import tempfile
import threading
import time

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWIPC = 0x08000000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
AT_FDCWD = -100
AT_RECURSIVE = 0x8000
OPEN_TREE_CLONE = 1
OPEN_TREE_CLOEXEC = os.O_CLOEXEC
MOVE_MOUNT_F_EMPTY_PATH = 0x4
MOUNT_ATTR_RDONLY = 0x1
# The new mount calls have one number on every architecture but MIPS,
# whose system calls start at 4000 (o32) or 5000 (n64).
SYSCALL_BASE = {"mips": 4000, "mips64": 5000}.get(
    "mips64" if os.uname().machine.startswith("mips64") else "mips" if os.uname().machine.startswith("mips") else "",
    0)
SYS_OPEN_TREE = SYSCALL_BASE + 428
SYS_MOVE_MOUNT = SYSCALL_BASE + 429
SYS_MOUNT_SETATTR = SYSCALL_BASE + 442
PR_SET_PDEATHSIG = 1
BINFMT = "/proc/sys/fs/binfmt_misc"
DEVICES = ("null", "zero", "full", "random", "urandom", "tty", "fuse")
# How long the processes that a check leaves may take to end by themselves
# before they are named.
GRACE = 2.0


class Refused(Exception):
    """The testbed cannot be made: the kernel refused a step, named."""


class MountAttributes(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def refused(what):
    number = ctypes.get_errno()
    return Refused("%s: %s" % (what, os.strerror(number)))


def call(result, what):
    if result < 0:
        raise refused(what)
    return result


def mount(source, target, kind, flags=0, data=None):
    call(LIBC.mount(source.encode() if source else None, target.encode(), kind.encode() if kind else None,
                    ctypes.c_ulong(flags), data.encode() if data else None), "mount %s on %s" % (kind, target))


def clone_tree(path):
    """A detached copy of the mounts at and under PATH, to attach later."""
    return call(LIBC.syscall(SYS_OPEN_TREE, AT_FDCWD, path.encode(),
                             ctypes.c_uint(OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)), "copy %s" % path)


def attach(tree, target):
    call(LIBC.syscall(SYS_MOVE_MOUNT, tree, b"", AT_FDCWD, target.encode(), MOVE_MOUNT_F_EMPTY_PATH),
         "put back %s" % target)
    os.close(tree)


def read_only(path, recursive=True):
    """The mount at PATH read-only, and with RECURSIVE those below it."""
    attributes = MountAttributes(attr_set=MOUNT_ATTR_RDONLY)
    result = LIBC.syscall(SYS_MOUNT_SETATTR, AT_FDCWD, path.encode(), AT_RECURSIVE if recursive else 0,
                          ctypes.byref(attributes), ctypes.sizeof(attributes))
    if result < 0 and ctypes.get_errno() == errno.ENOSYS:
        raise Refused("make the machine read-only: the kernel has no mount_setattr (Linux 5.12 or later has)")
    call(result, "make %s read-only" % path)


def place(path, folder=True):
    """PATH as a mount point, made where it is missing (in a file system of
    the testbed's own; anywhere else it must exist)."""
    if os.path.lexists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if folder:
        os.mkdir(path)
    else:
        open(path, "x").close()


def write(path, text):
    with open(path, "w") as file:
        file.write(text)


def map_user():
    """Unprivileged: a user namespace in which this user is itself, with the
    privileges over its own namespaces that the mounts below need."""
    uid, gid = os.getuid(), os.getgid()
    call(LIBC.unshare(CLONE_NEWUSER | CLONE_NEWPID), "make a user namespace")
    write("/proc/self/setgroups", "deny")
    write("/proc/self/uid_map", "%d %d 1\n" % (uid, uid))
    write("/proc/self/gid_map", "%d %d 1\n" % (gid, gid))


def binfmt_handlers():
    """Each handler, and the table's status, with what it says."""
    try:
        names = set(os.listdir(BINFMT)) - {"register"}
    except OSError:
        return None
    found = {}
    for name in names:
        try:
            with open(os.path.join(BINFMT, name)) as file:
                found[name] = file.read()
        except OSError:
            continue
    return found


def declaration(handler):
    """A name that only a running testbed that declared HANDLER holds: an
    abstract socket, which goes with its process."""
    return "\0vorlix-testbed-binfmt-" + handler


def declared_elsewhere(handler):
    """Whether a running testbed of root's declares HANDLER: its socket
    answers within a second, and was made by root (a user without root,
    who can take any such name, can neither declare nor hide a handler).
    (A probe that took the name itself would be taken for a declaration by
    a testbed that looked at the same moment.)"""
    for _ in range(20):
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.settimeout(1.0)
        try:
            probe.connect(declaration(handler))
            credentials = probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            return struct.unpack("3i", credentials)[1] == 0
        except BlockingIOError:
            time.sleep(0.05)  # its queue is full: it answers in a moment
        except OSError:
            return False
        finally:
            probe.close()
    return False


def answer(marker):
    """Takes each probe of another testbed off the marker's queue, so that
    a queue that probes have filled keeps no later one waiting."""
    while True:
        try:
            connection, _ = marker.accept()
        except OSError:
            return
        connection.close()


def splice(folder, spliced):
    """FOLDER, a folder of the machine, as a file system of the testbed's
    own that holds the machine's entries (each bound as it is, read-only),
    so that a place can be made in it; read-only itself once the testbed is
    made."""
    entries = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        # Other programs change the machine's folder meanwhile: an entry
        # that goes before it is taken is not there.
        try:
            if os.path.islink(path):
                entries.append((name, "link", os.readlink(path)))
            else:
                entries.append((name, "dir" if os.path.isdir(path) else "file", clone_tree(path)))
        except (Refused, OSError):
            continue
    mode = stat.S_IMODE(os.stat(folder).st_mode)
    mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=%o" % mode)
    for name, kind, what in entries:
        path = os.path.join(folder, name)
        if kind == "link":
            os.symlink(what, path)
            continue
        place(path, folder=kind == "dir")
        try:
            attach(what, path)
        except Refused:
            # Gone from the machine since it was taken.
            os.close(what)
            (os.rmdir if kind == "dir" else os.remove)(path)
    spliced.append(folder)


def make_place(path, spliced):
    """PATH as an empty folder to mount on, splicing the machine's folder it
    belongs in where that is read-only and lacks it."""
    if os.path.lexists(path):
        return
    parent = os.path.dirname(path)
    make_place(parent, spliced)
    try:
        os.mkdir(path)
    except OSError as error:
        if error.errno != errno.EROFS:
            raise
        splice(parent, spliced)
        os.mkdir(path)


def build(options, privileged):
    """Makes the testbed's file systems, in the mount namespace of the first
    process of its PID namespace."""
    # Its own host name too, which a check may set.
    call(LIBC.unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS), "make a mount namespace")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    trees = [(path, clone_tree(path)) for path in options.tree]
    shared = [(path, clone_tree(path)) for path in options.shared]
    devices = [(name, clone_tree("/dev/" + name)) for name in DEVICES if os.path.exists("/dev/" + name)]
    scratch = [clone_tree(os.path.join(options.scratch, part)) for part in ("tmp", "var-tmp")] \
        if options.scratch else []
    had_binfmt = os.path.exists(os.path.join(BINFMT, "register"))
    read_only("/")
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    # The namespace's processes are read from this /proc, whatever the
    # check mounts over it.
    global PROC
    PROC = os.open("/proc", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    if had_binfmt:
        try:
            mount("binfmt_misc", BINFMT, "binfmt_misc",
                  MS_NOSUID | MS_NODEV | MS_NOEXEC | (0 if options.binfmt else MS_RDONLY))
        except Refused:
            pass
    # No device made in it works: only the machine's nodes bound here do.
    mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC | MS_NODEV, "mode=755")
    for name, tree in devices:
        place("/dev/" + name, folder=False)
        attach(tree, "/dev/" + name)
    os.mkdir("/dev/pts")
    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=620" + (",gid=5" if privileged else ""))
    os.symlink("pts/ptmx", "/dev/ptmx")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % number, "/dev/" + name)
    os.symlink("/proc/self/fd", "/dev/fd")
    spliced = []
    for path in ("/dev/shm", "/tmp", "/var/tmp"):
        make_place(path, spliced)
        if scratch and path != "/dev/shm":
            attach(scratch.pop(0), path)
        else:
            mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    # The machine's /run, but for its users' runtime folders: /run/user is
    # the testbed's own, even where the machine makes it while the check
    # runs (its first login does).
    splice("/run", spliced)
    if not os.path.isdir("/run/user"):
        os.mkdir("/run/user", 0o755)
    mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
    # Outer places first, so that one inside another stays in sight.
    for path, tree in sorted([(path, None) for path in options.own] + trees + shared,
                             key=lambda entry: entry[0].count("/")):
        make_place(path, spliced)
        if tree is None:
            mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
        else:
            attach(tree, path)
    # What the trees hold that later checks, or the caller, run or read (the
    # launcher itself, the table of checks, the tree's code and .git): read
    # only, so that a check changes no later verdict through them. The places
    # in a held folder, a tree of its own among them, keep their own.
    for path in sorted(options.hold, key=lambda path: path.count("/")):
        attach(clone_tree(path), path)
        read_only(path, recursive=False)
    # The folders of other testbeds' scratch are out of every testbed's sight.
    if options.scratch_base:
        make_place(options.scratch_base, spliced)
        mount("tmpfs", options.scratch_base, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "mode=755")
    # (A spliced folder that a tree or place covers whole is out of sight.)
    for folder in set(spliced) - set(options.own + options.tree + options.shared):
        read_only(folder, recursive=False)
    environment = dict(os.environ)
    for variable in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
        environment.pop(variable, None)
    for variable, path in (("HOME", "/tmp/home"), ("GNUPGHOME", "/tmp/home/.gnupg"),
                           ("XDG_RUNTIME_DIR", "/tmp/run")):
        os.mkdir(path, 0o700)
        environment[variable] = path
    environment["TMPDIR"] = "/tmp"
    # The working folder again, by its path: the one inherited is the
    # machine's, under the trees put in place since.
    working = os.getcwd()
    try:
        os.chdir(working)
    except OSError:
        raise Refused("its working folder %s is not in the testbed (give it with --tree)" % working)
    environment["VORLIX_TESTBED"] = options.name
    return environment


PROC = None


def read_proc(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC, dir_fd=PROC)
    with os.fdopen(descriptor, "rb") as file:
        return file.read()


def others():
    """The processes of the namespace but the first, each with its command line."""
    found = []
    for name in os.listdir(PROC):
        if name.isdigit() and name != "1":
            try:
                line = read_proc(name + "/cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            found.append("%s %s" % (name, line or "(" + state_name(name) + ")"))
    return found


def state_name(pid):
    try:
        return read_proc(pid + "/stat").decode(errors="replace").split("(", 1)[1].rsplit(")", 1)[0]
    except OSError:
        return "gone"


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def first_process(options, privileged, report):
    """The first process of the PID namespace: it builds the testbed, runs
    the check and reaps every orphan, and names what is left when the check
    ends. When it ends, so does every process in the namespace."""
    # The kernel keeps from it the signals of the namespace's own processes
    # that it does not handle: none is handled.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        environment = build(options, privileged)
    except (Refused, OSError) as error:
        os.write(report, ("%s: cannot make its testbed: %s\n" % (options.name, error)).encode())
        return 125
    check = os.fork()
    if check == 0:
        os.close(report)
        # The signals that Python ignores are the check's to take, as
        # they are outside.
        for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT):
            signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        # A session of its own, without a terminal: its signals to its
        # process group ("kill 0") reach no process outside, and it cannot
        # type into the caller's terminal. It gets only its standard
        # streams: a folder open outside is no way past the read-only
        # machine.
        os.setsid()
        os.closerange(3, os.sysconf("SC_OPEN_MAX"))
        try:
            os.execvpe(options.command[0], options.command, environment)
        except OSError as error:
            os.write(2, ("%s: cannot run %s: %s\n" % (options.name, options.command[0], error.strerror)).encode())
            os._exit(127)
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == check:
            break
    code = os.waitstatus_to_exitcode(status)
    code = code if code >= 0 else 128 - code
    deadline = time.monotonic() + GRACE
    left = others()
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        reap_all()
        left = others()
    if left:
        os.write(report, ("%s left processes running, which end with its testbed:\n%s\n"
                          % (options.name, "\n".join("    " + line for line in left))).encode())
        if code in (0, 77):
            code = 1
    return code


def main():
    # Nothing the caller left open reaches the testbed's first process.
    os.closerange(3, os.sysconf("SC_OPEN_MAX"))
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--name", default=None)
    parser.add_argument("--tree", action="append", default=[], help="a folder that the check writes as it is")
    parser.add_argument("--hold", action="append", default=[],
                        help="a file or folder in a tree that the check only reads (the tree's code, its .git)")
    parser.add_argument("--own", action="append", default=[], help="a place that gets an empty file system")
    parser.add_argument("--shared", action="append", default=[], help="a place of the machine, writable")
    parser.add_argument("--binfmt", action="append", default=[], help="a binfmt handler the check registers")
    parser.add_argument("--scratch", default=None,
                        help="a folder on disk in which /tmp and /var/tmp are made, instead of in memory")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.command[:1] == ["--"]:
        options.command = options.command[1:]
    if not options.command:
        parser.error("no command")
    options.name = options.name or " ".join(options.command)
    for listed in ("tree", "own", "shared"):
        setattr(options, listed, [os.path.realpath(path) for path in getattr(options, listed)])
    # A held place is taken as it is named: one that is missing or a link
    # (which the check could have made) holds nothing.
    options.hold = [os.path.abspath(path) for path in options.hold
                    if os.path.lexists(path) and not os.path.islink(path)]
    privileged = os.getuid() == 0
    options.scratch_base = None
    try:
        if options.scratch:
            options.scratch_base = os.path.realpath(options.scratch)
            os.makedirs(options.scratch_base, exist_ok=True)
            options.scratch = tempfile.mkdtemp(prefix="testbed.", dir=options.scratch_base)
            for part in ("tmp", "var-tmp"):
                os.mkdir(os.path.join(options.scratch, part))
                os.chmod(os.path.join(options.scratch, part), 0o1777)
        code = 125
        try:
            code = launch(options, privileged)
        finally:
            if options.scratch and not remove(options.scratch):
                print("%s left a scratch folder that cannot be removed: %s" % (options.name, options.scratch),
                      file=sys.stderr)
                code = code if code not in (0, 77) else 1
        return code
    except (Refused, OSError) as error:
        print("%s: cannot make its testbed: %s" % (options.name, error), file=sys.stderr)
        return 125


def remove(folder):
    """The scratch folder and all in it, whatever modes, depth or names the
    check left; True when it is gone. It goes down folder by folder from the
    current one, so that neither a path's length nor the depth limits it
    (and it starts no process: the launcher can start none once its PID
    namespace has ended). It follows no link: each folder is entered through
    a descriptor that names it alone, and coming back up must land where it
    came from. No process of the check is left to change it meanwhile, and
    no other testbed sees it."""
    if not os.path.lexists(folder):
        return True

    def enter(name):
        handle = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW)
        try:
            os.chmod("/proc/self/fd/%d" % handle, 0o700)
            os.fchdir(handle)
        finally:
            os.close(handle)
        here = os.stat(".")
        return here.st_dev, here.st_ino

    try:
        os.chdir(os.path.dirname(folder))
        levels = [(os.path.basename(folder), None)]
        levels[0] = (levels[0][0], enter(levels[0][0]))
        while levels:
            with os.scandir(".") as entries:
                entry = next(entries, None)
            if entry is None:
                name, _ = levels.pop()
                os.chdir("..")
                above = os.stat(".")
                if levels and (above.st_dev, above.st_ino) != levels[-1][1]:
                    return False
                os.rmdir(name)
            elif entry.is_dir(follow_symlinks=False):
                levels.append((entry.name, enter(entry.name)))
            else:
                os.unlink(entry.name)
        os.chdir("/")
    except OSError:
        return False
    return not os.path.lexists(folder)


def launch(options, privileged):
    # Its declarations first: a process can start no thread (the one that
    # answers another testbed's probes) once it has a PID namespace to make.
    markers = []
    for handler in options.binfmt:
        marker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            marker.bind(declaration(handler))
            marker.listen(socket.SOMAXCONN)
        except OSError:
            print("%s: cannot make its testbed: another testbed declares the binfmt handler %s"
                  % (options.name, handler), file=sys.stderr)
            return 125
        markers.append(marker)
        threading.Thread(target=answer, args=(marker,), daemon=True).start()
    # The binfmt table is read, and put back, from a mount namespace of the
    # launcher's own.
    before = table = None
    if privileged:
        call(LIBC.unshare(CLONE_NEWNS), "make a mount namespace")
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        # A writable mount of its own, whatever is mounted there (a testbed
        # around this one has the table read-only).
        try:
            mount("binfmt_misc", BINFMT, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        except Refused:
            # Mounted already: made writable in this namespace alone.
            try:
                mount(None, BINFMT, None, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC)
            except Refused:
                pass
        before = table = binfmt_handlers()
        if before is not None:
            # Another check's handler, in use while it runs, is that check's.
            before = {handler: text for handler, text in before.items() if not declared_elsewhere(handler)}
        call(LIBC.unshare(CLONE_NEWPID), "make a PID namespace")
    else:
        try:
            map_user()
        except (Refused, OSError) as error:
            print("%s: cannot make its testbed: %s (unprivileged user namespaces are off?)" % (options.name, error),
                  file=sys.stderr)
            return 125
    report_read, report = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(report_read)
        for marker in markers:
            marker.close()
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        code = 125
        try:
            code = first_process(options, privileged, report)
        except BaseException as error:  # noqa: B036 - the first process says why it ends, always
            os.write(report, ("%s: its testbed failed: %s\n" % (options.name, error)).encode())
        finally:
            os._exit(code)
    os.close(report)

    stopped = []

    def end(number, _frame):
        # A check stopped from outside (ctest's timeout, ^C) ends with all it
        # started.
        stopped.append(number)
        try:
            os.kill(first, signal.SIGKILL)
        except ProcessLookupError:
            pass
        signal.signal(number, signal.SIG_DFL)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end)
    lines = []
    with os.fdopen(report_read, "rb") as file:
        lines.append(file.read().decode(errors="replace"))
    _, status = os.waitpid(first, 0)
    code = os.waitstatus_to_exitcode(status)
    code = code if code >= 0 else 128 - code
    if stopped:
        lines.append("%s: stopped by %s; its testbed ended with all it started\n"
                     % (options.name, signal.Signals(stopped[0]).name))
        code = 128 + stopped[0]
    after = binfmt_handlers() if before is not None else None
    if after is not None and not options.binfmt:
        # The check could not write the table: what changed is another's.
        for handler in sorted(set(after) ^ set(table)) + sorted(
                handler for handler in set(after) & set(table) if after[handler] != table[handler]):
            lines.append("%s: the binfmt handler %s changed beside the check, which cannot write the table "
                         "(but as root, through a mount of its own)\n" % (options.name, handler))
    elif after is not None:
        for handler in sorted(set(after) - set(before)):
            if handler not in options.binfmt and declared_elsewhere(handler):
                lines.append("%s: the binfmt handler %s appeared while the check that declares it ran beside\n"
                             % (options.name, handler))
                continue
            if handler not in options.binfmt:
                if not os.path.exists(os.path.join(BINFMT, handler)):
                    continue  # a declaring testbed's, which took it away as it ended
                lines.append("%s registered the binfmt handler %s, which it does not declare\n"
                             % (options.name, handler))
                code = code if code not in (0, 77) else 1
            try:
                write(os.path.join(BINFMT, handler), "-1")
            except OSError:
                pass
        for handler in sorted(set(before) - set(options.binfmt)):
            if handler not in after:
                lines.append("%s took away the machine's binfmt handler %s\n" % (options.name, handler))
            elif after[handler] != before[handler]:
                lines.append("%s changed the machine's binfmt %s\n" % (options.name, handler))
            else:
                continue
            code = code if code not in (0, 77) else 1
    for marker in markers:
        try:
            marker.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        marker.close()
    sys.stderr.write("".join(lines))
    return code


if __name__ == "__main__":
    sys.exit(main())

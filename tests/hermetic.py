#!/usr/bin/python3
"""Runs one check with state of its own, and fails it for what it leaves.

    tests/hermetic.py [--name NAME] [--ignore PATH]... [--watch FOLDER]... COMMAND [ARGUMENT...]

The check gets a folder of its own (under TMPDIR, or /tmp) with its home,
temporary folder, runtime folder and GnuPG home, given to it as HOME, TMPDIR,
XDG_RUNTIME_DIR and GNUPGHOME. As root it also runs in a mount namespace of
its own in which /run/user (or /run, where there is no /run/user) and
/dev/shm are empty folders of its own: GnuPG and Wine put their sockets under /run/user/<uid> when that
exists, and a machine can make /run/user/0 in the middle of a run (its first
login does), after which they would no longer find their own agents and
servers. What the check mounts stays in its namespace, and goes with it.

Afterwards it looks, in one place for every check, for what the check left
behind on the machine: processes (every process that the check started and
that outlived its parent becomes a child of this one, a subreaper), mounts,
binfmt handlers, device nodes (a failed `gpg --output /dev/null` deletes
/dev/null), and files under /tmp, /var/tmp, /dev/shm, /run (but for the
machine's /run/user and /run/mount), /etc, /usr/sbin and /root that were not
there before, or are gone or changed (in /etc and
/usr/sbin). Each is named on standard error and fails the check (a binfmt
handler that appears while another check runs beside is only named); the
processes are stopped, the mounts and binfmt handlers taken away, the files
left for a person to look at. The paths given with --ignore (the tree the
check runs in), and the folders of other checks (vorlix-check.*), are not
looked at: checks may run beside each other. --watch gives other folders to
look at instead of those (its own test watches a folder of its own).

Its exit code is the check's, or 1 when the check passed but left something.
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
PREFIX = "vorlix-check."
WATCHED = ["/tmp", "/var/tmp", "/dev/shm", "/run", "/etc", "/usr/sbin", "/root"]
# Where a file that changes is a change to the machine's configuration.
CONFIGURATION = ("/etc", "/usr/sbin")
# Homes hold whole toolchains; what a tool leaves there is near the top.
SHALLOW = {"/root": 3}
# Not a check's: the login manager's folders, which a machine makes and
# removes, and the folder of libmount's lock and table, which the first
# mount on a machine makes.
NOT_OURS = ["/run/user", "/run/mount"]
# Device folders whose entries come and go with every terminal and queue.
DEVICES_IN_FLUX = ("/dev/pts", "/dev/shm", "/dev/mqueue", "/dev/hugepages")
BINFMT = "/proc/sys/fs/binfmt_misc"
# How long a process may take to end after the check has ended.
GRACE = 5


def children():
    """This process's living children (zombies are reaped first)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me and fields[0] != "Z":
            found.append(int(name))
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace").strip() or "?"
    except OSError:
        return "(gone)"


def mounts():
    """The mount points of this process's namespace (the machine's, for the
    check runs in a namespace of its own)."""
    with open("/proc/self/mountinfo") as file:
        return {line.split()[4] for line in file}


def binfmt_handlers():
    try:
        return set(os.listdir(BINFMT)) - {"register", "status"}
    except OSError:
        return set()


def devices():
    """Each device node and folder under /dev, by path: its kind and number."""
    found = {}
    for where, folders, names in os.walk("/dev"):
        folders[:] = [name for name in folders if os.path.join(where, name) not in DEVICES_IN_FLUX]
        for name in folders + names:
            path = os.path.join(where, name)
            try:
                status = os.lstat(path)
            except OSError:
                continue
            found[path] = (status.st_mode & 0o170000, status.st_rdev)
    return found


def files(watched, ignored):
    """Every path under the watched folders but the ignored ones, with its
    size and time where it is configuration."""
    found = {}
    for top in watched:
        for where, folders, names in os.walk(top):
            folders[:] = [name for name in folders if not skipped(os.path.join(where, name), ignored)]
            if top in SHALLOW and where.count("/") - top.count("/") >= SHALLOW[top] - 1:
                folders_here, folders[:] = list(folders), []
                names = names + folders_here
            for name in folders + names:
                path = os.path.join(where, name)
                if skipped(path, ignored):
                    continue
                stamp = None
                if path.startswith(CONFIGURATION):
                    try:
                        status = os.lstat(path)
                        stamp = (status.st_size, status.st_mtime_ns, status.st_mode)
                    except OSError:
                        continue
                found[path] = stamp
    return found


def skipped(path, ignored):
    if os.path.basename(path).startswith(PREFIX) and os.path.dirname(path) in ("/tmp", "/var/tmp"):
        return True
    return any(path == folder or path.startswith(folder + "/") for folder in ignored + NOT_OURS)


def snapshot(watched, ignored):
    return {"mounts": mounts(), "binfmt": binfmt_handlers(), "devices": devices(), "files": files(watched, ignored)}


def leftovers(before, after, handlers=True):
    """What differs, as lines that name it; new binfmt handlers only where
    HANDLERS says so."""
    lines = []
    for path in sorted(after["mounts"] - before["mounts"]):
        lines.append("a mount on %s" % path)
    for name in sorted(after["binfmt"] - before["binfmt"]) if handlers else ():
        lines.append("the binfmt handler %s" % name)
    for path in sorted(set(before["devices"]) | set(after["devices"])):
        if path not in after["devices"]:
            lines.append("%s is gone" % path)
        elif path not in before["devices"]:
            lines.append("a new device entry %s" % path)
        elif before["devices"][path] != after["devices"][path]:
            lines.append("%s is no longer what it was (a device of that number)" % path)
    for path in sorted(set(after["files"]) - set(before["files"])):
        lines.append("a new file %s" % path)
    for path in sorted(set(before["files"]) - set(after["files"])):
        if path.startswith(CONFIGURATION):
            lines.append("%s is gone" % path)
    for path in sorted(set(before["files"]) & set(after["files"])):
        if before["files"][path] != after["files"][path]:
            lines.append("%s was changed" % path)
    return lines


def stop(pids):
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, signal_number)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + GRACE
        while time.monotonic() < deadline and any(alive(pid) for pid in pids):
            children()
            time.sleep(0.1)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def others_running(own):
    """Whether the folder of another check is there: it runs beside this one."""
    for top in dict.fromkeys((os.path.dirname(own), "/tmp", "/var/tmp")):
        try:
            names = os.listdir(top)
        except OSError:
            continue
        if any(name.startswith(PREFIX) and os.path.join(top, name) != own for name in names):
            return True
    return False


def own_state():
    """The check's folder and the environment that points into it."""
    folder = tempfile.mkdtemp(prefix=PREFIX, dir=os.environ.get("TMPDIR") or "/tmp")
    # Others may pass through it to its temporary folder, which is for every
    # user as /tmp is: a check may run a program as another user (the
    # signed release, reprotest's second build).
    os.chmod(folder, 0o711)
    environment = dict(os.environ)
    for variable in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
        environment.pop(variable, None)
    for part, variable, mode in (("home", "HOME", 0o700), ("tmp", "TMPDIR", 0o1777), ("run", "XDG_RUNTIME_DIR", 0o700),
                                 ("gnupg", "GNUPGHOME", 0o700)):
        os.mkdir(os.path.join(folder, part))
        os.chmod(os.path.join(folder, part), mode)
        environment[variable] = os.path.join(folder, part)
    return folder, environment


def in_namespace(command):
    """COMMAND, as root in a mount namespace with an empty /run/user (or
    /run) and /dev/shm of its own: what a check keeps there (libfaketime's
    semaphores, podman's locks) goes with it. The mounts are not written to
    libmount's table (-n), which would be the first thing in an empty /run."""
    if os.getuid() != 0:
        return command
    hidden = "/run/user" if os.path.isdir("/run/user") else "/run"
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -n -t tmpfs -o mode=755 tmpfs "$1" && mount -n -t tmpfs -o mode=1777 tmpfs /dev/shm && shift '
            '&& exec "$@"', "-", hidden] + command


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--name", default=None)
    parser.add_argument("--ignore", action="append", default=[], help="a folder that is not looked at")
    parser.add_argument("--watch", action="append", default=[], help="a folder to look at instead of %s"
                        % " ".join(WATCHED))
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.command[:1] == ["--"]:
        options.command = options.command[1:]
    if not options.command:
        parser.error("no command")
    name = options.name or " ".join(options.command)
    ignored = [os.path.realpath(path) for path in options.ignore]
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    folder, environment = own_state()
    ignored.append(folder)
    watched = [os.path.realpath(path) for path in options.watch] or WATCHED
    before = snapshot(watched, ignored)

    check = subprocess.Popen(in_namespace(options.command), env=environment, process_group=0)

    def forward(number, _frame):
        try:
            os.killpg(check.pid, number)
        except ProcessLookupError:
            pass
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, forward)
    # Orphans that end while the check runs are reaped at once: as zombies
    # they would still hold the namespaces that the check waits to see go.
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == check.pid:
            break
    code = os.waitstatus_to_exitcode(status)
    code = code if code >= 0 else 128 - code

    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline and children():
        time.sleep(0.1)
    left = sorted(children())
    found = ["a process %d: %s" % (pid, command_line(pid)) for pid in left]
    stop(left)
    after = snapshot(watched, ignored)
    # A binfmt handler is the kernel's, seen by every check: one that appears
    # while a check runs beside this one may be that check's, in use, and is
    # named without failing this one, nor taken away.
    beside = others_running(folder)
    found += leftovers(before, after, handlers=not beside)
    shared = sorted(after["binfmt"] - before["binfmt"]) if beside else []
    if shared:
        print("%s: binfmt handlers that appeared while another check ran beside: %s" % (name, " ".join(shared)),
              file=sys.stderr)
    for path in sorted(after["mounts"] - before["mounts"], reverse=True):
        subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL)
    for handler in (after["binfmt"] - before["binfmt"]) if not beside else ():
        try:
            with open(os.path.join(BINFMT, handler), "w") as file:
                file.write("-1")
        except OSError:
            pass
    shutil.rmtree(folder, ignore_errors=True)
    if found:
        # A file outside its folders may be a check's beside it.
        print("%s, or a check that ran beside it, left behind:\n%s"
              % (name, "\n".join("    " + line for line in found)), file=sys.stderr)
        return code if code not in (0, 77) else 1
    return code


if __name__ == "__main__":
    sys.exit(main())

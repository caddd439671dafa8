"""The build side, kept apart from the releaser by the kernel.

Every step that runs project code, or a tool on the project's behalf, runs
as another user than the one that signs: a subordinate id of the releaser
(/etc/subuid and /etc/subgid, mapped through newuidmap and newgidmap), or,
for a release run as root, the user vorlix-build. A process of that user
can open no descriptor, memory or environment of the releaser's processes,
and write none of the releaser's files. Each step runs in user, PID, mount,
IPC, UTS and network namespaces of its own (bubblewrap), with no
supplementary group, a session keyring of its own, an environment of what a
build reads alone, the machine read-only and its own /tmp, /var/tmp,
/dev/shm and /run; it writes only the folders it is given, which are the
build user's while it runs and the releaser's again once it has ended. A
step ends with the first process of its PID namespace, and the kernel ends
everything else in it then: when a step returns, nothing that it started
runs, whatever its threads do.

How: this file is also the program that sets a step up. The release starts
it (a fresh program, holding nothing of the release's memory or
descriptors) with the step as JSON; it forks a child into a new user
namespace where the releaser is 0 and the build user 1, and the child,
root of that namespace only, gives the step's folders to 1, makes the
folders that the build user must reach but could not reachable (a tmpfs
over the first folder on the way that it cannot enter, holding only what it
must see), runs bubblewrap as 1, and once that ended gives the folders back
to 0. It dies with the release (PR_SET_PDEATHSIG), and bubblewrap with it.

The release reads what a step made through open_output(), which follows no
link and opens no special file, so that a step cannot make it read, copy or
print a file of the releaser's in place of its own."""

import ctypes
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys

BUILD_USER = "vorlix-build"
PYTHON = "/usr/bin/python3"

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_BIND, MS_REC, MS_PRIVATE = 1, 2, 4, 4096, 16384, 1 << 18
PR_SET_PDEATHSIG = 1


# Who the build side runs as in this release; None where it runs as the
# releaser (an unsigned release where no build user can be had).
USER = None


def wrap(command, cwd, fresh=(), **options):
    """The command that runs COMMAND, from CWD, as a step of the build side;
    FRESH folders are made anew, empty, for it."""
    if USER is None:
        for path in fresh:
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        return list(command)
    return USER.command(command, cwd, fresh=fresh, **options)


def phase(name, arguments, cwd, **options):
    """The command that runs the build-side phase NAME of build_side.py, with
    ARGUMENTS, as a step of the build side, from the copy of the release's
    code."""
    code = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    starter = ("import sys; sys.path.insert(0, sys.argv[1]); from vorlix_release import build_side; "
               "sys.exit(build_side.main(sys.argv[2], sys.argv[3]))")
    options["readable"] = list(options.get("readable", ())) + [code]
    return wrap([PYTHON, "-I", "-B", "-c", starter, code, name, json.dumps(arguments)], cwd, **options)


class Refusal(Exception):
    """No build user can be had here: why."""


def subordinate(path, user):
    """The first range of FILE (/etc/subuid, /etc/subgid) of USER (a passwd
    entry): its first id, or None."""
    try:
        with open(path) as file:
            lines = file.read().splitlines()
    except OSError:
        return None
    for line in lines:
        fields = line.strip().split(":")
        if len(fields) == 3 and fields[0] in (user.pw_name, str(user.pw_uid)):
            try:
                first, count = int(fields[1]), int(fields[2])
            except ValueError:
                continue
            if count >= 1 and first > 0:
                return first
    return None


def which(name):
    for folder in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


# What of the release's environment a step gets: what a build reads (the
# tools' path, the commit's time, the language, CI, the build's and ctest's
# own settings); nothing else of the releaser's (tokens, agents, homes).
KEPT = ("PATH", "SOURCE_DATE_EPOCH", "CI", "LANG", "LANGUAGE", "TZ", "TERM", "VORLIX_SIGNED_PROGRAM")
KEPT_PREFIXES = ("LC_", "CMAKE_", "CTEST_")


def build_environment(environment):
    """The environment of a step, with a home of its own."""
    kept = {name: value for name, value in environment.items()
            if name in KEPT or name.startswith(KEPT_PREFIXES)}
    kept["HOME"] = "/tmp/home"
    return kept


class BuildUser:
    """Who the build side runs as, and how that is set up."""

    def __init__(self, uid, gid, said, mapper=None):
        self.uid, self.gid, self.said = uid, gid, said
        self.mapper = mapper
        self.releaser = (os.getuid(), os.getgid())
        self.code = None

    def step(self, command, cwd, writable=(), fresh=(), readable=(), as_root=False):
        """The JSON of a step, for the setter-up. (Its environment is the
        setter-up's own, as the release starts it: never on a command line,
        which every user can read.)"""
        return json.dumps({"uid": self.uid, "gid": self.gid, "releaser": self.releaser, "mapper": self.mapper,
                           "command": list(command), "cwd": cwd, "writable": list(writable),
                           "fresh": list(fresh), "readable": list(readable) + [cwd],
                           "as_root": as_root, "bwrap": which("bwrap")})

    def command(self, command, cwd, **options):
        """The command that runs COMMAND as a step of the build side."""
        return [PYTHON, "-I", "-B", self.code or os.path.abspath(__file__), self.step(command, cwd, **options)]


def find_build_user():
    """The build user of this releaser, or Refusal saying why there is none."""
    if not which("bwrap"):
        raise Refusal("bubblewrap (bwrap) is not installed")
    if os.getuid() == 0:
        try:
            user = pwd.getpwnam(BUILD_USER)
        except KeyError:
            raise Refusal("a release as root builds as the user %s, which this machine does not have" % BUILD_USER)
        if user.pw_uid == 0 or user.pw_gid == 0:
            raise Refusal("the user %s is root's own (uid %d, gid %d)" % (BUILD_USER, user.pw_uid, user.pw_gid))
        return BuildUser(user.pw_uid, user.pw_gid, "the user %s (uid %d)" % (BUILD_USER, user.pw_uid))
    try:
        me = pwd.getpwuid(os.getuid())
    except KeyError:
        raise Refusal("the releaser's uid %d has no passwd entry, so it has no subordinate ids" % os.getuid())
    uid, gid = subordinate("/etc/subuid", me), subordinate("/etc/subgid", me)
    if uid is None or gid is None:
        raise Refusal("%s has no subordinate %s in %s" % (me.pw_name, "uids" if uid is None else "gids",
                                                           "/etc/subuid" if uid is None else "/etc/subgid"))
    mapper = [which("newuidmap"), which("newgidmap")]
    if None in mapper:
        raise Refusal("newuidmap and newgidmap (package uidmap) are not installed")
    return BuildUser(uid, gid, "the subordinate id %d of %s" % (uid, me.pw_name), mapper)


def open_output(root, relative, flags=os.O_RDONLY):
    """A descriptor of the regular file RELATIVE below the folder ROOT, which
    the release made: no component is a link, and a FIFO or a device is
    refused, so that reading never blocks or reaches past ROOT."""
    parts = [part for part in relative.split("/") if part not in ("", ".")]
    if not parts or ".." in parts:
        raise OSError("%s is not a path below %s" % (relative, root))
    folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in parts[:-1]:
            below = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
            os.close(folder)
            folder = below
        descriptor = os.open(parts[-1], flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
    finally:
        os.close(folder)
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise OSError("%s/%s is not a regular file" % (root, relative))
    return descriptor


def read_output(root, relative):
    with os.fdopen(open_output(root, relative), "rb") as file:
        return file.read()


def copy_output(root, relative, destination, mode=0o644):
    """Copies a file that a step made to DESTINATION, a new file of the
    release's own."""
    with os.fdopen(open_output(root, relative), "rb") as source:
        descriptor = os.open(destination, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
        with os.fdopen(descriptor, "wb") as target:
            while True:
                data = source.read(1 << 20)
                if not data:
                    break
                target.write(data)
    os.chmod(destination, mode)


# The setter-up, run as a program of its own.

LIBC = ctypes.CDLL(None, use_errno=True)


def checked(result):
    if result < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return result


def mount(source, target, kind, flags, data=None):
    checked(LIBC.mount(source and source.encode(), target.encode(), kind and kind.encode(), ctypes.c_ulong(flags),
                       data and data.encode()))


# keyctl(2), by machine: KEYCTL_JOIN_SESSION_KEYRING with no name gives the
# caller a new, empty session keyring of its own.
KEYCTL = {"x86_64": 250, "aarch64": 219, "i686": 288, "i386": 288, "armv7l": 311, "ppc64le": 271, "s390x": 280,
          "riscv64": 219}
KEYCTL_JOIN_SESSION_KEYRING = 1


def join_new_session_keyring():
    """No step sees the releaser's session keyring (its keys, tickets)."""
    number = KEYCTL.get(os.uname().machine)
    if number is None:
        raise OSError("no keyctl(2) known for %s, to give the step a keyring of its own" % os.uname().machine)
    checked(LIBC.syscall(ctypes.c_long(number), ctypes.c_long(KEYCTL_JOIN_SESSION_KEYRING), ctypes.c_void_p(None)))


def die_with_parent():
    checked(LIBC.prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL), 0, 0, 0))


def hand_over(path, owner, device, back=False):
    """Gives PATH, and all below it on the same file system, to OWNER (0, the
    releaser, or the build user), following no link. A file with another
    name elsewhere (a hard link) changes no hands: it may be a file of
    someone's outside the folder. BACK, to the releaser: no mode lets anyone
    but the owner write, no set-id or sticky bit and no access list stays."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return
    if status.st_dev != device:
        return
    folder = stat.S_ISDIR(status.st_mode)
    if not folder and status.st_nlink > 1:
        return
    # (chown takes the set-id bits off a file, whoever calls it.)
    os.lchown(path, *owner)
    if back and not stat.S_ISLNK(status.st_mode):
        os.chmod(path, stat.S_IMODE(status.st_mode) & 0o755)
        for name in ("system.posix_acl_access", "system.posix_acl_default"):
            try:
                os.removexattr(path, name)
            except OSError:
                pass
    if folder:
        for entry in os.listdir(path):
            hand_over(os.path.join(path, entry), owner, device, back)


def remove(path):
    """Removes PATH whatever its owner in this namespace, following no link."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(status.st_mode):
        os.chmod(path, 0o700)
        for entry in os.listdir(path):
            remove(os.path.join(path, entry))
        os.rmdir(path)
    else:
        os.unlink(path)


def enterable(path):
    """Whether a user that owns nothing on the way may walk through PATH."""
    status = os.stat(path)
    return stat.S_ISDIR(status.st_mode) and status.st_mode & 0o001


def make_reachable(paths):
    """Each folder of PATHS reachable by the build user where it is: where a
    folder on its way cannot be entered by others, a tmpfs goes over that
    folder, holding the way to each path below it, and each path is bound
    there from what it was."""
    handles = {}
    for path in paths:
        if os.path.exists(path):
            handles[path] = os.open(path, os.O_PATH | os.O_CLOEXEC)
    for path in sorted(handles, key=lambda item: item.count("/")):
        blocked = None
        walked = "/"
        for part in [part for part in path.split("/") if part][:-1]:
            walked = os.path.join(walked, part)
            if not enterable(walked):
                blocked = walked
                break
        if not blocked:
            continue
        mount("tmpfs", blocked, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
        for other in sorted(handles, key=lambda item: item.count("/")):
            if other.startswith(blocked + "/"):
                os.makedirs(other, mode=0o755, exist_ok=True)
                target = os.open(other, os.O_PATH | os.O_CLOEXEC)
                mount("/proc/self/fd/%d" % handles[other], "/proc/self/fd/%d" % target, None, MS_BIND | MS_REC)
                os.close(target)


def sandbox(step):
    """bubblewrap's command line for the step."""
    inside = (0, 0) if step["as_root"] else (step["uid"], step["gid"])
    command = [step["bwrap"], "--unshare-all", "--die-with-parent", "--new-session",
               "--uid", str(inside[0]), "--gid", str(inside[1]),
               "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
               "--tmpfs", "/tmp", "--tmpfs", "/var/tmp", "--tmpfs", "/dev/shm", "--tmpfs", "/run",
               "--dir", "/tmp/home"]
    if step["as_root"]:
        command += ["--cap-add", "ALL"]
    for path in step["readable"]:
        if os.path.exists(path):
            command += ["--ro-bind", path, path]
    for path in step["writable"] + step["fresh"]:
        command += ["--bind", path, path]
    return command + ["--chdir", step["cwd"], "--"] + step["command"]


def set_up(step, builder):
    """Root of a mount namespace of the step's own (and, for a releaser
    without root, of the user namespace where it is 0 and the build user
    1): the step's folders to BUILDER, the step as BUILDER, and the folders
    back to the releaser."""
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    checked(LIBC.unshare(CLONE_NEWNS))
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    owned = step["writable"] + step["fresh"]
    for path in step["fresh"]:
        remove(path)
        os.makedirs(path, mode=0o755)
    devices = {path: os.lstat(path).st_dev for path in owned if os.path.lexists(path)}
    for path, device in devices.items():
        hand_over(path, builder, device)
    make_reachable(step["readable"] + owned)
    environment = build_environment(os.environ)
    pid = os.fork()
    if pid == 0:
        try:
            join_new_session_keyring()
            os.setgroups([])
            os.setresgid(builder[1], builder[1], builder[1])
            os.setresuid(builder[0], builder[0], builder[0])
            die_with_parent()
            os.execve(step["bwrap"], sandbox(step), environment)
        except OSError as error:
            os.write(2, ("the build side cannot start: %s\n" % error).encode())
        os._exit(125)
    signal.signal(signal.SIGTERM, lambda *_: os.kill(pid, signal.SIGKILL))
    signal.signal(signal.SIGINT, lambda *_: os.kill(pid, signal.SIGKILL))
    signal.signal(signal.SIGHUP, lambda *_: os.kill(pid, signal.SIGKILL))
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            break
        except InterruptedError:
            continue
    for path, device in devices.items():
        hand_over(path, (0, 0), device, back=True)
    return os.waitstatus_to_exitcode(status)


def map_ids(pid, step):
    """The releaser 0 and the build user 1 in the user namespace of PID."""
    for program, mine, theirs in zip(step["mapper"], step["releaser"], (step["uid"], step["gid"])):
        done = subprocess.run([program, str(pid), "0", str(mine), "1", "1", str(theirs), "1"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise OSError("%s: %s" % (os.path.basename(program), done.stdout.decode(errors="replace").strip()))


def main(argv):
    step = json.loads(argv[1])
    die_with_parent()
    if not step["mapper"]:
        # Root sets the step up as itself, and the build user is
        # vorlix-build as the machine knows it.
        return run_as_root(step)
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_read)
        os.close(go_write)
        try:
            die_with_parent()
            checked(LIBC.unshare(CLONE_NEWUSER))
            os.write(ready_write, b"u")
            if os.read(go_read, 1) != b"g":
                os._exit(125)
            os._exit(set_up(step, (1, 1)))
        except OSError as error:
            os.write(2, ("the build side cannot be set up: %s\n" % error).encode())
            os._exit(125)
    os.close(ready_write)
    os.close(go_read)
    try:
        if os.read(ready_read, 1) == b"u":
            map_ids(pid, step)
            os.write(go_write, b"g")
    except OSError as error:
        os.write(2, ("the build side cannot be set up: %s\n" % error).encode())
        os.kill(pid, signal.SIGKILL)
    os.close(go_write)
    return wait_forwarding(pid)


def run_as_root(step):
    pid = os.fork()
    if pid == 0:
        try:
            die_with_parent()
            os._exit(set_up(step, (step["uid"], step["gid"])))
        except OSError as error:
            os.write(2, ("the build side cannot be set up: %s\n" % error).encode())
            os._exit(125)
    return wait_forwarding(pid)


def wait_forwarding(pid):
    """Waits for PID, which a stop is passed on to; its exit code."""
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: os.kill(pid, signal.SIGTERM))
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            return os.waitstatus_to_exitcode(status)
        except InterruptedError:
            continue


if __name__ == "__main__":
    sys.exit(main(sys.argv))

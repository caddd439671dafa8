"""Debian's cron daemon runs Vorlix as the README tells users to.

Each daemon runs in mount and PID namespaces of its own, with a fresh /run
(so that its @reboot lines run) and /dev/shm, and its crontabs (/etc/crontab,
/etc/cron.d, the spool) bound from a folder of the test's, so that the
machine's own are not read. There /usr/local/bin is a folder of the test's,
where a source install puts Vorlix, with a stand-in for sync-mail, and
/usr/sbin/sendmail, through which cron mails what a job printed, is a
stand-in that keeps the mail. The jobs write a mark only on the answer they
test for, and the exit code each one saw:
  - a window that holds now, one that does not, a wrong argument count and a
    time that is not a number, as @reboot lines;
  - a TZ= line, which reaches the job and moves its window into that zone;
  - the README's crontab block, exactly as printed there, on a real minute
    tick: the daemon alone runs under libfaketime from two seconds before a
    tenth minute (the jobs, static programs, keep the real clock), below a
    TZ= line that puts now inside the line's window, one that puts it
    outside, and one that names no zone, whose report must be mailed.
The four daemons run at once, each in folders of its own. The testbed keeps
the machine's crontabs read-only and ends whatever a daemon left."""

import glob
import grp
import os
import re
import subprocess
import sys
import time

import pytest

from clock import an_hour_after, window_around, zone_ahead, zone_at
from suite import lacks, needs

# The first process of a daemon's namespaces: it lays the test's folders
# over the machine's, then becomes cron, under libfaketime where a clock is
# given. libfaketime keeps a semaphore named after its process id, the same
# in every new PID namespace, in the /dev/shm of its own mounted here.
ENTER = r"""
import os, subprocess, sys
root, programs, libfaketime, clock = sys.argv[1:5]
for command in (["mount", "-t", "tmpfs", "tmpfs", "/run"],
                ["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"],
                ["mount", "--bind", root + "/crontab", "/etc/crontab"],
                ["mount", "--bind", root + "/cron.d", "/etc/cron.d"],
                ["mount", "--bind", root + "/spool", "/var/spool/cron/crontabs"],
                ["mount", "--bind", programs, "/usr/local/bin"],
                ["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s/sbin:/usr/sbin" % root, "/usr/sbin"]):
    subprocess.run(command, check=True)
environment = dict(os.environ)
if clock:
    environment.update(LD_PRELOAD=libfaketime, FAKETIME="@" + clock)
os.execve("/usr/sbin/cron", ["cron", "-f"], environment)
"""
# How long a daemon has to make the marks it is waited for, and then the
# time that a job which should not make its mark has to make it.
WAIT = 20
GRACE = 1
UNKNOWN_ZONE = "Europe/Berln"


def readme_block(readme):
    """The lines of the README's crontab block, as printed, or None."""
    with open(readme) as file:
        match = re.search(r"^```crontab\n(.*?)^```$", file.read(), re.M | re.S)
    return match.group(1) if match else None


def namespaces_of(pid):
    return [os.readlink("/proc/%d/ns/%s" % (pid, kind)) for kind in ("pid", "mnt")]


def processes_in(namespaces):
    """The processes in any of NAMESPACES."""
    found = []
    for folder in glob.glob("/proc/[0-9]*"):
        try:
            if set(namespaces_of(int(folder[6:]))) & set(namespaces):
                found.append(folder[6:])
        except OSError:
            pass
    return found


def write(path, text, mode=0o644, group=None):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)
    if group:
        os.chown(path, -1, grp.getgrnam(group).gr_gid)


class Daemon:
    """One cron daemon, from its start to its end, and what it left in its folder."""

    def __init__(self, folder, program, libfaketime, clock, crontabs):
        self.folder = folder
        self.clock = clock
        self.root = os.path.join(folder, "root")
        self.out = os.path.join(folder, "out")
        self.programs = os.path.join(folder, "bin")
        for name in (self.out, self.programs, os.path.join(self.root, "cron.d"), os.path.join(self.root, "sbin")):
            os.makedirs(name)
        spool = os.path.join(self.root, "spool")
        os.mkdir(spool)
        os.chmod(spool, 0o1730)
        os.chown(spool, -1, grp.getgrnam("crontab").gr_gid)
        write(os.path.join(self.root, "crontab"), "SHELL=/bin/sh\nPATH=/usr/bin:/bin\n")
        os.symlink(program, os.path.join(self.programs, "Vorlix"))
        write(os.path.join(self.root, "sbin", "sendmail"), "#!/bin/sh\ncat >%s/mail\n" % self.out, 0o755)
        crontabs(self)
        with open(os.path.join(folder, "cron.log"), "w") as log:
            # unshare --fork ignores SIGTERM; --kill-child takes the
            # namespaces down with it.
            self.unshare = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
                 "--kill-child", sys.executable, "-I", "-c", ENTER, self.root, self.programs, libfaketime,
                 clock or ""], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.wrong = []

    def mark(self, name):
        return os.path.join(self.out, name)

    def has(self, name):
        assert os.path.isdir(self.out), "the daemon's folder %s is missing" % self.out
        return os.path.lexists(self.mark(name))

    def read(self, name):
        try:
            with open(self.mark(name)) as file:
                return file.read()
        except FileNotFoundError:
            return None

    def saw(self, name):
        """The exit code that the job NAME wrote it saw."""
        text = self.read(name)
        return None if text is None else text.strip()

    def finish(self, marks):
        """Waits until every mark of MARKS is there (or WAIT), then ends the daemon."""
        inside = self.first_process()
        deadline = time.monotonic() + WAIT
        while not all(os.path.exists(self.mark(name)) for name in marks) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(GRACE)
        namespaces = []
        if inside is None:
            self.wrong.append("no daemon ran")
        else:
            namespaces = namespaces_of(inside)
            if set(namespaces) & set(namespaces_of(os.getpid())):
                self.wrong.append("its pid or mount namespace is the test's")
            self.wrong += self.view(inside)
        self.unshare.kill()
        self.unshare.wait()
        # A namespace takes a moment to go once its unshare is killed; its
        # mounts go with its last process.
        deadline = time.monotonic() + 5
        left = processes_in(namespaces)
        while left and time.monotonic() < deadline:
            time.sleep(0.1)
            left = processes_in(namespaces)
        if left:
            self.wrong.append("processes are left in its namespaces: %s" % " ".join(left))
        return self

    def first_process(self):
        """unshare's one child, the first process of the namespaces (cron in the end)."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (self.unshare.pid, self.unshare.pid)) as file:
                    children = file.read().split()
            except OSError:
                return None
            if children:
                return int(children[0])
            time.sleep(0.1)
        return None

    def view(self, pid):
        """What is wrong with the mounts that the daemon PID sees, and with libfaketime's state there."""
        root = "/proc/%d/root" % pid
        if not os.path.isdir(root + "/etc"):
            return ["no daemon ran"]
        wrong = []
        for folder in ("/run", "/dev/shm"):
            if os.stat(root + folder).st_dev == os.stat(folder).st_dev:
                wrong.append("its %s is the test's" % folder)
        for seen, own, what in (("/etc/crontab", os.path.join(self.root, "crontab"), "/etc/crontab"),
                                ("/usr/local/bin", self.programs, "/usr/local/bin")):
            mine, its = os.stat(own), os.stat(root + seen)
            if (mine.st_dev, mine.st_ino) != (its.st_dev, its.st_ino):
                wrong.append("its %s is not the test's" % what)
        with open(os.path.join(self.root, "sbin", "sendmail"), "rb") as file:
            sendmail = file.read()
        try:
            with open(root + "/usr/sbin/sendmail", "rb") as file:
                if file.read() != sendmail:
                    wrong.append("its sendmail is not the test's")
        except OSError:
            wrong.append("it has no sendmail")
        if not os.access(root + "/usr/sbin/cron", os.X_OK):
            wrong.append("it has no /usr/sbin/cron")
        if self.clock and not glob.glob(root + "/dev/shm/*faketime_sem_*"):
            wrong.append("libfaketime keeps nothing in its /dev/shm")
        return wrong


def reboot_lines(daemon):
    """@reboot lines: each answer, and a TZ= line that moves the window."""
    out = daemon.out
    window = " ".join(window_around(9, time.time()))
    head = 'MAILTO=""\nPATH=%s:/usr/bin:/bin\n' % daemon.programs
    write(os.path.join(daemon.root, "cron.d", "vorlix"), head + "".join(
        "@reboot root Vorlix %s >/dev/null%s\n" % (arguments, end) for arguments, end in (
            ("00:00 23:59", "; echo $? >%s/inside" % out),
            ("23:59 00:00", "; echo $? >%s/outside" % out),
            ("10:00", "; echo $? >%s/count" % out),
            ("9:30 10:00", "; echo $? >%s/number" % out),
            ("00:00 23:59", " && touch %s/inside-ran" % out),
            ("23:59 00:00", " && touch %s/outside-ran" % out),
            (window, "; echo $? >%s/no-zone" % out))))
    write(os.path.join(daemon.root, "cron.d", "vorlix-zone"), head + "TZ=%s\n" % zone_ahead(9)
          + "@reboot root Vorlix %s >/dev/null; echo $? >%s/zone\n" % (window, out))


def readme_crontab(block, zone):
    """root's crontab: the test's own lines, which mail nothing, then, below
    the TZ= line that the README tells of, the README's block as printed."""
    def crontabs(daemon):
        write(os.path.join(daemon.programs, "sync-mail"), "#!/bin/sh\ntouch %s/sync-mail-ran\n" % daemon.out, 0o755)
        write(os.path.join(daemon.root, "spool", "root"),
              "@reboot touch %s/started\n*/10 * * * * touch %s/ticked\nTZ=%s\n%s" % (daemon.out, daemon.out, zone, block),
              0o600, "crontab")
    return crontabs


@pytest.fixture(scope="module", autouse=True)
def libfaketime():
    if os.getuid() != 0:
        lacks("root, for Debian's cron in a mount and pid namespace")
    needs("cron", "unshare", "dpkg")
    listed = subprocess.run(["dpkg", "-L", "libfaketime"], capture_output=True, text=True).stdout
    found = [line for line in listed.splitlines() if line.endswith("/libfaketime.so.1")]
    if not found:
        lacks("faketime (libfaketime)")
    return found[0]


@pytest.fixture(scope="module")
def block(option):
    return readme_block(option("--readme"))


@pytest.fixture(scope="module")
def daemons(option, block, libfaketime, tmp_path_factory):
    """The four daemons, run at once: the @reboot lines, and the README's block
    under a zone inside its window, one outside, and one that is not known."""
    program = os.path.realpath(option("--program"))
    started = {"reboot": Daemon(str(tmp_path_factory.mktemp("reboot")), program, libfaketime, None, reboot_lines)}
    window = re.search(r"^\*/10 .*Vorlix ([0-9:]+) ([0-9:]+)", block or "", re.M)
    if window:
        now = time.time()
        # The daemons' clock: two seconds before the next tenth minute.
        tick = (int(now) // 600 + 1) * 600 - 2
        clock = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(tick))
        begin, end = window.groups()
        for name, zone in (("inside", zone_at(an_hour_after(begin), now)),
                           ("outside", zone_at(an_hour_after(end), now)),
                           ("unknown-zone", UNKNOWN_ZONE)):
            started[name] = Daemon(str(tmp_path_factory.mktemp(name)), program, libfaketime, clock,
                                   readme_crontab(block, zone))
    marks = {"reboot": ["inside", "outside", "count", "number", "inside-ran", "no-zone", "zone"],
             "inside": ["started", "ticked"], "outside": ["started", "ticked"],
             "unknown-zone": ["started", "ticked", "mail"]}
    return {name: daemon.finish(marks[name]) for name, daemon in started.items()}


def readme_daemon(daemons, name):
    if name not in daemons:
        pytest.fail("the README has no crontab block with a */10 line that calls Vorlix with a window")
    return daemons[name]


@pytest.mark.parametrize("job, code", [("inside", "0"), ("outside", "2"), ("count", "3"), ("number", "1")])
def test_a_job_sees_the_exit_code_of_vorlix(daemons, job, code):
    assert daemons["reboot"].saw(job) == code


@pytest.mark.parametrize("mark, runs", [("inside-ran", True), ("outside-ran", False)])
def test_the_job_of_a_window_runs_only_when_the_window_holds_now(daemons, mark, runs):
    assert daemons["reboot"].has(mark) == runs


@pytest.mark.parametrize("job, code", [("zone", "0"), ("no-zone", "2")])
def test_a_tz_line_reaches_the_job_and_moves_its_window_into_that_zone(daemons, job, code):
    # The same window, an hour around now nine hours ahead of UTC, with the
    # line and without it.
    assert daemons["reboot"].saw(job) == code


def test_the_readme_has_a_crontab_block_with_a_tenth_minute_line_that_calls_vorlix(block):
    assert block is not None, "the README has no ```crontab block"
    assert re.search(r"^\*/10 \* \* \* \* .*Vorlix ", block, re.M), block


# The zone above the README's block; whether its job (sync-mail, from
# /usr/local/bin) runs at the tick; what is mailed (None: nothing).
@pytest.mark.parametrize("name, runs, mail", [
    ("inside", True, None),
    ("outside", False, None),
    ("unknown-zone", False, "The time zone '%s' in TZ is not known" % UNKNOWN_ZONE),
])
def test_the_readme_block_runs_its_job_at_the_tick_only_inside_its_window(daemons, name, runs, mail):
    daemon = readme_daemon(daemons, name)
    assert daemon.has("ticked"), "the daemon did not tick"
    assert daemon.has("sync-mail-ran") == runs
    if mail is None:
        assert not daemon.has("mail"), daemon.read("mail")
    else:
        assert mail in (daemon.read("mail") or ""), "the mail: %r" % daemon.read("mail")


@pytest.mark.parametrize("name", ["reboot", "inside", "outside", "unknown-zone"])
def test_each_daemon_had_its_own_run_shm_crontabs_programs_and_sendmail_and_ended_with_its_namespaces(daemons, name):
    # Its own /run and /dev/shm, libfaketime's state in it, the test's
    # crontabs, /usr/local/bin and sendmail, its own pid and mount namespace,
    # of which no process is left once it is stopped, so none of its mounts.
    assert readme_daemon(daemons, name).wrong == []

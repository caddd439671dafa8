"""A booted systemd runs Vorlix as the README's systemd examples do, from the
.deb of the build tree, made with its CPack configuration.

The root is a minimal Debian 12 with systemd, made by mmdebstrap once and
kept (in the build tree); it is booted with systemd-nspawn as a read-only
tree under a throwaway overlay, so it stays as it was made. Inside, a runner
unit (run_in_container.sh: the root has no Python) installs that package
with dpkg -i, starts one service for each way an ExecCondition can end, the
example vorlix-backup.service as it is and made to meet each answer and
failure of Vorlix, a unit with Environment=TZ=, and two timers that drive a
service inside and one outside its window for a few ticks, writes what
systemctl said into a bound folder, and powers off.

systemd-nspawn's state in /run/systemd/nspawn is the testbed's own, and the
testbed ends any process of the container that is left; the cgroups that it
makes are the machine's, and those it leaves are taken away again."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import time

import pytest

from clock import window_around
from suite import TOP, lacks, needs

RUNNER = os.path.join(TOP, "tests", "schedulers", "run_in_container.sh")
# What mmdebstrap says when Debian's archive is out of reach: only that is a
# machine without the tool; any other failure of mmdebstrap is the test's.
UNREACHABLE = re.compile("Could not resolve|Temporary failure resolving|Unable to connect|Could not connect"
                         "|Failed to fetch")
# How long the container has to boot, run the cases and power off.
LIMIT = 120
# A plain ExecCondition= for each way it can end; ExecStart marks the results.
CASES = [
    ("inside", "/usr/bin/Vorlix 00:00 23:59", ""),
    ("outside", "/usr/bin/Vorlix 23:59 00:00", ""),
    ("count", "/usr/bin/Vorlix 10:00", ""),
    ("number", "/usr/bin/Vorlix 9:30 10:00", ""),
    ("exit255", "/bin/sh -c 'exit 255'", ""),
    ("crash", "/bin/sh -c 'kill -SEGV $$$$'", ""),
    ("zone", "/usr/bin/Vorlix {window}", "Environment=TZ=VLX-9"),
    ("no-zone", "/usr/bin/Vorlix {window}", ""),
]
# The example made to meet each answer and failure: its ExecCondition with
# another window, a program that crashes or none.
EXAMPLE_CASES = [
    ("inside", "/usr/bin/Vorlix 00:00 23:59"),
    ("outside", "/usr/bin/Vorlix 23:59 00:00"),
    ("count", "/usr/bin/Vorlix 10:00"),
    ("number", "/usr/bin/Vorlix 9:30 10:00"),
    ("crash", "/vorlix-test/crash 01:00 05:00"),
    ("missing", "/usr/bin/Vorlix-missing 01:00 05:00"),
]
EXAMPLE_CALL = "/usr/bin/Vorlix 01:00 05:00"
# The example as it is: whether it starts depends on the time now.
BACKUP = "as Vorlix answers for the README's window now"
# name | systemctl start's code | Result | is-failed | whether ExecStart ran
TABLE = [
    ("inside", "0", "success", "inactive", "ran"),
    ("outside", "0", "exec-condition", "inactive", "skipped"),
    ("count", "0", "exec-condition", "inactive", "skipped"),
    ("number", "0", "exec-condition", "inactive", "skipped"),
    ("exit255", "1", "exit-code", "failed", "skipped"),
    ("crash", "1", "signal", "failed", "skipped"),
    ("zone", "0", "success", "inactive", "ran"),
    ("no-zone", "0", "exec-condition", "inactive", "skipped"),
    ("backup", "0", BACKUP, "inactive", BACKUP),
    ("example-inside", "0", "success", "inactive", "ran"),
    ("example-outside", "0", "exec-condition", "inactive", "skipped"),
    ("example-count", "1", "exit-code", "failed", "skipped"),
    ("example-number", "1", "exit-code", "failed", "skipped"),
    ("example-crash", "1", "exit-code", "failed", "skipped"),
    ("example-missing", "1", "exit-code", "failed", "skipped"),
]


def write(path, text, mode=0o644):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)


def tail(text, lines):
    return "\n".join(text.splitlines()[-lines:])


def unit_of(name):
    """The unit of a case, named as run_in_container.sh names it."""
    if name == "backup" or name.startswith("example-"):
        return "vorlix-%s.service" % name
    return "vorlix-case-%s.service" % name


def cgroups():
    """The cgroups that systemd-nspawn makes, in the machine's hierarchy."""
    found = []
    for top in glob.glob("/sys/fs/cgroup/*/payload") + glob.glob("/sys/fs/cgroup/*/supervisor"):
        found += [folder for folder, _, _ in os.walk(top, topdown=False)]
    return found


@pytest.fixture(scope="module", autouse=True)
def root(option):
    """The container's root, once: a tree that is only ever whole (made beside, then moved), made by one
    build at a time (the root's lock), so that two builds beside each other make it once."""
    if os.getuid() != 0:
        lacks("root, for a booted systemd in a container")
    needs("systemd-nspawn", "mmdebstrap")
    path = option("--root")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.access(os.path.join(path, "lib", "systemd", "systemd"), os.X_OK):
            new = path + ".new"
            shutil.rmtree(new, ignore_errors=True)
            done = subprocess.run(["mmdebstrap", "--variant=essential", "--include=systemd,tzdata", "bookworm", new],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if done.returncode != 0:
                shutil.rmtree(new, ignore_errors=True)
                said = done.stdout + done.stderr
                if UNREACHABLE.search(said):
                    lacks("a Debian root (mmdebstrap could not reach Debian's archive)")
                pytest.fail("mmdebstrap made no root for the container:\n" + tail(said, 5))
            shutil.rmtree(path, ignore_errors=True)
            os.rename(new, path)
    return path


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return str(tmp_path_factory.mktemp("systemd"))


@pytest.fixture(scope="module")
def units(option, work):
    """The folder of the test's units, which the container sees as its own."""
    examples = option("--examples")
    folder = os.path.join(work, "units")
    os.makedirs(os.path.join(folder, "multi-user.target.wants"))
    for name in ("vorlix-backup.service", "vorlix-backup.timer"):
        shutil.copy(os.path.join(examples, name), folder)
    window = " ".join(window_around(9))
    for name, condition, environment in CASES:
        write(os.path.join(folder, "vorlix-case-%s.service" % name),
              "[Service]\nType=oneshot\n%s\nExecCondition=%s\nExecStart=/bin/touch /results/ran-%s\n"
              % (environment, condition.format(window=window), name))
    for side, window_of in (("inside", "00:00 23:59"), ("outside", "23:59 00:00")):
        write(os.path.join(folder, "vorlix-tick-%s.service" % side),
              "[Service]\nType=oneshot\nExecCondition=/usr/bin/Vorlix %s\n"
              "ExecStart=/bin/sh -c 'echo tick >>/results/ticks-%s'\n" % (window_of, side))
        write(os.path.join(folder, "vorlix-tick-%s.timer" % side),
              "[Timer]\nOnActiveSec=1s\nOnUnitActiveSec=2s\nAccuracySec=100ms\n")
    with open(os.path.join(examples, "vorlix-backup.service")) as file:
        example = file.read()
    for name, command in EXAMPLE_CASES:
        made = re.sub(r"^ExecStart=.*$", "ExecStart=/bin/touch /results/ran-example-%s" % name,
                      example.replace(EXAMPLE_CALL, command), flags=re.M)
        write(os.path.join(folder, "vorlix-example-%s.service" % name), made)
    names = [name for name, _, _ in CASES] + ["backup"] + ["example-" + name for name, _ in EXAMPLE_CASES]
    write(os.path.join(folder, "vorlix-runner.service"),
          "[Unit]\nDescription=Runs the Vorlix scheduler cases, then powers off\n"
          "# Referenced, so that a skipped oneshot stays loaded for systemctl show.\n"
          "After=%s vorlix-tick-inside.service vorlix-tick-outside.service\n\n"
          "[Service]\nType=oneshot\nExecStart=/bin/sh /vorlix-test/run.sh %s\n"
          % (" ".join(unit_of(name) for name in names), " ".join(names)))
    os.symlink("../vorlix-runner.service", os.path.join(folder, "multi-user.target.wants", "vorlix-runner.service"))
    return folder


class Container:
    def __init__(self, results, log, backup, left):
        self.results = results
        self.log = log
        self.backup = backup
        self.left = left

    def read(self, name):
        try:
            with open(os.path.join(self.results, name)) as file:
                return file.read()
        except FileNotFoundError:
            return None


@pytest.fixture(scope="module")
def container(option, root, units, work):
    """One boot of the container, from its start to its power-off."""
    build = option("--build")
    done = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                           "-B", os.path.join(work, "package")], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    packages = glob.glob(os.path.join(work, "package", "*.deb"))
    if done.returncode != 0 or len(packages) != 1:
        pytest.fail("cpack made no .deb:\n%s" % tail(done.stdout + done.stderr, 20))
    test = os.path.join(work, "test")
    results = os.path.join(work, "results")
    os.mkdir(test)
    os.mkdir(results)
    shutil.copy(packages[0], os.path.join(test, "vorlix.deb"))
    shutil.copy(RUNNER, os.path.join(test, "run.sh"))
    write(os.path.join(test, "crash"), "#!/bin/sh\nkill -SEGV $$\n", 0o755)
    # Whether the README's backup window, 01:00 to 05:00 UTC (the root's
    # zone), holds now: asked of Vorlix on this machine, at the same minute.
    answer = subprocess.run([os.path.join(build, "Vorlix"), "01:00", "05:00"], env=dict(os.environ, TZ="UTC0"),
                            stdin=subprocess.DEVNULL, capture_output=True)
    backup = "ran" if answer.returncode == 0 else "skipped"
    before = cgroups()
    log = os.path.join(work, "nspawn.log")
    started = time.monotonic()
    with open(log, "w") as output:
        nspawn = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", root, "--volatile=overlay", "-b", "--register=no", "--keep-unit",
             "--private-network", "--machine=vorlix-test-%d" % os.getpid(), "--bind=%s:/results" % results,
             "--bind-ro=%s:/vorlix-test" % test, "--bind-ro=%s:/usr/local/lib/systemd/system" % units,
             "--setenv=SYSTEMD_COLORS=0"], stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    try:
        nspawn.wait(LIMIT)
    except subprocess.TimeoutExpired:
        print("the container still ran after %d s: stopped" % LIMIT)
        # SIGTERM asks nspawn to power the container off.
        nspawn.terminate()
        try:
            nspawn.wait(10)
        except subprocess.TimeoutExpired:
            nspawn.kill()
            nspawn.wait()
    print("booted, ran the cases and powered off in %.0f s" % (time.monotonic() - started))
    for folder in cgroups():
        if folder not in before:
            try:
                os.rmdir(folder)
            except OSError:
                pass
    left = sorted(set(cgroups()) ^ set(before))
    return Container(results, log, backup, left)


@pytest.fixture(scope="module")
def results(container):
    """What the container wrote, once it ran every case."""
    if container.read("done") is None:
        with open(container.log) as file:
            said = tail(file.read(), 20)
        wrote = "".join("%s: %s" % (name, container.read(name)) for name in sorted(os.listdir(container.results)))
        pytest.fail("the booted systemd did not run the cases:\n%s\n%s" % (said, wrote[:4000]))
    return container


@pytest.mark.parametrize("name, command", EXAMPLE_CASES)
def test_the_example_made_for_each_case_calls_its_command(units, name, command):
    with open(os.path.join(units, "vorlix-example-%s.service" % name)) as file:
        assert re.search(r"^ExecCondition=.*'%s;" % re.escape(command), file.read(), re.M)


@pytest.mark.parametrize("name, wanted", [("dpkg", "0"), ("where", "/usr/bin/Vorlix")])
def test_dpkg_installs_the_package_with_vorlix_in_usr_bin(results, name, wanted):
    assert (results.read(name) or "").strip() == wanted, results.read("dpkg.log")


@pytest.mark.parametrize("name, code, result, failed, ran", TABLE, ids=[row[0] for row in TABLE])
def test_systemd_ends_each_unit_as_its_exec_condition_says(results, name, code, result, failed, ran):
    if result == BACKUP:
        result = "success" if results.backup == "ran" else "exec-condition"
    if ran == BACKUP:
        ran = results.backup
    rows = [line for line in (results.read("table") or "").splitlines() if line.split(" ")[0] == name]
    assert rows[:1] == [" ".join((name, code, result, failed, ran))]


@pytest.mark.parametrize("names, pattern", [
    # A skip is told in the journal and in systemctl status as exec-condition.
    (["journal-outside", "status-outside"], r"exec-condition"),
    # The example's failed start keeps Vorlix's report in the journal...
    (["journal-example-number"], r"is not a valid integer value"),
    # ... and its own reason.
    (["journal-example-number"], r"Vorlix failed \(exit code 1\)"),
    # A missing program is the example's failure too.
    (["journal-example-missing"], r"Vorlix failed \(exit code 127\)"),
], ids=["skip", "report", "reason", "missing"])
def test_the_journal_and_status_tell_why(results, names, pattern):
    for name in names:
        text = results.read(name)
        assert text is not None, "%s is missing" % name
        assert re.search(pattern, text, re.M), "%s:\n%s" % (name, text)


def test_the_example_timer_is_active_with_a_next_start(results):
    assert (results.read("backup-timer-active") or "").strip() == "active"
    assert (results.read("backup-timer-next") or "").strip()


@pytest.mark.parametrize("side, at_least, at_most", [("inside", 3, None), ("outside", 0, 0)])
def test_a_timer_runs_the_service_only_inside_its_window(results, side, at_least, at_most):
    ticks = len((results.read("ticks-" + side) or "").splitlines())
    assert ticks >= at_least
    assert at_most is None or ticks <= at_most


def test_neither_timer_nor_service_ended_failed(results):
    state = results.read("ticks-state")
    assert state is not None, "ticks-state is missing"
    assert not re.search(r" failed$", state, re.M), state


def test_the_cgroups_that_nspawn_made_are_taken_away(container):
    assert container.left == []

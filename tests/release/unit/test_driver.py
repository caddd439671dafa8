"""The driver, with stand-in tasks, stopped in each way a release can stop:
a failure, SIGTERM, SIGINT and SIGHUP, a second SIGINT during the cleanup,
a signal at each moment of the swap, and SIGKILL followed by a run that
finds what it left. Each stop ends every process the release started,
removes what it made beside DIR and its work folder, and says one line,
never a traceback; once DIR holds the new release, nothing takes it back."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

from test_folder import fake_release, holds
from vorlix_release import processes

UNIT = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(UNIT, "..", "..", "..", "scripts")

# A release of stand-in tasks, run by the real driver: check_folder,
# make_staging and put_in_place are the release's own; the others stand in
# for the workflows. Its report file says where its work folder is, and
# which processes its tools started.
RELEASE = textwrap.dedent("""\
    import json, os, signal, sys, time
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    from vorlix_release import cli, driver, folder, keys, processes, stops, tools
    from vorlix_release.errors import ReleaseError
    from test_folder import fake_release
    dist, scenario, report = sys.argv[3:6]
    processes.become_subreaper()
    # A process that ignores SIGTERM is killed after a second, not five.
    processes.STOP_GRACE = 1.0

    def tell(**values):
        known = {}
        if os.path.exists(report):
            with open(report) as file:
                known = json.load(file)
        known.update(values)
        with open(report + ".new", "w") as file:
            json.dump(known, file)
        os.replace(report + ".new", report)

    def stage(state):
        fake_release(state.staging, "new")

    def fail(state):
        raise ReleaseError("a stand-in task failed")

    def bug(state):
        {}["no such key"]

    def tool(script):
        def task(state):
            # A tool that starts one process in its group and one that
            # leaves it (a server that goes on by itself), then waits.
            tools.run(["sh", "-c", script + '\\n' + 'sleep 1000 & echo $! >"$1.in-group"; '
                       'setsid sleep 1000 & echo $! >"$1.escaped"; touch "$1.ready"; wait', "-", report])
        return task

    def signal_at(wanted, signum):
        swap = folder.ReleaseFolder.swap
        def swap_and_signal(self, scratch, moment=None):
            def at(name):
                tell(moments=json.load(open(report)).get("moments", []) + [name])
                if name == wanted:
                    os.kill(os.getpid(), signum)
            return swap(self, scratch, at)
        folder.ReleaseFolder.swap = swap_and_signal

    def slow_cleanup(state):
        clean_up = driver.clean_up
        def slowly(state):
            tell(cleaning=True)
            while not os.path.exists(report + ".go-on"):
                time.sleep(0.02)
            clean_up(state)
        driver.clean_up = slowly

    RELEASE = [("the release folder", driver.check_folder), ("the folder beside the release folder",
                                                               driver.make_staging), ("the stand-in packages", stage)]
    IN_PLACE = [("the summary", lambda state: None), ("the release in place", driver.put_in_place)]
    kind, _, argument = scenario.partition(":")
    if kind == "fail":
        tasks = RELEASE + [("a failing task", fail)] + IN_PLACE
    elif kind == "bug":
        tasks = RELEASE + [("a task with a bug", bug)] + IN_PLACE
    elif kind == "tool":
        tasks = RELEASE + [("a long task", tool(""))] + IN_PLACE
    elif kind == "stubborn":
        slow_cleanup(None)
        tasks = RELEASE + [("a stubborn task", tool("trap '' TERM"))] + IN_PLACE
    elif kind == "swap":
        moment, signum = argument.split("/")
        signal_at(moment, getattr(signal, signum))
        tasks = RELEASE + IN_PLACE
    else:
        tasks = [("the release folder", driver.check_folder)]
    state = driver.State(tree=".", options=cli.Options(dist=dist), keys=keys.Keys())
    driver.settle_work_folders()
    state.work = driver.make_work_folder()
    tell(work=state.work)
    sys.exit(stops.run(state, tasks, driver.clean_up))
    """)


def started_here(pid, scratch):
    """Whether the process PID is one of this test's, which all run with
    TMPDIR its scratch folder."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as file:
            return ("TMPDIR=%s" % scratch).encode() in file.read().split(b"\0")
    except OSError:
        return False


def wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s did not come" % path)
        time.sleep(0.02)


class Stops(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dist = os.path.join(self.scratch.name, "dist")
        self.script = os.path.join(self.scratch.name, "release.py")
        with open(self.script, "w") as file:
            file.write(RELEASE)
        self.runs = 0

    def tearDown(self):
        # What a release that failed its test left running goes too.
        for entry in os.listdir(self.scratch.name):
            if entry.endswith((".in-group", ".escaped")):
                with open(os.path.join(self.scratch.name, entry)) as file:
                    pid = int(file.read())
                if processes.running(pid) and started_here(pid, self.scratch.name):
                    os.kill(pid, signal.SIGKILL)
        self.scratch.cleanup()

    def start(self, scenario):
        self.runs += 1
        self.report = os.path.join(self.scratch.name, "report-%d" % self.runs)
        environment = dict(os.environ, TMPDIR=self.scratch.name, PYTHONPATH=SCRIPTS)
        return subprocess.Popen([sys.executable, self.script, SCRIPTS, UNIT, self.dist, scenario, self.report],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)

    def finish(self, release):
        out, errors = release.communicate(timeout=60)
        with open(self.report) as file:
            self.told = json.load(file)
        return release.returncode, errors.splitlines()

    def previous(self):
        subprocess.run(["rm", "-rf", self.dist], check=True)
        os.mkdir(self.dist)
        fake_release(self.dist, "previous")
        return holds(self.dist)

    def beside(self):
        return sorted(entry for entry in os.listdir(self.scratch.name) if entry.startswith(".dist."))

    def assert_cleaned_up(self, errors):
        self.assertFalse([line for line in errors if "Traceback" in line], "\n".join(errors))
        self.assertEqual(self.beside(), [], "nothing of the release is left beside DIR")
        self.assertFalse(os.path.exists(self.told["work"]), "the work folder is gone")

    def assert_ended(self):
        for name in ("in-group", "escaped"):
            with open("%s.%s" % (self.report, name)) as file:
                pid = int(file.read())
            for _ in range(100):
                if not processes.running(pid):
                    break
                time.sleep(0.05)
            self.assertFalse(processes.running(pid), "the process its tool left %s is ended" % name)

    def test_each_stop_ends_what_the_release_started_and_says_one_line(self):
        # scenario | signal sent once the tool runs | exit code | last line
        cases = [("fail", None, 1, "release: a failing task: a stand-in task failed"),
                 ("bug", None, 1, "release: a task with a bug: KeyError: 'no such key'"),
                 ("tool", signal.SIGTERM, 143, "release: a long task: stopped by SIGTERM"),
                 ("tool", signal.SIGINT, 130, "release: a long task: stopped by SIGINT"),
                 ("tool", signal.SIGHUP, 129, "release: a long task: stopped by SIGHUP")]
        for scenario, signum, code, line in cases:
            with self.subTest(scenario=scenario, signal=signum):
                previous = self.previous()
                release = self.start(scenario)
                if signum:
                    wait_for(self.report + ".ready")
                    release.send_signal(signum)
                got, errors = self.finish(release)
                self.assertEqual((got, errors[-1:]), (code, [line]), "\n".join(errors))
                self.assert_cleaned_up(errors)
                if signum:
                    self.assert_ended()
                self.assertEqual(holds(self.dist), previous, "DIR holds the previous release, as it was")
                subprocess.run(["rm", "-rf", self.dist], check=True)

    def test_a_second_sigint_waits_for_the_cleanup(self):
        self.previous()
        release = self.start("stubborn")
        wait_for(self.report + ".ready")
        release.send_signal(signal.SIGINT)
        wait_for(self.report)
        for _ in range(500):
            with open(self.report) as file:
                if json.load(file).get("cleaning"):
                    break
            time.sleep(0.02)
        release.send_signal(signal.SIGINT)
        time.sleep(0.2)
        with open(self.report + ".go-on", "w"):
            pass
        # The tool ignores SIGTERM: the cleanup waits for it, then kills it.
        got, errors = self.finish(release)
        self.assertEqual(got, 130, "\n".join(errors))
        self.assertEqual(errors[-1], "release: a stubborn task: stopped by SIGINT")
        self.assertIn("release: SIGINT: cleaning up first; the release ends by itself", errors)
        self.assert_cleaned_up(errors)
        self.assert_ended()

    def test_a_signal_at_each_moment_of_the_swap_leaves_the_new_release_in_place(self):
        for existed, moments in ((True, ("before the exchange", "after the exchange", "before the removal",
                                         "after the removal")),
                                 (False, ("before the rename", "after the rename"))):
            for moment in moments:
                for signum in ("SIGTERM", "SIGINT", "SIGHUP"):
                    with self.subTest(moment=moment, signal=signum):
                        subprocess.run(["rm", "-rf", self.dist], check=True)
                        if existed:
                            self.previous()
                        got, errors = self.finish(self.start("swap:%s/%s" % (moment, signum)))
                        self.assertIn(moment, self.told["moments"])
                        self.assertEqual(got, 0, "\n".join(errors))
                        self.assertIn("release: %s came once the release was in place, which it keeps" % signum,
                                      errors)
                        self.assertIn(b"new", holds(self.dist)["vorlix_1.0.0_amd64.deb"])
                        self.assert_cleaned_up(errors)

    def test_a_run_after_a_sigkill_says_what_it_found_and_keeps_the_previous_release(self):
        # moment of the SIGKILL | what DIR holds | what the next run says of what is beside it
        cases = [("before the exchange", "previous", "release: removed .*, the unfinished release of a run"),
                 ("after the exchange", "new", "release: kept .*/release: the release that .* replaced")]
        for moment, held, said in cases:
            with self.subTest(moment):
                subprocess.run(["rm", "-rf", self.dist] + [os.path.join(self.scratch.name, entry)
                                                           for entry in self.beside()], check=True)
                releases = {"previous": self.previous()}
                got, _ = self.finish(self.start("swap:%s/SIGKILL" % moment))
                self.assertEqual(got, -signal.SIGKILL)
                killed_work = self.told["work"]
                self.assertTrue(os.path.isdir(killed_work))
                self.assertIn(b"%s" % held.encode(), holds(self.dist)["vorlix_1.0.0_amd64.deb"])
                got, errors = self.finish(self.start("check"))
                self.assertEqual(got, 0, "\n".join(errors))
                self.assertRegex("\n".join(errors), said)
                self.assertIn("release: removed %s, the work folder of a run that was stopped" % killed_work,
                              errors)
                self.assertFalse(os.path.exists(killed_work))
                if held == "new":
                    kept = [entry for entry in self.beside()]
                    self.assertEqual(len(kept), 1)
                    self.assertEqual(holds(os.path.join(self.scratch.name, kept[0], "release")),
                                     releases["previous"], "the previous release is kept whole")
                else:
                    self.assertEqual(self.beside(), [])
                    self.assertEqual(holds(self.dist), releases["previous"])



class ToolsHome(unittest.TestCase):
    """The tools get a home in the work folder; a signed release keeps the
    releaser's keyring, wherever GnuPG would have found it."""

    def test_the_home_is_the_work_folders_and_the_keyring_the_releasers(self):
        from vorlix_release import driver
        with tempfile.TemporaryDirectory() as work:
            for given, signs, keyring in (({"HOME": "/home/r"}, False, None),
                                          ({"HOME": "/home/r", "GNUPGHOME": "/keys"}, False, None),
                                          ({"HOME": "/home/r"}, True, "/home/r/.gnupg"),
                                          ({"HOME": "/home/r", "GNUPGHOME": "/keys"}, True, "/keys")):
                with self.subTest(given=given, signs=signs):
                    environment = dict(given, XDG_CONFIG_HOME="/home/r/.config", XDG_CACHE_HOME="/home/r/.cache")
                    with mock.patch.dict(os.environ, {"HOME": given["HOME"]}):
                        home = driver.give_tools_a_home(work, signs, environment)
                    self.assertEqual(environment["HOME"], os.path.join(work, "home"))
                    self.assertEqual(os.stat(home).st_mode & 0o777, 0o700)
                    self.assertEqual(environment.get("GNUPGHOME"), keyring)
                    self.assertFalse({"XDG_CONFIG_HOME", "XDG_CACHE_HOME"} & set(environment))
                    os.rmdir(home)

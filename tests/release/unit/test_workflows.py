"""What --no-build takes: a .zip says its version itself, whatever its name,
and its times are UTC, whatever the releaser's zone."""

import contextlib
import io
import os
import tempfile
import time
import unittest
import zipfile
from unittest import mock

from vorlix_release import workflows

EPOCH = 1797479557


def make_zip(path, top, epoch=EPOCH):
    stamp = time.gmtime(epoch)
    with zipfile.ZipFile(path, "w") as archive:
        for name in ("Vorlix.exe", "THIRD-PARTY-NOTICES.txt"):
            archive.writestr(zipfile.ZipInfo("%s/%s" % (top, name), stamp[:5] + (stamp.tm_sec // 2 * 2,)), name)


@contextlib.contextmanager
def local_zone(name):
    """The process's local time zone is NAME for a while."""
    try:
        with mock.patch.dict(os.environ, TZ=name):
            time.tzset()
            yield
    finally:
        time.tzset()


class Zip(unittest.TestCase):
    def test_its_top_folder_and_its_times_not_its_name(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "vorlix-1.0.0-win64.zip")
            make_zip(path, "vorlix-1.0.0-win64")
            self.assertIsNone(workflows.zip_problem(path, "1.0.0", EPOCH))
            self.assertIn("time stamps", workflows.zip_problem(path, "1.0.0", EPOCH + 3600))
            make_zip(path, "vorlix-0.9.0-win64")
            self.assertEqual(workflows.zip_problem(path, "1.0.0", EPOCH), "version (it holds vorlix-0.9.0-win64)")
            self.assertEqual(workflows.zip_members(path, "THIRD-PARTY-NOTICES.txt"), b"THIRD-PARTY-NOTICES.txt")

    def test_its_times_are_read_in_utc_whatever_the_releasers_zone(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "vorlix-1.0.0-win64.zip")
            for zone in ("Pacific/Kiritimati", "America/Los_Angeles", "UTC"):
                with self.subTest(zone), local_zone(zone):
                    make_zip(path, "vorlix-1.0.0-win64")
                    self.assertIsNone(workflows.zip_problem(path, "1.0.0", EPOCH))
                    # The local time of a zone 14 hours ahead is not this build's.
                    make_zip(path, "vorlix-1.0.0-win64", EPOCH + 14 * 3600)
                    self.assertIn("time stamps", workflows.zip_problem(path, "1.0.0", EPOCH))


class SideBySide(unittest.TestCase):
    """The workflows run side by side, each to a log of its own, printed
    whole in the targets' order; the first that fails ends the others."""

    # A stand-in for cmake: each target's workflow does what its table row
    # says, through a shell line run with $1 as the target's name.
    WORKFLOW = {
        # says a line, then waits until the second has started: both run at once.
        "first": 'echo "first says"; for i in $(seq 100); do [ -e second.started ] && exit 0; sleep 0.1; done; exit 9',
        "second": 'touch second.started; echo "second says"',
        "third": 'echo "third says"; echo "third warns" >&2',
        "fails": 'sleep 0.5; echo "fails says"; exit 4',
        "hangs": 'echo $$ >hangs.pid; sleep 0.3; (sleep 1000 & echo $! >hangs.child.pid; wait)',
    }

    def run_workflows(self, targets, at_once):
        scratch = self.enterContext(tempfile.TemporaryDirectory())
        bin_folder, logs, tree = (os.path.join(scratch, name) for name in ("bin", "logs", "tree"))
        for folder in (bin_folder, logs, tree):
            os.mkdir(folder)
        cases = "".join("  %s) %s ;;\n" % (name, line) for name, line in self.WORKFLOW.items())
        with open(os.path.join(bin_folder, "cmake"), "w") as file:
            file.write('#!/bin/sh\ncase $3 in\n%sesac\n' % cases)
        os.chmod(os.path.join(bin_folder, "cmake"), 0o755)
        out, errors = io.BytesIO(), io.BytesIO()
        stdout = mock.Mock(buffer=out, write=lambda text: out.write(text.encode()), flush=lambda: None)
        stderr = mock.Mock(buffer=errors, write=lambda text: errors.write(text.encode()), flush=lambda: None)
        with mock.patch.dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"]), \
                mock.patch("sys.stdout", stdout), mock.patch("sys.stderr", stderr):
            try:
                workflows.run_all(tree, targets, logs, at_once)
                error = None
            except workflows.ReleaseError as raised:
                error = str(raised)
        self.errors = errors.getvalue().decode()
        return out.getvalue().decode(), error, tree

    def test_two_run_at_once_and_print_in_order(self):
        said, error, _ = self.run_workflows(["first", "second", "third"], 2)
        self.assertIsNone(error)
        self.assertEqual(said, "== first\nfirst says\n== second\nsecond says\n== third\nthird says\n")
        # Each stream of a workflow goes to the release's same stream.
        self.assertEqual(self.errors, "third warns\n")

    def test_one_at_a_time_waits_for_each(self):
        said, error, _ = self.run_workflows(["second", "third"], 1)
        self.assertIsNone(error)
        self.assertEqual(said, "== second\nsecond says\n== third\nthird says\n")

    def test_the_first_that_fails_ends_the_others_and_is_named(self):
        said, error, tree = self.run_workflows(["third", "hangs", "fails"], 2)
        self.assertEqual(error, "the fails workflow failed")
        self.assertEqual(said, "== third\nthird says\n== hangs (ended, as the fails workflow failed)\n"
                               "== fails\nfails says\n")
        for name in ("hangs.pid", "hangs.child.pid"):
            with open(os.path.join(tree, name)) as file:
                pid = int(file.read())
            self.assertTrue(ended(pid), "%s %d still runs" % (name, pid))


def ended(pid, within=5.0):
    """Whether process PID has ended (gone, or a zombie that its parent has
    yet to wait for) within a few seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as file:
                if file.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False

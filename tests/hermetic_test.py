#!/usr/bin/env python3
"""tests/hermetic.py gives a check state of its own, and fails it for what it
leaves on the machine."""

import os
import subprocess
import sys
import tempfile
import unittest

HERMETIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hermetic.py")
sys.path.insert(0, os.path.dirname(HERMETIC))
from hermetic import alive as running  # noqa: E402


class Case(unittest.TestCase):
    """Each case watches a folder of its own for files, so that what other
    programs of the machine write meanwhile plays no part."""

    def setUp(self):
        self.watched = tempfile.TemporaryDirectory()
        self.addCleanup(self.watched.cleanup)

    def hermetic(self, script):
        """Runs a shell script through the wrapper: its exit code and what both say."""
        result = subprocess.run([sys.executable, HERMETIC, "--name", "the check", "--watch", self.watched.name,
                                 "--", "sh", "-c", script], capture_output=True, text=True, timeout=120)
        return result.returncode, result.stdout, result.stderr


class OwnState(Case):
    def test_the_check_has_folders_of_its_own_which_go_with_it(self):
        code, out, err = self.hermetic('for name in HOME TMPDIR XDG_RUNTIME_DIR GNUPGHOME; do '
                                  'eval "echo \\$$name"; done; touch "$TMPDIR/scratch" "$HOME/.config"')
        self.assertEqual((code, err), (0, ""))
        folders = out.split()
        self.assertEqual(len(folders), 4)
        own = os.path.dirname(folders[0])
        self.assertTrue(os.path.basename(own).startswith("vorlix-check."), own)
        self.assertEqual([os.path.dirname(folder) for folder in folders], [own] * 4)
        self.assertFalse(os.path.exists(own))

    def test_its_exit_code_is_the_checks(self):
        for code in (0, 1, 3, 77):
            with self.subTest(code=code):
                self.assertEqual(self.hermetic("exit %d" % code)[0], code)

    @unittest.skipUnless(os.getuid() == 0, "a mount namespace of its own needs root")
    def test_as_root_it_sees_no_runtime_folder_of_the_machine_and_keeps_its_mounts(self):
        code, out, err = self.hermetic('hidden=/run/user; [ -d /run/user ] || hidden=/run; ls -A "$hidden"; ls -A /dev/shm; '
                                  'mkdir "$TMPDIR/mounted" && mount -t tmpfs tmpfs "$TMPDIR/mounted"')
        self.assertEqual((code, out, err), (0, "", ""))


class Leftovers(Case):
    def test_a_process_left_running_fails_the_check_and_is_stopped(self):
        # One that keeps the check's environment, and one that drops it and
        # leaves its session: both were started by the check.
        for how in ("sleep 300", "setsid env -i sleep 300"):
            with self.subTest(how=how):
                code, out, err = self.hermetic('%s </dev/null >/dev/null 2>&1 & echo $!' % how)
                self.assertEqual(code, 1)
                self.assertIn("left behind:", err)
                self.assertIn("sleep 300", err)
                self.assertFalse(running(int(out)))

    def test_an_orphan_that_ends_while_the_check_runs_is_reaped_at_once(self):
        # A zombie would still hold the namespaces that a check waits to see go.
        code, _, err = self.hermetic('(sleep 0.2 & echo $! >"$TMPDIR/pid"); sleep 1; '
                                     '! grep -q " Z " "/proc/$(cat "$TMPDIR/pid")/stat" 2>/dev/null')
        self.assertEqual((code, err), (0, ""))

    def test_a_file_left_outside_its_folders_fails_the_check_and_is_named(self):
        for code_of_the_check in (0, 77):
            with self.subTest(code=code_of_the_check):
                path = os.path.join(os.path.realpath(self.watched.name), "left-%d" % code_of_the_check)
                code, _, err = self.hermetic('touch %s; exit %d' % (path, code_of_the_check))
                self.assertEqual(code, 1)
                self.assertIn("a new file %s" % path, err)


if __name__ == "__main__":
    unittest.main()

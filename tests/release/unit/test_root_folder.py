"""A DIR that cannot change places with the new release is refused before
anything is built, and a previous release that cannot be removed is kept:
the cases that need root (a mount namespace, chattr). Run alone, the
module exits 77 where it is not root."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from vorlix_release import folder
from vorlix_release.errors import ReleaseError
from test_folder import fake_release, holds

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
ROOT = os.getuid() == 0 and shutil.which("unshare") and shutil.which("chattr")


def chattr(flag, *paths):
    return subprocess.run(["chattr", flag] + list(paths), capture_output=True).returncode == 0


@unittest.skipUnless(ROOT, "missing tool: root, unshare or chattr")
class Unswappable(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.scratch.name, "dist")
        self.work = os.path.join(self.scratch.name, "work")
        os.mkdir(self.work)
        os.mkdir(self.path)
        fake_release(self.path, "previous")

    def needs_chattr(self):
        if not chattr("+i", self.work) or not chattr("-i", self.work):
            self.skipTest("missing tool: chattr +i on the file system of %s" % self.scratch.name)

    def tearDown(self):
        subprocess.run(["chattr", "-R", "-i", self.scratch.name], capture_output=True)
        self.scratch.cleanup()

    def test_a_mount_point_is_refused_before_anything_is_made(self):
        # A bind mount of DIR on itself, in a mount namespace that goes with
        # the process.
        script = textwrap.dedent("""\
            import os, subprocess, sys
            sys.path.insert(0, sys.argv[1])
            from vorlix_release import folder
            from vorlix_release.errors import ReleaseError
            subprocess.run(["mount", "--bind", sys.argv[2], sys.argv[2]], check=True)
            try:
                folder.ReleaseFolder(sys.argv[2]).check_swappable()
                print("accepted")
            except ReleaseError as error:
                print(error)
            """)
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", script,
                                 SCRIPTS, self.path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("is a mount point", result.stdout)
        self.assertEqual(sorted(os.listdir(self.scratch.name)), ["dist", "work"])

    def test_an_immutable_folder_or_parent_is_refused_before_anything_is_made(self):
        self.needs_chattr()
        for immutable in (self.path, self.scratch.name):
            with self.subTest(immutable=os.path.basename(immutable)):
                self.assertTrue(chattr("+i", immutable))
                try:
                    with self.assertRaisesRegex(ReleaseError, "immutable or append-only"):
                        folder.ReleaseFolder(self.path).check_swappable()
                finally:
                    chattr("-i", immutable)
                self.assertEqual(sorted(os.listdir(self.scratch.name)), ["dist", "work"])

    def test_a_previous_release_that_cannot_be_removed_is_kept_and_named_and_the_new_one_stays(self):
        self.needs_chattr()
        release = folder.ReleaseFolder(self.path)
        release.check_swappable()
        fake_release(release.make_staging(), "new")
        new = holds(release.staging)
        self.assertTrue(chattr("+i", os.path.join(self.path, "vorlix_1.0.0_amd64.deb")))
        said = release.swap(self.work)
        self.assertEqual(holds(self.path), new)
        self.assertEqual(len(said), 1)
        self.assertRegex(said[0], r"^kept what is left of the previous release in .*/\.dist\.old\.[^/]*/release: ")
        kept = said[0].split(" in ", 1)[1].split(": ")[0]
        self.assertIn("vorlix_1.0.0_amd64.deb", holds(kept))

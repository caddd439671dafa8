"""The tree a release is made from: its version and its time."""

import os
import subprocess
import tempfile
import unittest

from vorlix_release import tree
from vorlix_release.errors import ReleaseError


class Tree(unittest.TestCase):
    def test_the_version_is_the_projects(self):
        self.assertEqual(tree.version("cmake_minimum_required(VERSION 3.25)\nproject(Vorlix VERSION 1.2.3 LANGUAGES CXX)\n"),
                         "1.2.3")
        with self.assertRaisesRegex(ReleaseError, "no version"):
            tree.version("project(Other VERSION 1.0)\n")

    def test_the_release_carries_its_commits_time(self):
        self.assertEqual(tree.source_date_epoch(1765900000, None), 1765900000)
        self.assertEqual(tree.source_date_epoch(1765900000, "1765900000"), 1765900000)
        for inherited in ("1765899999", "", "soon"):
            with self.subTest(inherited), \
                    self.assertRaisesRegex(ReleaseError, "SOURCE_DATE_EPOCH is .* but the commit's time is 1765900000"):
                tree.source_date_epoch(1765900000, inherited)

    def test_a_commit_its_time_and_changes(self):
        with tempfile.TemporaryDirectory() as scratch:
            with self.assertRaisesRegex(ReleaseError, "not a git checkout with a commit"):
                tree.require_commit(scratch)
            environment = dict(os.environ, GIT_AUTHOR_DATE="@1765900000 +0000", GIT_COMMITTER_DATE="@1765900000 +0000",
                               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t",
                               GIT_COMMITTER_EMAIL="t@example.org")
            for command in (["init", "-q"], ["commit", "-q", "--allow-empty", "-m", "first"]):
                subprocess.run(["git", "-C", scratch] + command, check=True, env=environment)
            tree.require_commit(scratch)
            self.assertEqual(tree.commit_time(scratch), 1765900000)
            self.assertEqual(tree.changes(scratch), "")
            with open(os.path.join(scratch, "notes.txt"), "w") as file:
                file.write("new\n")
            self.assertIn("notes.txt", tree.changes(scratch))


if __name__ == "__main__":
    unittest.main()

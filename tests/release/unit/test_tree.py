"""The tree a release is made from: its version, its time, whether it is its
commit, and its tarball, whatever the releaser's git settings."""

import os
import subprocess
import tempfile
import unittest
from unittest import mock

from vorlix_release import tree
from vorlix_release.errors import ReleaseError

IDENTITY = dict(GIT_AUTHOR_DATE="@1765900000 +0000", GIT_COMMITTER_DATE="@1765900000 +0000", GIT_AUTHOR_NAME="t",
                GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org")


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as file:
        file.write(data)


def git(where, *arguments):
    environment = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
    environment.update(IDENTITY, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
    subprocess.run(["git", "-C", where] + list(arguments), check=True, env=environment, capture_output=True)


def repository(where, files):
    os.makedirs(where, exist_ok=True)
    git(where, "init", "-q")
    for name, data in files.items():
        write(os.path.join(where, name), data, "wb" if isinstance(data, bytes) else "w")
        os.chmod(os.path.join(where, name), 0o755 if name.endswith(".sh") else 0o644)
    git(where, "add", "-A")
    git(where, "commit", "-q", "-m", "first")


# A small tree as the project's: text files, one checked out with CRLF by
# its own .gitattributes, a build folder that its .gitignore ignores.
FILES = {".gitattributes": "*.cmd text eol=crlf\n", ".gitignore": "/build/\n", "LICENSE": "MIT\n",
         "src/main.cpp": "int main() {}\n", "examples/run.cmd": "echo one\r\necho two\r\n",
         "tools/run.sh": "#!/bin/sh\n"}


class Tree(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.tree = os.path.join(self.scratch.name, "tree")
        self.home = os.path.join(self.scratch.name, "home")
        os.makedirs(self.home)
        self.works = 0

    def tearDown(self):
        self.scratch.cleanup()

    def work(self):
        self.works += 1
        return os.path.join(self.scratch.name, "work-%d" % self.works)

    def releaser(self, **variables):
        """The releaser's environment: a home of the test's own, and VARIABLES."""
        values = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
        values.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"), **variables)
        return mock.patch.dict(os.environ, values, clear=True)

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
        os.makedirs(self.tree)
        with self.releaser():
            with self.assertRaisesRegex(ReleaseError, "not a git checkout with a commit"):
                tree.require_commit(self.tree)
            repository(self.tree, {"README": "read me\n"})
            tree.require_commit(self.tree)
            self.assertEqual(tree.commit_time(self.tree), 1765900000)
            self.assertEqual(tree.changes(self.tree, self.work()), [])
            write(os.path.join(self.tree, "notes.txt"), "new\n")
            self.assertIn("?? notes.txt", tree.changes(self.tree, self.work()))

    def test_the_trees_own_rules_and_nothing_else_judge_whether_it_is_its_commit(self):
        # name | what the releaser does | what the release must say of the tree
        def ignored_by_the_releasers_excludes():
            write(os.path.join(self.home, ".gitconfig"), "[core]\n\texcludesFile = %s/ignore\n" % self.home)
            write(os.path.join(self.home, "ignore"), "notes.txt\n")
            write(os.path.join(self.home, ".config", "git", "ignore"), "notes.txt\n")
            write(os.path.join(self.tree, ".git", "info", "exclude"), "notes.txt\n")
            write(os.path.join(self.tree, "notes.txt"), "new\n")

        def a_mode_that_the_repository_ignores():
            git(self.tree, "config", "core.fileMode", "false")
            os.chmod(os.path.join(self.tree, "tools", "run.sh"), 0o644)

        def a_file_gone():
            os.remove(os.path.join(self.tree, "src", "main.cpp"))

        def a_file_added_to_the_index():
            write(os.path.join(self.tree, "src", "extra.cpp"), "\n")
            git(self.tree, "add", "src/extra.cpp")

        def the_build_folder():
            write(os.path.join(self.tree, "build", "default", "Vorlix"), "built")

        def another_repository_in_git_dir():
            other = os.path.join(self.scratch.name, "other")
            os.makedirs(other)
            repository(other, {"README": "another\n"})
            write(os.path.join(self.tree, "notes.txt"), "new\n")
            return dict(GIT_DIR=os.path.join(other, ".git"), GIT_WORK_TREE=other)

        cases = [(ignored_by_the_releasers_excludes, ["?? notes.txt"]),
                 (a_mode_that_the_repository_ignores, ["M tools/run.sh"]), (a_file_gone, ["D src/main.cpp"]),
                 (a_file_added_to_the_index, ["?? src/extra.cpp"]), (the_build_folder, []),
                 (another_repository_in_git_dir, ["?? notes.txt"])]
        for make, wanted in cases:
            with self.subTest(make.__name__):
                subprocess.run(["rm", "-rf", self.tree, self.home], check=True)
                os.makedirs(self.home)
                repository(self.tree, FILES)
                with self.releaser(**(make() or {})):
                    self.assertEqual(tree.changes(self.tree, self.work()), wanted)

    def test_changes_that_git_is_told_not_to_look_at_are_refused(self):
        for flag in ("--skip-worktree", "--assume-unchanged"):
            with self.subTest(flag):
                subprocess.run(["rm", "-rf", self.tree], check=True)
                repository(self.tree, FILES)
                git(self.tree, "update-index", flag, "LICENSE")
                with self.releaser(), self.assertRaisesRegex(ReleaseError, "skip or assume unchanged LICENSE"):
                    tree.changes(self.tree, self.work())

    def test_the_tarball_is_the_same_whatever_the_releasers_git_settings(self):
        repository(self.tree, FILES)
        other = os.path.join(self.scratch.name, "other")
        os.makedirs(other)
        repository(other, {"README": "another\n"})

        def tarball(**variables):
            path = os.path.join(self.scratch.name, "vorlix-1.0.0.tar.gz")
            with self.releaser(**variables):
                tree.write_tarball(self.tree, "1.0.0", 1765900000, path, self.work())
            with open(path, "rb") as file:
                return file.read()

        plain = tarball()
        listing = subprocess.run(["tar", "-tvzf", "-"], input=plain, capture_output=True, check=True).stdout.decode()
        self.assertIn("vorlix-1.0.0/SOURCE_DATE_EPOCH", listing)
        self.assertIn("vorlix-1.0.0/src/main.cpp", listing)
        self.assertRegex(listing, r"-rwxrwxr-x .* vorlix-1.0.0/tools/run.sh")
        settings = [
            ("[tar] umask = 0 in the global configuration",
             lambda: write(os.path.join(self.home, ".gitconfig"), "[tar]\n\tumask = 0\n")),
            ("[tar] umask = 0 in the repository's configuration", lambda: git(self.tree, "config", "tar.umask", "0")),
            ("export-ignore in .git/info/attributes",
             lambda: write(os.path.join(self.tree, ".git", "info", "attributes"),
                           "src export-ignore\nLICENSE export-ignore\n")),
            ("export-ignore in the releaser's attributes",
             lambda: write(os.path.join(self.home, ".config", "git", "attributes"), "src export-ignore\n")),
            ("another repository in GIT_DIR and GIT_WORK_TREE",
             lambda: dict(GIT_DIR=os.path.join(other, ".git"), GIT_WORK_TREE=other)),
            ("autocrlf in the global configuration",
             lambda: write(os.path.join(self.home, ".gitconfig"), "[core]\n\tautocrlf = true\n")),
        ]
        for name, make in settings:
            with self.subTest(name):
                variables = make() or {}
                self.assertEqual(tarball(**variables), plain)
                for path in (os.path.join(self.home, ".gitconfig"),
                             os.path.join(self.tree, ".git", "info", "attributes"),
                             os.path.join(self.home, ".config", "git", "attributes")):
                    if os.path.exists(path):
                        os.remove(path)
                if name.endswith("repository's configuration"):
                    git(self.tree, "config", "--unset-all", "tar.umask")

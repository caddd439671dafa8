"""What a release holds is written once: a folder of every file that a
release of the targets holds passes for a previous release, and one file
more, of a name that no kind of file has, makes it a stranger's."""

import functools
import os
import shutil
import tempfile
import unittest

from vorlix_release import bom, contents, facts, folder, summary, targets
from test_folder import Keys

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
DEFAULT = "vorlix_1.0.0_amd64.deb\nvorlix-1.0.0-1.x86_64.rpm\nneeds: dpkg-deb\nimage: linux/amd64\n"
WINDOWS = "vorlix-1.0.0-win64.zip\nvorlix-1.0.0-win64.msi\nneeds: wixl\n"
# What releases carried in source/ while the native program linked glibc.
EARLIER_SOURCE = ["glibc_2.36-9+deb12u14.dsc", "glibc_2.36.orig.tar.xz", "glibc_2.36-9+deb12u14.debian.tar.xz"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(data)


@functools.lru_cache(maxsize=None)
def tree_targets():
    """The tree's own targets, as packaging/package_files.cmake lists them."""
    return facts.version(TREE), list(facts.listings(TREE))


class Contents(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.scratch.name, "dist")
        self.work = os.path.join(self.scratch.name, "work")
        os.mkdir(self.work)
        self.keys = None

    def tearDown(self):
        if self.keys:
            self.keys.stop()
        self.scratch.cleanup()

    def made(self, release):
        """A folder that holds what RELEASE holds, as a release makes it."""
        shutil.rmtree(self.folder, ignore_errors=True)
        documents = {name + contents.DOCUMENT for name in contents.documented(release)}
        signatures = {contents.CHECKSUMS, contents.CHECKSUM_SIGNATURE, contents.PUBLIC_KEY}
        for name in contents.expected_files(release):
            if name not in documents | signatures:
                write(os.path.join(self.folder, name), name)
        for name in contents.documented(release):
            bom.write(os.path.join(self.folder, name), release.version, 0)
        if release.signed:
            self.keys.sign_release(self.folder, self.key)
        else:
            summary.checksums(self.folder)
        return sorted(folder.files_below(self.folder)[0])

    def releases(self):
        listed = [targets.parse_listing("default", DEFAULT), targets.parse_listing("windows", WINDOWS)]
        yield "two targets", contents.Release("1.0.0", listed, False)
        if shutil.which("gpg") and shutil.which("gpgv") and shutil.which("gpgconf"):
            if not self.keys:
                self.keys = Keys(self.scratch.name)
                self.key = self.keys.make("release")
            yield "two targets, signed", contents.Release("1.0.0", listed, True)
        if not shutil.which("cmake"):
            self.skipTest("missing tool: cmake, which lists the tree's targets")
        version, listings = tree_targets()
        yield "the tree's targets", contents.Release(version, listings, False)

    def test_every_file_the_targets_list_is_a_release_and_one_more_is_not(self):
        for name, release in self.releases():
            with self.subTest(name):
                self.assertEqual(self.made(release), contents.expected_files(release))
                self.assertIsNone(folder.why_not_a_release(self.folder, self.work))
                for stranger in ("notes.txt", "vorlix_%s_amd64.changes" % release.version, "source/notes.txt",
                                 "apt/dists/stable/main/binary-amd64/Sources", "rpm/repodata/comps.xml"):
                    self.made(release)
                    write(os.path.join(self.folder, stranger), "not a release's")
                    if release.signed:
                        self.keys.sign_release(self.folder, self.key)
                    else:
                        summary.checksums(self.folder)
                    self.assertEqual(folder.why_not_a_release(self.folder, self.work),
                                     "%s is not a name that a Vorlix release gives a file" % stranger)

    def test_an_earlier_release_that_carries_glibcs_source_is_still_a_release(self):
        for name, release in self.releases():
            with self.subTest(name):
                self.assertFalse([file for file in contents.expected_files(release) if file.startswith("source/")])
                self.made(release)
                for file in EARLIER_SOURCE:
                    write(os.path.join(self.folder, "source", file), file)
                if release.signed:
                    self.keys.sign_release(self.folder, self.key)
                else:
                    summary.checksums(self.folder)
                self.assertIsNone(folder.why_not_a_release(self.folder, self.work))

    def test_each_file_is_of_one_kind_that_names_it(self):
        for name, release in self.releases():
            with self.subTest(name):
                for file in contents.expected_files(release):
                    kinds = [kind for matcher, kind in contents.MATCHERS if matcher.match(file)]
                    self.assertEqual(len(kinds), 1, "%s is of %s" % (file, [kind.what for kind in kinds]))
                    self.assertIn(file, kinds[0].names(release))

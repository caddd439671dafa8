"""Which folders a release may take the place of, and the swap."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

from vorlix_release import bom, folder, summary
from vorlix_release.errors import ReleaseError


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(data)


def fake_release(where):
    """A small folder made as a release makes one: files of release names,
    a bill of materials made for each, and SHA256SUMS."""
    write(os.path.join(where, "vorlix-1.0.0.tar.gz"), "source")
    write(os.path.join(where, "vorlix_1.0.0_amd64.deb"), "package")
    write(os.path.join(where, "apt/dists/stable/Release"), "Origin: Vorlix\n")
    for name in ("vorlix-1.0.0.tar.gz", "vorlix_1.0.0_amd64.deb"):
        bom.write(os.path.join(where, name), "1.0.0", 0)
    summary.checksums(where)


class WhichFolders(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.scratch.name, "dist")
        os.mkdir(self.folder)

    def tearDown(self):
        self.scratch.cleanup()

    def reason(self):
        return folder.why_not_a_release(self.folder)

    def test_an_empty_folder_and_a_previous_release_may_be_replaced(self):
        self.assertIsNone(self.reason())
        fake_release(self.folder)
        self.assertIsNone(self.reason())

    def test_folders_that_are_not_a_release_are_refused(self):
        # name | what is done to a previous release (or to an empty folder)
        def downloads():
            write(os.path.join(self.folder, "debian-12.iso"), "iso")
            write(os.path.join(self.folder, "README.txt"), "readme")
            summary.checksums(self.folder)

        def release_named_files_without_documents():
            write(os.path.join(self.folder, "vorlix-1.0.0.tar.gz"), "not ours")
            write(os.path.join(self.folder, "vorlix_1.0.0_amd64.deb"), "not ours")
            for name in ("vorlix-1.0.0.tar.gz", "vorlix_1.0.0_amd64.deb"):
                write(os.path.join(self.folder, name + ".cdx.json"), json.dumps({"serialNumber": "x"}))
            summary.checksums(self.folder)

        def a_changed_file():
            fake_release(self.folder)
            write(os.path.join(self.folder, "vorlix_1.0.0_amd64.deb"), "changed")

        def a_stranger():
            fake_release(self.folder)
            write(os.path.join(self.folder, "mine.txt"), "mine")

        def a_stranger_listed():
            fake_release(self.folder)
            write(os.path.join(self.folder, "mine.txt"), "mine")
            summary.checksums(self.folder)

        def no_checksums():
            fake_release(self.folder)
            os.remove(os.path.join(self.folder, "SHA256SUMS"))

        def a_link():
            fake_release(self.folder)
            os.symlink("/etc/passwd", os.path.join(self.folder, "vorlix-release-key.asc"))

        def a_tarball_and_its_sums_alone():
            write(os.path.join(self.folder, "vorlix-1.0.tar.gz"), "not ours")
            summary.checksums(self.folder)

        def an_empty_folder_inside():
            fake_release(self.folder)
            os.mkdir(os.path.join(self.folder, "apt", "mine"))

        def a_folder_it_cannot_read():
            fake_release(self.folder)
            os.mkdir(os.path.join(self.folder, "apt", "mine"))
            write(os.path.join(self.folder, "apt", "mine", "notes.txt"), "mine")
            os.chmod(os.path.join(self.folder, "apt", "mine"), 0)

        def no_source_release():
            write(os.path.join(self.folder, "vorlix_1.0.0_amd64.deb"), "package")
            bom.write(os.path.join(self.folder, "vorlix_1.0.0_amd64.deb"), "1.0.0", 0)
            summary.checksums(self.folder)

        cases = [(downloads, "not a name"), (release_named_files_without_documents, "not the bill of materials"),
                 (a_changed_file, "does not have the checksum"), (a_stranger, "does not name mine.txt"),
                 (a_stranger_listed, "not a name"), (no_checksums, "no SHA256SUMS"),
                 (a_link, "neither a file nor a folder"), (no_source_release, "no source release"),
                 (a_tarball_and_its_sums_alone, "source release has no bill of materials"),
                 (an_empty_folder_inside, "holds no file of the release")]
        if os.getuid() != 0:  # root reads every folder
            cases.append((a_folder_it_cannot_read, "cannot be read"))
        for make, reason in cases:
            with self.subTest(make.__name__):
                for where, subfolders, _ in os.walk(self.folder):
                    for name in subfolders:
                        os.chmod(os.path.join(where, name), 0o755)
                for entry in os.listdir(self.folder):
                    path = os.path.join(self.folder, entry)
                    (os.remove if os.path.islink(path) or os.path.isfile(path) else shutil.rmtree)(path)
                make()
                self.assertIn(reason, self.reason() or "accepted")

    def test_a_refused_folder_is_left_as_it_was(self):
        write(os.path.join(self.folder, "debian-12.iso"), "iso")
        summary.checksums(self.folder)
        before = sorted(os.listdir(self.folder))
        with self.assertRaisesRegex(ReleaseError, "holds files that are not a Vorlix release"):
            folder.ReleaseFolder(self.folder).check_replaceable()
        self.assertEqual(sorted(os.listdir(self.folder)), before)
        self.assertEqual(sorted(os.listdir(self.scratch.name)), ["dist"])


class Swap(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.scratch.name, "dist")

    def tearDown(self):
        self.scratch.cleanup()

    def staged(self, data):
        release = folder.ReleaseFolder(self.path + "/")
        write(os.path.join(release.make_staging(), "vorlix-1.0.0.tar.gz"), data)
        return release

    def test_a_new_release_takes_the_place_of_the_previous_one_and_nothing_is_left_beside(self):
        os.mkdir(self.path)
        fake_release(self.path)
        release = self.staged("new")
        release.check_whole(["vorlix-1.0.0.tar.gz"])
        release.swap()
        self.assertEqual(os.listdir(self.path), ["vorlix-1.0.0.tar.gz"])
        self.assertEqual(os.listdir(self.scratch.name), ["dist"])

    def test_a_folder_that_stopped_being_a_release_is_not_replaced(self):
        os.mkdir(self.path)
        fake_release(self.path)
        release = self.staged("new")
        write(os.path.join(self.path, "mine.txt"), "mine")
        with self.assertRaisesRegex(ReleaseError, "changed during the release"):
            release.swap()
        release.discard()
        self.assertIn("mine.txt", os.listdir(self.path))
        self.assertEqual(os.listdir(self.scratch.name), ["dist"])

    def test_a_release_that_is_not_whole_names_what_is_missing_and_extra(self):
        release = self.staged("new")
        with self.assertRaisesRegex(ReleaseError, "missing: SHA256SUMS; extra: vorlix-1.0.0.tar.gz"):
            release.check_whole(["SHA256SUMS"])
        release.discard()
        self.assertEqual(os.listdir(self.scratch.name), [])

    def test_folders_that_are_no_folder_of_their_own(self):
        for given, reason in [("/", "cannot be the root folder"), (self.scratch.name + "/..", "not ..")]:
            with self.subTest(given), self.assertRaisesRegex(ReleaseError, reason):
                folder.ReleaseFolder(given)


class Documents(unittest.TestCase):
    def test_a_bill_of_materials_names_its_file_by_name_and_digest(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "vorlix_1.0.0_amd64.deb")
            write(path, "package")
            record = {"components": [{"name": "glibc", "version": "2.36-9", "description": "the C library",
                                      "debian_source": "glibc", "licence": "LGPL-2.1-or-later",
                                      "packages": {"libc6-dev": {"version": "2.36-9"}}}]}
            bom.write(path, "1.0.0", 86400, [record, record])
            with open(path + ".cdx.json") as file:
                document = json.load(file)
        digest = hashlib.sha256(b"package").hexdigest()
        self.assertEqual(document["serialNumber"], folder.serial_number("vorlix_1.0.0_amd64.deb", digest))
        self.assertEqual(document["metadata"]["timestamp"], "1970-01-02T00:00:00Z")
        self.assertEqual([c["bom-ref"] for c in document["metadata"]["component"]["components"]], ["vorlix/glibc"])
        self.assertEqual(document["metadata"]["component"]["components"][0]["purl"],
                         "pkg:deb/debian/glibc@2.36-9?arch=source")


if __name__ == "__main__":
    unittest.main()

"""Which folders a release may take the place of, and the swap."""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

from vorlix_release import bom, folder, summary
from vorlix_release.errors import ReleaseError


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(data)


def fake_release(where, data="package"):
    """A small folder made as a release makes one: files of release names,
    a bill of materials made for each, and SHA256SUMS."""
    write(os.path.join(where, "vorlix-1.0.0.tar.gz"), "source")
    write(os.path.join(where, "vorlix_1.0.0_amd64.deb"), data)
    write(os.path.join(where, "apt/dists/stable/Release"), "Origin: Vorlix\n")
    for name in ("vorlix-1.0.0.tar.gz", "vorlix_1.0.0_amd64.deb"):
        bom.write(os.path.join(where, name), "1.0.0", 0)
    summary.checksums(where)


def holds(where):
    """What a folder holds: each file's name and bytes."""
    found = {}
    for name in folder.files_below(where)[0]:
        with open(os.path.join(where, name), "rb") as file:
            found[name] = file.read()
    return found


class Keys:
    """Throwaway OpenPGP keys in a GnuPG home of their own, for signatures
    of SHA256SUMS; the agent that gpg starts is stopped at the end."""

    def __init__(self, where):
        self.home = os.path.join(where, "gnupg")
        os.makedirs(self.home, mode=0o700)

    def gpg(self, *arguments):
        return subprocess.run(["gpg", "--homedir", self.home, "--batch", "--yes", "--pinentry-mode", "loopback",
                               "--passphrase", ""] + list(arguments), check=True, capture_output=True).stdout

    def make(self, name):
        self.gpg("--quick-gen-key", "%s <%s@example.org>" % (name, name), "ed25519", "sign", "0")
        listing = self.gpg("--with-colons", "--list-keys", "%s@example.org" % name).decode()
        return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))

    def sign_release(self, where, key, signer=None):
        """WHERE signed as a release signs it: KEY published in it, and
        SHA256SUMS.asc made by SIGNER (KEY itself by default)."""
        with open(os.path.join(where, "vorlix-release-key.asc"), "wb") as file:
            file.write(self.gpg("--armor", "--export", key))
        summary.checksums(where)
        self.gpg("--local-user", signer or key, "--armor", "--detach-sign", "--output",
                 os.path.join(where, "SHA256SUMS.asc"), os.path.join(where, "SHA256SUMS"))

    def stop(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"], capture_output=True)


class WhichFolders(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.scratch.name, "dist")
        self.work = os.path.join(self.scratch.name, "work")
        os.mkdir(self.folder)
        os.mkdir(self.work)

    def tearDown(self):
        self.scratch.cleanup()

    def reason(self):
        return folder.why_not_a_release(self.folder, self.work)

    def empty(self):
        for where, subfolders, _ in os.walk(self.folder):
            for name in subfolders:
                os.chmod(os.path.join(where, name), 0o755)
        for entry in os.listdir(self.folder):
            path = os.path.join(self.folder, entry)
            (os.remove if os.path.islink(path) or os.path.isfile(path) else shutil.rmtree)(path)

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

        def a_signature_of_someone_elses_beside_an_unsigned_release():
            fake_release(self.folder)
            write(os.path.join(self.folder, "SHA256SUMS.asc"), "my notes on these checksums\n")

        def a_signature_that_is_no_signature():
            fake_release(self.folder)
            write(os.path.join(self.folder, "vorlix-release-key.asc"), "no key\n")
            summary.checksums(self.folder)
            write(os.path.join(self.folder, "SHA256SUMS.asc"), "not a signature\n")

        cases = [(downloads, "not a name"), (release_named_files_without_documents, "not the bill of materials"),
                 (a_changed_file, "does not have the checksum"), (a_stranger, "does not name mine.txt"),
                 (a_stranger_listed, "not a name"), (no_checksums, "no SHA256SUMS"),
                 (a_link, "neither a file nor a folder"), (no_source_release, "no source release"),
                 (a_tarball_and_its_sums_alone, "source release has no bill of materials"),
                 (an_empty_folder_inside, "holds no file of the release"),
                 (a_signature_of_someone_elses_beside_an_unsigned_release,
                  "SHA256SUMS.asc comes with no vorlix-release-key.asc"),
                 (a_signature_that_is_no_signature, "vorlix-release-key.asc holds no public key")]
        if os.getuid() != 0:  # root reads every folder
            cases.append((a_folder_it_cannot_read, "cannot be read"))
        for make, reason in cases:
            with self.subTest(make.__name__):
                self.empty()
                make()
                self.assertIn(reason, self.reason() or "accepted")

    @unittest.skipUnless(shutil.which("gpg") and shutil.which("gpgv") and shutil.which("gpgconf"),
                         "missing tool: gpg, gpgv or gpgconf, which sign and verify SHA256SUMS")
    def test_a_signature_is_the_releases_only_when_its_key_verifies_it(self):
        keys = Keys(self.scratch.name)
        try:
            release_key, other_key = keys.make("release"), keys.make("other")
            cases = [("signed with the key it publishes", None, None),
                     ("signed with another key", other_key, "does not verify against its SHA256SUMS"),
                     ("with a SHA256SUMS changed after it was signed", "changed",
                      "does not verify against its SHA256SUMS")]
            for name, signer, reason in cases:
                with self.subTest(name):
                    self.empty()
                    fake_release(self.folder)
                    keys.sign_release(self.folder, release_key, signer if signer != "changed" else None)
                    if signer == "changed":
                        fake_release(self.folder, "another package")
                    if reason:
                        self.assertIn(reason, self.reason() or "accepted")
                    else:
                        self.assertIsNone(self.reason())
        finally:
            keys.stop()
        self.assertEqual(os.listdir(self.work), [], "the keyring it verified with is gone")

    def test_a_refused_folder_is_left_as_it_was(self):
        write(os.path.join(self.folder, "debian-12.iso"), "iso")
        summary.checksums(self.folder)
        before = sorted(os.listdir(self.folder))
        with self.assertRaisesRegex(ReleaseError, "holds files that are not a Vorlix release"):
            folder.ReleaseFolder(self.folder).check_replaceable(self.work)
        self.assertEqual(sorted(os.listdir(self.folder)), before)
        self.assertEqual(sorted(os.listdir(self.scratch.name)), ["dist", "work"])


def kill_at(wanted):
    """A MOMENT for swap() that kills the process at the moment named WANTED."""
    def moment(name):
        if name == wanted:
            os.kill(os.getpid(), signal.SIGKILL)
    return moment


class Swap(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.scratch.name, "dist")
        self.work = os.path.join(self.scratch.name, "work")
        os.mkdir(self.work)

    def tearDown(self):
        self.scratch.cleanup()

    def staged(self, data, path=None):
        release = folder.ReleaseFolder((path or self.path) + "/")
        release.check_swappable()
        fake_release(release.make_staging(), data)
        return release

    def beside(self):
        return sorted(set(os.listdir(self.scratch.name)) - {"work"})

    def test_a_new_release_takes_the_place_of_the_previous_one_and_nothing_is_left_beside(self):
        os.mkdir(self.path)
        fake_release(self.path, "previous")
        release = self.staged("new")
        new = holds(release.staging)
        release.check_whole(sorted(new))
        self.assertEqual(release.swap(self.work), [])
        self.assertEqual(holds(self.path), new)
        self.assertEqual(self.beside(), ["dist"])

    def test_a_new_folder_is_made_by_the_swap_itself(self):
        release = self.staged("new")
        new = holds(release.staging)
        self.assertFalse(os.path.lexists(self.path))
        self.assertEqual(release.swap(self.work), [])
        self.assertEqual(holds(self.path), new)
        self.assertEqual(self.beside(), ["dist"])

    def test_a_folder_that_stopped_being_a_release_is_not_replaced(self):
        os.mkdir(self.path)
        fake_release(self.path)
        release = self.staged("new")
        write(os.path.join(self.path, "mine.txt"), "mine")
        with self.assertRaisesRegex(ReleaseError, "changed during the release"):
            release.swap(self.work)
        release.discard()
        self.assertIn("mine.txt", os.listdir(self.path))
        self.assertEqual(self.beside(), ["dist"])

    def test_a_release_that_is_not_whole_names_what_is_missing_and_extra(self):
        release = folder.ReleaseFolder(self.path + "/")
        write(os.path.join(release.make_staging(), "vorlix-1.0.0.tar.gz"), "new")
        with self.assertRaisesRegex(ReleaseError, "missing: SHA256SUMS; extra: vorlix-1.0.0.tar.gz"):
            release.check_whole(["SHA256SUMS"])
        release.discard()
        self.assertEqual(self.beside(), [])

    def test_folders_that_are_no_folder_of_their_own(self):
        for given, reason in [("/", "cannot be the root folder"), (self.scratch.name + "/..", "not ..")]:
            with self.subTest(given), self.assertRaisesRegex(ReleaseError, reason):
                folder.ReleaseFolder(given)

    def test_parents_are_made_only_for_a_release_that_goes_on_and_go_with_it(self):
        path = os.path.join(self.scratch.name, "new", "parents", "dist")
        release = folder.ReleaseFolder(path)
        release.leftovers(self.work)
        release.check_replaceable(self.work)
        release.check_swappable()
        self.assertEqual(self.beside(), [], "checking made nothing")
        release.make_staging()
        self.assertEqual(self.beside(), ["new"])
        release.discard()
        self.assertEqual(self.beside(), [], "a release that stops takes the parents it made with it")
        os.mkdir(os.path.join(self.scratch.name, "new"))
        release = folder.ReleaseFolder(path)
        release.make_staging()
        release.discard()
        self.assertEqual(os.listdir(os.path.join(self.scratch.name, "new")), [], "it keeps one it did not make")

    def test_a_file_system_that_cannot_exchange_two_folders_is_found_before_anything_is_built(self):
        def no_exchange(old, new, flags):
            raise OSError(22, "Invalid argument")

        with mock.patch.object(folder, "renameat2", no_exchange), \
                self.assertRaisesRegex(ReleaseError, "cannot exchange two folders in one step"):
            folder.ReleaseFolder(self.path).make_staging()

    @unittest.skipIf(os.getuid() == 0, "root removes any file")
    def test_a_previous_release_that_cannot_be_removed_is_kept_and_named_and_the_new_one_stays(self):
        os.mkdir(self.path)
        fake_release(self.path, "previous")
        release = self.staged("new")
        new = holds(release.staging)
        os.chmod(os.path.join(self.path, "apt", "dists", "stable"), 0o555)
        try:
            said = release.swap(self.work)
        finally:
            for where, _, _ in os.walk(self.scratch.name):
                os.chmod(where, 0o755)
        self.assertEqual(holds(self.path), new)
        self.assertEqual(len(said), 1)
        self.assertRegex(said[0], r"^kept what is left of the previous release in .*/\.dist\.old\.[^/]*/release")
        self.assertIn("apt/dists/stable/Release", holds(said[0].split(" in ", 1)[1].split(":")[0]))

    def test_a_run_killed_at_each_moment_of_the_swap_leaves_a_whole_release_and_the_next_run_settles_it(self):
        # moment | DIR was there before | what DIR holds after the kill | what the next run says of what is beside
        cases = [("before the exchange", True, "previous", "removed .*, the unfinished release"),
                 ("after the exchange", True, "new", "kept .*/release: the release that .* replaced"),
                 ("before the removal", True, "new", "kept .*/release: the release that .* replaced"),
                 ("after the removal", True, "new", "removed .*, which a run that was stopped had emptied"),
                 ("before the rename", False, None, "removed .*, the unfinished release"),
                 ("after the rename", False, "new", "removed .*, which a run that was stopped had emptied")]
        for moment, existed, after, said in cases:
            with self.subTest(moment):
                for entry in self.beside():
                    shutil.rmtree(os.path.join(self.scratch.name, entry))
                releases = {}
                if existed:
                    os.mkdir(self.path)
                    fake_release(self.path, "previous")
                    releases["previous"] = holds(self.path)
                pid = os.fork()
                if pid == 0:
                    try:
                        release = self.staged("new")
                        release.swap(self.work, kill_at(moment))
                    finally:
                        os._exit(3)
                _, status = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGKILL, "it was killed there")
                staged = [entry for entry in self.beside() if entry != "dist"]
                self.assertEqual(len(staged), 1, self.beside())
                if after == "new":
                    releases["new"] = holds(self.path)
                    self.assertIn(b"new", releases["new"]["vorlix_1.0.0_amd64.deb"])
                if after is None:
                    self.assertFalse(os.path.lexists(self.path))
                else:
                    self.assertEqual(holds(self.path), releases[after])
                lines = folder.ReleaseFolder(self.path).leftovers(self.work)
                self.assertEqual(len(lines), 1)
                self.assertRegex(lines[0], "^" + said)
                if lines[0].startswith("kept"):
                    self.assertEqual(holds(os.path.join(self.scratch.name, staged[0], "release")),
                                     releases["previous"], "the previous release is kept whole")
                    self.assertEqual(folder.ReleaseFolder(self.path).leftovers(self.work), lines,
                                     "and is kept again by the run after")
                else:
                    self.assertEqual(staged[0] in self.beside(), False)
                self.assertEqual(holds(self.path) if after else None, releases.get(after),
                                 "the next run leaves DIR as it was")

    def test_what_the_next_run_finds_beside_dir_that_it_did_not_prove_it_made(self):
        # name | what is beside DIR | whether DIR is there | what the next run says and does
        def an_earlier_programs_old_folder_with_dir_gone():
            fake_release(os.path.join(self.scratch.name, ".dist.old.abc123", "release"), "previous")
            return False

        def an_earlier_programs_old_folder_beside_dir():
            fake_release(os.path.join(self.scratch.name, ".dist.old.abc123", "release"), "previous")
            return True

        def an_unmarked_new_folder():
            fake_release(os.path.join(self.scratch.name, ".dist.new.abc123"), "previous")
            return True

        def a_mark_that_names_another_folder():
            fake_release(os.path.join(self.scratch.name, ".dist.new.abc123", "release"), "previous")
            write(os.path.join(self.scratch.name, ".dist.new.abc123", folder.MARK),
                  json.dumps({"pid": 1, "started": -1, "release": [0, 0]}))
            return True

        cases = [(an_earlier_programs_old_folder_with_dir_gone, "put the previous release back in"),
                 (an_earlier_programs_old_folder_beside_dir, "kept .*, which is not known to be a release's"),
                 (an_unmarked_new_folder, "kept .*, which is not known to be a release's"),
                 (a_mark_that_names_another_folder, "kept .*, which a run that was stopped left")]
        for make, said in cases:
            with self.subTest(make.__name__):
                for entry in self.beside():
                    shutil.rmtree(os.path.join(self.scratch.name, entry))
                if make():
                    os.mkdir(self.path)
                    fake_release(self.path, "current")
                before = {entry: holds(os.path.join(self.scratch.name, entry)) for entry in self.beside()}
                lines = folder.ReleaseFolder(self.path).leftovers(self.work)
                self.assertEqual(len(lines), 1)
                self.assertRegex(lines[0], "^" + said)
                if said.startswith("put"):
                    self.assertEqual(self.beside(), ["dist"])
                    self.assertEqual({"release/" + name: data for name, data in holds(self.path).items()},
                                     before[".dist.old.abc123"])
                else:
                    self.assertEqual({entry: holds(os.path.join(self.scratch.name, entry))
                                      for entry in self.beside()}, before, "everything is kept as it was")

    def test_a_run_that_still_goes_on_beside_dir_is_not_taken_for_a_stopped_one(self):
        release = self.staged("new")
        with self.assertRaisesRegex(ReleaseError, r"another release \(pid %d\) is making" % os.getpid()):
            folder.ReleaseFolder(self.path).leftovers(self.work)
        self.assertTrue(os.path.isdir(release.staging))
        release.discard()


class Modes(unittest.TestCase):
    def test_every_file_and_folder_gets_the_releases_mode_whatever_the_umask(self):
        with tempfile.TemporaryDirectory() as scratch:
            release = os.path.join(scratch, "release")
            before = os.umask(0)
            try:
                fake_release(release)
                os.chmod(os.path.join(release, "vorlix-1.0.0.tar.gz"), 0o4777)
                os.chmod(os.path.join(release, "apt"), 0o777)
                os.chmod(release, 0o700)
            finally:
                os.umask(before)
            folder.set_modes(release)
            modes = {name: stat.S_IMODE(os.lstat(os.path.join(release, name)).st_mode)
                     for name in [""] + sum(folder.files_below(release)[:2], [])}
        self.assertEqual({name for name, mode in modes.items() if mode != 0o644}, {"", "apt", "apt/dists",
                                                                                   "apt/dists/stable"})
        self.assertEqual({modes[name] for name in ("", "apt", "apt/dists", "apt/dists/stable")}, {0o755})


class Documents(unittest.TestCase):
    def test_a_bill_of_materials_names_its_file_by_name_and_digest(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "vorlix_1.0.0_amd64.deb")
            write(path, "package")
            record = {"components": [{"name": "musl", "version": "1.2.3-1", "description": "the C library",
                                      "debian_source": "musl", "licence": "MIT",
                                      "packages": {"musl-dev": {"version": "1.2.3-1"}}}]}
            bom.write(path, "1.0.0", 86400, [record, record])
            with open(path + ".cdx.json") as file:
                document = json.load(file)
        digest = hashlib.sha256(b"package").hexdigest()
        self.assertEqual(document["serialNumber"], folder.serial_number("vorlix_1.0.0_amd64.deb", digest))
        self.assertEqual(document["metadata"]["timestamp"], "1970-01-02T00:00:00Z")
        self.assertEqual([c["bom-ref"] for c in document["metadata"]["component"]["components"]], ["vorlix/musl"])
        self.assertEqual(document["metadata"]["component"]["components"][0]["purl"],
                         "pkg:deb/debian/musl@1.2.3-1?arch=source")

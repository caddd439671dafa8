"""The targets of a release and the files a release must hold."""

import json
import unittest

from vorlix_release import contents, targets
from vorlix_release.errors import ReleaseError

DEFAULT = "vorlix_1.0.0_amd64.deb\nvorlix-1.0.0-1.x86_64.rpm\nneeds: dpkg-deb lintian rpmbuild\nimage: linux/amd64\n"
WINDOWS = "vorlix-1.0.0-win64.zip\nvorlix-1.0.0-win64.msi\nneeds: wixl msiinfo\n"


class Targets(unittest.TestCase):
    def test_the_workflows_that_package_something_in_their_order(self):
        presets = {"workflowPresets": [
            {"name": "program", "steps": [{"type": "configure"}, {"type": "build"}]},
            {"name": "default", "steps": [{"type": "build"}, {"type": "package"}]},
            {"name": "windows", "steps": [{"type": "package"}]}]}
        self.assertEqual(targets.release_targets(json.dumps(presets)), ["default", "windows"])

    def test_presets_that_name_no_target(self):
        for text, reason in [("{", "cannot read the targets"), ('{"workflowPresets": 1}', "cannot read the targets"),
                             ('{"workflowPresets": []}', "no workflow that packages anything")]:
            with self.subTest(text), self.assertRaisesRegex(ReleaseError, reason):
                targets.release_targets(text)

    def test_a_listing_gives_files_tools_and_platform(self):
        default = targets.parse_listing("default", DEFAULT)
        self.assertEqual(default.files, ["vorlix_1.0.0_amd64.deb", "vorlix-1.0.0-1.x86_64.rpm"])
        self.assertEqual(default.needs, ["dpkg-deb", "lintian", "rpmbuild"])
        self.assertEqual(default.platform, "linux/amd64")
        self.assertEqual(targets.parse_listing("windows", WINDOWS).platform, "")
        with self.assertRaisesRegex(ReleaseError, "packages nothing"):
            targets.parse_listing("empty", "needs: wixl\n")


class ExpectedFiles(unittest.TestCase):
    def setUp(self):
        self.targets = [targets.parse_listing("default", DEFAULT), targets.parse_listing("windows", WINDOWS)]

    def test_an_unsigned_release_of_two_targets(self):
        self.assertEqual(contents.expected_files(contents.Release("1.0.0", self.targets, False)), [
            "SHA256SUMS",
            "apt/dists/stable/Release",
            "apt/dists/stable/main/binary-amd64/Packages",
            "apt/dists/stable/main/binary-amd64/Packages.gz",
            "apt/dists/stable/main/binary-amd64/Packages.xz",
            "apt/pool/main/vorlix_1.0.0_amd64.deb",
            "rpm/repodata/filelists.xml.gz",
            "rpm/repodata/other.xml.gz",
            "rpm/repodata/primary.xml.gz",
            "rpm/repodata/repomd.xml",
            "rpm/vorlix-1.0.0-1.x86_64.rpm",
            "vorlix-1.0.0-1.x86_64.rpm", "vorlix-1.0.0-1.x86_64.rpm.cdx.json",
            "vorlix-1.0.0-win64.msi", "vorlix-1.0.0-win64.msi.cdx.json",
            "vorlix-1.0.0-win64.zip", "vorlix-1.0.0-win64.zip.cdx.json",
            "vorlix-1.0.0.oci.tar", "vorlix-1.0.0.oci.tar.cdx.json",
            "vorlix-1.0.0.tar.gz", "vorlix-1.0.0.tar.gz.cdx.json",
            "vorlix_1.0.0_amd64.buildinfo", "vorlix_1.0.0_amd64.deb", "vorlix_1.0.0_amd64.deb.cdx.json",
            "vorlix_1.0.0_win64.buildinfo"])

    def test_signatures_add_their_files(self):
        unsigned = set(contents.expected_files(contents.Release("1.0.0", self.targets, False)))
        signed = set(contents.expected_files(contents.Release("1.0.0", self.targets, True)))
        self.assertEqual(signed - unsigned, {
            "SHA256SUMS.asc", "vorlix-release-key.asc", "apt/dists/stable/InRelease", "apt/dists/stable/Release.gpg",
            "rpm/repodata/repomd.xml.asc"})
        self.assertEqual(unsigned - signed, set())

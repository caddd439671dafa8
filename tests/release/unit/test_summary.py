"""SHA256SUMS as sha256sum writes and reads it, and the summary's rows."""

import hashlib
import os
import subprocess
import tempfile
import unittest
from types import SimpleNamespace

from vorlix_release import contents, summary


class Checksums(unittest.TestCase):
    def test_every_file_in_byte_order_as_sha256sum_checks_it(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ("b.deb", "B.rpm", "apt/pool/main/a.deb", "a.tar.gz", "_x"):
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "w") as file:
                    file.write(name)
            summary.checksums(folder)
            with open(os.path.join(folder, "SHA256SUMS")) as file:
                names = [line.split("  ", 1)[1] for line in file.read().splitlines()]
            self.assertEqual(names, ["B.rpm", "_x", "a.tar.gz", "apt/pool/main/a.deb", "b.deb"])
            checked = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=folder, capture_output=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_the_channels_stand_for_their_packages_and_indexes(self):
        rows = [name for name in ("vorlix_1.0.0_amd64.deb", "apt/pool/main/vorlix_1.0.0_amd64.deb",
                                  "apt/dists/stable/Release", "apt/dists/stable/main/binary-amd64/Packages",
                                  "rpm/vorlix-1.0.0-1.x86_64.rpm", "rpm/repodata/repomd.xml", "SHA256SUMS.asc")
                if contents.has_row(name)]
        self.assertEqual(rows, ["vorlix_1.0.0_amd64.deb", "apt/dists/stable/Release", "rpm/repodata/repomd.xml",
                                "SHA256SUMS.asc"])


class Summary(unittest.TestCase):
    def state(self, folder, **changes):
        values = dict(version="1.0.0", folder=SimpleNamespace(path="/released/dist"), staging=folder,
                      debs=["a.deb"], rpms=["a.rpm"],
                      architectures=["amd64"], image="vorlix-1.0.0.oci.tar", image_digest="sha256:00",
                      image_platforms=["linux/amd64"], signed_by=[], openpgp=None, for_publishing=True)
        values.update(changes)
        return SimpleNamespace(**values)

    def test_what_a_release_says_of_its_keys_and_its_tree(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "vorlix-1.0.0.tar.gz"), "w") as file:
                file.write("source")
            summary.checksums(folder)
            unsigned = summary.lines(self.state(folder))
            signed = summary.lines(self.state(folder, signed_by=["OpenPGP key F00", "Authenticode certificate CN"],
                                              openpgp=SimpleNamespace(fingerprint="F00"), for_publishing=False))
        self.assertIn("This release is unsigned: no key was given (see scripts/release).", unsigned)
        # Made where the release is put together, before it is in DIR's place.
        row = "%-44s %9s  %s"
        self.assertEqual(unsigned[1:4], ["Vorlix 1.0.0, in /released/dist/:", row % ("file", "bytes", "sha256"),
                                         row % ("vorlix-1.0.0.tar.gz", 6, hashlib.sha256(b"source").hexdigest())])
        self.assertFalse(any(line.startswith("NOT FOR PUBLISHING") for line in unsigned))
        self.assertEqual(signed[-4:], [
            "Signed with OpenPGP key F00.", "Signed with Authenticode certificate CN.",
            "Its public key is vorlix-release-key.asc, fingerprint F00.",
            "NOT FOR PUBLISHING: made from a tree with changes that are not committed (--allow-uncommitted)."])
        self.assertIn("vorlix-1.0.0.oci.tar: an OCI image index, digest sha256:00, for linux/amd64.", unsigned)

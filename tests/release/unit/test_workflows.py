"""What --no-build takes: a .zip says its version itself, whatever its name,
and its times are UTC, whatever the releaser's zone."""

import contextlib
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

if __name__ == "__main__":
    unittest.main()

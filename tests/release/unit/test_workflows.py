"""What --no-build takes: a .zip says its version itself, whatever its name."""

import os
import tempfile
import time
import unittest
import zipfile

from vorlix_release import workflows

EPOCH = 1797479557


def make_zip(path, top, epoch=EPOCH):
    stamp = time.localtime(epoch)
    with zipfile.ZipFile(path, "w") as archive:
        for name in ("Vorlix.exe", "THIRD-PARTY-NOTICES.txt"):
            archive.writestr(zipfile.ZipInfo("%s/%s" % (top, name), stamp[:5] + (stamp.tm_sec // 2 * 2,)), name)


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


if __name__ == "__main__":
    unittest.main()

"""The release's command line: what it takes, and a --dist without a folder,
which would otherwise be the caller's own folder."""

import os
import unittest

from vorlix_release import cli
from vorlix_release.errors import ReleaseError


class CommandLine(unittest.TestCase):
    def test_a_dist_is_the_callers_and_an_empty_one_is_refused(self):
        options = cli.parse(["--no-build", "--allow-uncommitted", "--dist", "out/"], "/home/r")
        self.assertEqual((options.build, options.allow_uncommitted), (False, True))
        self.assertEqual(os.path.normpath(options.dist), "/home/r/out")
        for arguments in (["--dist", ""], ["--dist"]):
            with self.subTest(arguments=arguments):
                with self.assertRaisesRegex(ReleaseError, "^--dist needs a folder$"):
                    cli.parse(arguments, "/home/r")

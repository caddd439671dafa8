"""The facts that the release's checks ask for are the release's own."""

import contextlib
import io
import json
import tempfile
import unittest

from test_tree import repository
from vorlix_release import facts

PRESETS = {"workflowPresets": [
    {"name": "default", "steps": [{"type": "configure"}, {"type": "package"}]},
    {"name": "sanitize", "steps": [{"type": "configure"}, {"type": "test"}]},
    {"name": "linux-arm64", "steps": [{"type": "package"}]}]}


def said(*arguments):
    out, errors = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(errors):
        code = facts.main(list(arguments))
    return code, out.getvalue(), errors.getvalue()


class Facts(unittest.TestCase):
    def test_each_fact_of_a_tree_and_a_tree_without_one(self):
        with tempfile.TemporaryDirectory() as scratch:
            repository(scratch + "/tree", {"CMakePresets.json": json.dumps(PRESETS),
                                            "CMakeLists.txt": "project(Vorlix VERSION 2.3.4 LANGUAGES CXX)\n"})
            for arguments, wanted in ((("targets", scratch + "/tree"), (0, "default\nlinux-arm64\n", "")),
                                      (("version", scratch + "/tree"), (0, "2.3.4\n", "")),
                                      (("commit-time", scratch + "/tree"), (0, "1765900000\n", ""))):
                with self.subTest(arguments=arguments):
                    self.assertEqual(said(*arguments), wanted)
            for arguments in (("version", scratch), ("commit-time", scratch), ("branch", scratch + "/tree")):
                with self.subTest(arguments=arguments):
                    code, out, errors = said(*arguments)
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(errors.startswith("facts.py: "), errors)
            self.assertEqual(said()[0], 2)

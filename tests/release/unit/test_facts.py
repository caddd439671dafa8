"""The facts that the release's checks share are the release's own."""

import json
import os
import tempfile
import unittest

from vorlix_release import facts

PRESETS = {"workflowPresets": [
    {"name": "default", "steps": [{"type": "configure"}, {"type": "package"}]},
    {"name": "sanitize", "steps": [{"type": "configure"}, {"type": "test"}]},
    {"name": "linux-arm64", "steps": [{"type": "package"}]}]}
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


class Facts(unittest.TestCase):
    def test_the_version_and_the_targets_that_package_something(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name, text in (("CMakePresets.json", json.dumps(PRESETS)),
                               ("CMakeLists.txt", "project(Vorlix VERSION 2.3.4 LANGUAGES CXX)\n")):
                with open(os.path.join(scratch, name), "w") as file:
                    file.write(text)
            self.assertEqual(facts.version(scratch), "2.3.4")
            self.assertEqual(facts.target_names(scratch), ["default", "linux-arm64"])

    def test_a_tree_without_them_says_so(self):
        with tempfile.TemporaryDirectory() as scratch:
            for fact in (facts.version, facts.target_names):
                with self.subTest(fact=fact.__name__), self.assertRaises(OSError):
                    fact(scratch)

    def test_each_target_of_the_tree_lists_its_files(self):
        listed = facts.listings(TREE)
        self.assertEqual([target.name for target in listed], facts.target_names(TREE))
        self.assertTrue(all(target.files for target in listed), listed)

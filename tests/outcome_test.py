#!/usr/bin/env python3
"""The exit codes that tests/outcome.py gives ctest, for each mix of cases."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outcome  # noqa: E402


def case(kind):
    """A test case that passes, fails, errs, or skips for a missing tool or by design."""
    class Case(unittest.TestCase):
        def test(self):
            if kind == "fails":
                self.fail("a failing case")
            elif kind == "errs":
                raise RuntimeError("a case that breaks")
            elif kind == "lacks a tool":
                self.skipTest(outcome.MISSING_TOOL + "strace is not installed")
            elif kind == "left out":
                self.skipTest("only Windows hands a program its whole command line")
    return Case("test")


class ExitCodes(unittest.TestCase):
    def test_each_mix_of_cases(self):
        cases = [
            (["passes"], 0),
            (["passes", "left out"], 0),
            (["fails"], 1),
            (["errs"], 1),
            (["fails", "lacks a tool"], 1),
            (["passes", "lacks a tool"], 1),
            (["lacks a tool"], 77),
            (["lacks a tool", "left out"], 77),
            (["left out"], 77),
            ([], 77),
        ]
        for kinds, code in cases:
            with self.subTest(kinds=kinds):
                result = unittest.TextTestRunner(stream=io.StringIO()).run(
                    unittest.TestSuite(case(kind) for kind in kinds))
                with contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(outcome.exit_code(result), code)


if __name__ == "__main__":
    unittest.main()

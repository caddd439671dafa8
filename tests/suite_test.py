"""The exit code that tests/suite.py gives a pytest run of the tree, for each
mix of cases: a small suite in a folder of its own, run by pytest with the
tree's tests/conftest.py, as ctest runs each Python suite."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from suite import SKIPPED, TOP

# What each case of a small suite does: pytest functions, and unittest
# cases as the harnesses write theirs (a skip in setUp, a skip decorator).
CASES = {
    "passes": """
        def test_passes():
            pass
    """,
    "fails": """
        def test_fails():
            assert False, "a failing case"
    """,
    "errs": """
        import pytest

        @pytest.fixture
        def broken():
            raise RuntimeError("a fixture that breaks")

        def test_errs(broken):
            pass
    """,
    "lacks a tool": """
        import suite

        def test_lacks_a_tool():
            suite.needs("vorlix-no-such-tool")
    """,
    "lacks a tool (unittest)": """
        import unittest
        import suite

        class Case(unittest.TestCase):
            def setUp(self):
                suite.lacks("strace is not installed")

            def test_lacks_a_tool(self):
                pass

        @unittest.skipUnless(False, suite.MISSING_TOOL + "root")
        class Decorated(unittest.TestCase):
            def test_lacks_root(self):
                pass
    """,
    "left out": """
        import unittest

        class Case(unittest.TestCase):
            def setUp(self):
                self.skipTest("only Windows hands a program its whole command line")

            def test_left_out(self):
                pass
    """,
}


def verdict(tmp_path, kinds, ci=False):
    """The exit code and what a pytest run of a suite of KINDS printed."""
    shutil.copy(os.path.join(TOP, "tests", "conftest.py"), tmp_path / "conftest.py")
    (tmp_path / "pytest.ini").write_text("[pytest]\naddopts = -p no:cacheprovider -rs\n")
    for index, kind in enumerate(kinds):
        (tmp_path / ("test_%d.py" % index)).write_text(textwrap.dedent(CASES[kind]))
    environment = {key: value for key, value in os.environ.items() if key != "CI"}
    environment["PYTHONPATH"] = os.path.join(TOP, "tests")
    if ci:
        environment["CI"] = "true"
    done = subprocess.run([sys.executable, "-B", "-m", "pytest", "-q", str(tmp_path)], cwd=tmp_path,
                          env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("kinds, ci, code", [
    (["passes"], False, 0),
    (["passes", "passes"], False, 0),
    (["passes", "left out"], False, 0),
    # Left out by design, on this target, is not a skip.
    (["left out"], False, 0),
    (["fails"], False, 1),
    (["errs"], False, 1),
    (["fails", "lacks a tool"], False, 1),
    (["fails", "lacks a tool"], True, 1),
    (["passes", "lacks a tool"], False, 1),
    (["passes", "lacks a tool (unittest)"], False, 1),
    (["lacks a tool"], False, SKIPPED),
    (["lacks a tool (unittest)"], False, SKIPPED),
    (["lacks a tool", "left out"], False, SKIPPED),
    # In CI nothing may lack a tool, not even in a run where nothing else ran.
    (["lacks a tool"], True, 1),
    (["lacks a tool (unittest)"], True, 1),
    (["passes", "lacks a tool"], True, 1),
    (["passes", "left out"], True, 0),
    # A run with no case at all is pytest's own failure, never a pass or a skip.
    ([], False, pytest.ExitCode.NO_TESTS_COLLECTED),
])
def test_each_mix_of_cases_gives_its_code(tmp_path, kinds, ci, code):
    returned, said = verdict(tmp_path, kinds, ci)
    assert returned == code, said


@pytest.mark.parametrize("kinds, ci, named", [
    (["lacks a tool"], False, "no case ran, for want of:"),
    (["passes", "lacks a tool (unittest)"], False, "cases ran beside some that lack a tool"),
    (["lacks a tool"], True, "in CI no case may lack a tool"),
])
def test_a_run_that_lacks_a_tool_names_it(tmp_path, kinds, ci, named):
    _, said = verdict(tmp_path, kinds, ci)
    assert named in said
    assert ("vorlix-no-such-tool is not installed" in said) or ("strace is not installed" in said), said

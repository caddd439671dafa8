"""What the Python suites of the tree share: where the tree is, how a case
says that it lacks a tool, and the exit code that a run gives ctest.

    0   every case that ran passed, and each that did not run was left out
        by design (a Windows case on Linux, say)
    1   a case failed, or a case lacked a tool while others ran (such a run is
        not whole, and a pass would hide the case that never ran), or, where
        the CI variable is set, any case lacked a tool
    77  no case ran for want of a tool (ctest's SKIP_RETURN_CODE): the test is
        reported skipped, naming what it lacked

ctest reads only the exit code."""

import os
import shutil
import sys

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MISSING_TOOL = "missing tool: "
SKIPPED = 77


def needs(*tools):
    """Skips the calling case, naming the first of TOOLS that is missing."""
    for tool in tools:
        if shutil.which(tool) is None:
            lacks("%s is not installed" % tool)


def lacks(what):
    """Skips the calling case for want of WHAT (a tool, root, a package)."""
    pytest.skip(MISSING_TOOL + what)


class Verdict:
    """Counts the cases of a run and gives it its exit code at the end."""

    def __init__(self):
        self.passed = 0
        self.lacking = []

    def pytest_runtest_logreport(self, report):
        if report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            if reason.startswith("Skipped: "):
                reason = reason[len("Skipped: "):]
            if reason.startswith(MISSING_TOOL):
                self.lacking.append("%s (%s)" % (report.nodeid, reason[len(MISSING_TOOL):]))
        elif report.passed and report.when == "call":
            self.passed += 1

    def pytest_sessionfinish(self, session, exitstatus):
        if not self.lacking or exitstatus != pytest.ExitCode.OK:
            return
        if self.passed == 0 and not os.environ.get("CI"):
            print("\nno case ran, for want of:\n    %s" % "\n    ".join(self.lacking), file=sys.stderr)
            session.exitstatus = SKIPPED
            return
        print("\n%s, so the run is not whole:\n    %s"
              % ("in CI no case may lack a tool" if os.environ.get("CI") else "cases ran beside some that lack a tool",
                 "\n    ".join(self.lacking)), file=sys.stderr)
        session.exitstatus = 1

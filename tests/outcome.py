"""What a run of Python unit tests tells ctest, through its exit code alone.

    0   every case that ran passed, and each case that did not run was left
        out by design (a Windows case on Linux, say)
    1   a case failed, or a case lacked a tool while others ran: such a run
        is not whole, and a pass would hide the case that never ran
    77  no case ran (ctest's SKIP_RETURN_CODE): the test is reported skipped

A case that lacks a tool says so by skipping with a reason that begins with
MISSING_TOOL. ctest never reads the output; only this code decides.
"""

import sys
import unittest

MISSING_TOOL = "missing tool: "
SKIPPED = 77


def exit_code(result):
    """The code for a finished unittest.TestResult, with a line on standard
    error that says why when it is not 0."""
    if result.failures or result.errors or getattr(result, "unexpectedSuccesses", None):
        return 1
    lacking = sorted({reason for _, reason in result.skipped if reason.startswith(MISSING_TOOL)})
    ran = result.testsRun - len(result.skipped)
    if ran == 0:
        print("no case ran%s" % (": " + "; ".join(lacking) if lacking else ""), file=sys.stderr)
        return SKIPPED
    if lacking:
        print("%d cases ran, but %d lack a tool, so this test is not whole: %s"
              % (ran, sum(1 for _, reason in result.skipped if reason.startswith(MISSING_TOOL)),
                 "; ".join(lacking)), file=sys.stderr)
        return 1
    return 0


def run(suite, verbosity=2):
    """Runs a suite and returns its exit code."""
    return exit_code(unittest.TextTestRunner(verbosity=verbosity).run(suite))

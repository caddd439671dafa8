#!/usr/bin/python3
"""The release's unit tests, as ctest runs them.

    run_unit.py [--root]

Without --root: every module of tests/release/unit/ but those named
test_root_*.py, which must pass for any user. With --root: those alone, which
need root (a mount namespace, a bind mount). Its exit code is the only
thing ctest reads (tests/outcome.py): 77, having run nothing, where
python3-debian is missing or, with --root, the user is not root.
"""

import argparse
import fnmatch
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import outcome  # noqa: E402

ROOT_MODULES = "test_root_*.py"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", action="store_true", help="the tests that need root, alone")
    options = parser.parse_args()
    try:
        import debian  # noqa: F401
    except ImportError:
        print(outcome.MISSING_TOOL + "python3-debian, for Debian's Python (/usr/bin/python3)")
        return outcome.SKIPPED
    if options.root and os.getuid() != 0:
        print(outcome.MISSING_TOOL + "root, for the tests in %s" % ROOT_MODULES)
        return outcome.SKIPPED
    folder = os.path.join(HERE, "unit")
    suite = unittest.TestSuite()
    for name in sorted(os.listdir(folder)):
        if not fnmatch.fnmatch(name, "test_*.py") or fnmatch.fnmatch(name, ROOT_MODULES) != options.root:
            continue
        suite.addTests(unittest.defaultTestLoader.discover(folder, pattern=name, top_level_dir=folder))
    return outcome.run(suite)


if __name__ == "__main__":
    sys.exit(main())

"""The release's checks: one pytest suite, on the release's own modules.

    python3 -m pytest tests/release/checks [--dist DIST] [--summary FILE] [-k NAME]

Every fact of the release (its targets and their files, its version, its
commit's time) comes from vorlix_release, as the release computes it; the
checks share the released folder and scratch folders through fixtures.
A check whose tool is missing is skipped, naming it. A run in which every
check was skipped exits 77 (ctest's skipped), but where the CI variable is
set; one in which some ran and one was skipped fails, for it is not whole."""

import os
import shutil
import sys

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(TOP, "scripts"))

from vorlix_release import targets as release_targets, tree  # noqa: E402

SKIPPED = 77
_outcomes = {"passed": 0, "failed": 0, "skipped": []}


def pytest_addoption(parser):
    parser.addoption("--dist", default=os.path.join(TOP, "dist"), help="the released folder")
    parser.addoption("--summary", default=None, help="what scripts/release printed when it made DIST")


def needs(*tools):
    """Skips the calling check, naming the first of TOOLS that is missing."""
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip("missing tool: %s" % tool)


@pytest.fixture(scope="session")
def top():
    return TOP


@pytest.fixture(scope="session")
def dist(request):
    path = os.path.realpath(request.config.getoption("--dist"))
    if not os.path.isdir(path):
        pytest.fail("no released folder %s: the release makes it (scripts/release)" % path)
    return path


@pytest.fixture(scope="session")
def version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as file:
        return tree.version(file.read())


@pytest.fixture(scope="session")
def targets(version):
    """Each target the release packages, with the files it must give."""
    with open(os.path.join(TOP, "CMakePresets.json")) as file:
        names = release_targets.release_targets(file.read())
    return [release_targets.listing(TOP, name, version) for name in names]


def pytest_runtest_logreport(report):
    if report.skipped:
        _outcomes["skipped"].append("%s (%s)" % (report.nodeid, report.longrepr[2] if isinstance(report.longrepr, tuple)
                                                 else report.longrepr))
    elif report.failed:
        _outcomes["failed"] += 1
    elif report.when == "call":
        _outcomes["passed"] += 1


def pytest_sessionfinish(session, exitstatus):
    skipped = _outcomes["skipped"]
    if not skipped or exitstatus not in (0, pytest.ExitCode.OK):
        return
    if _outcomes["passed"] == 0 and not os.environ.get("CI"):
        session.exitstatus = SKIPPED
        return
    print("\n%s, so the run is not whole:\n    %s"
          % ("in CI no check may be skipped" if os.environ.get("CI") else "checks ran beside skipped ones",
             "\n    ".join(skipped)), file=sys.stderr)
    session.exitstatus = 1

"""The release's checks: one pytest suite, on the release's own modules.

    python3 -m pytest tests/release/checks [--dist DIST] [--summary FILE] [-k NAME]

Every fact of the release (its targets and their files, its version, its
commit's time) comes from vorlix_release, as the release computes it; the
checks share the released folder and scratch folders through fixtures.
A check whose tool is missing is skipped, naming it (tests/suite.py gives
the run its exit code)."""

import os

import pytest

from suite import TOP
from vorlix_release import facts

# The checks' shared assertions say what they got, as the checks' own do.
pytest.register_assert_rewrite("answers")


def pytest_addoption(parser):
    parser.addoption("--dist", default=os.path.join(TOP, "dist"), help="the released folder")
    parser.addoption("--summary", default=None, help="what scripts/release printed when it made DIST")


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
    return facts.version(TOP)


@pytest.fixture(scope="session")
def targets():
    """Each target the release packages, with the files it must give."""
    return list(facts.listings(TOP))

"""The schedulers' checks: what each is given of the build and the tree.

    python3 -m pytest tests/schedulers/test_cron.py --program VORLIX --readme README.md
    python3 -m pytest tests/schedulers/test_systemd.py --build BUILD --examples EXAMPLES --root ROOT

Both need root; tests/suite.py gives the run its exit code."""

import os

import pytest

OPTIONS = {
    "--program": "the Vorlix executable that cron runs",
    "--readme": "the README whose crontab block cron runs",
    "--build": "the build tree whose CPack configuration makes the .deb that systemd installs",
    "--examples": "the folder of the example systemd units",
    "--root": "the Debian root that systemd boots, made there by mmdebstrap when it is missing",
}


def pytest_addoption(parser):
    for name, description in OPTIONS.items():
        parser.addoption(name, default=None, help=description)


@pytest.fixture(scope="session")
def option(request):
    """The value of a path option, made absolute; the run fails without it."""
    def value(name):
        given = request.config.getoption(name)
        if given is None:
            pytest.fail("%s is not given: %s" % (name, OPTIONS[name]))
        return os.path.abspath(given)
    return value

"""Every pytest run of the tree gets its exit code from tests/suite.py."""

import suite


def pytest_configure(config):
    config.pluginmanager.register(suite.Verdict(), "verdict")

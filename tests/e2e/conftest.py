"""The options of an end-to-end run: the program under test and how to start
it. Each class of run_e2e.py is a group of cases, selected as pytest selects
a class: run_e2e.py::TimeZones."""

import pytest

import run_e2e


def pytest_addoption(parser):
    group = parser.getgroup("vorlix", "the program under test")
    group.addoption("--vorlix", help="the program under test")
    group.addoption("--emulator", action="append", default=[],
                    help="a word of the command that runs the program (repeat for more): qemu, wine")
    group.addoption("--launcher", help="the Windows program that starts Vorlix with a raw command line")
    group.addoption("--wrapper", action="append", default=[],
                    help="a word of a command to run the native program under (valgrind)")
    group.addoption("--work", default=None, help="a folder for output files (the program's, by default)")
    group.addoption("--crash-stand-in", default=None,
                    help="a Windows program that ends as a crash does (0xC0000005)")
    group.addoption("--errno", action="append", default=[], metavar="NAME=NUMBER",
                    help="the target's number for an errno name, where it is not this machine's")


def pytest_configure(config):
    option = config.option
    if not option.vorlix:
        raise pytest.UsageError("--vorlix is required: the program under test")
    run_e2e.configure(option.vorlix, option.emulator, option.launcher, option.wrapper, option.work,
                      option.crash_stand_in, option.errno)

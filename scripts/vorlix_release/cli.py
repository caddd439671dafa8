"""The command line: scripts/release [--no-build] [--dist DIR] [--allow-uncommitted]"""

import os
import sys
from dataclasses import dataclass

from .errors import ReleaseError

USAGE = "usage: scripts/release [--no-build] [--dist DIR] [--allow-uncommitted]"


@dataclass(frozen=True)
class Options:
    build: bool = True
    dist: str = "dist"
    allow_uncommitted: bool = False


def parse(arguments, called_from):
    """The options; DIR is the caller's, relative to where it called from.
    An unknown option ends the process with exit code 2; --dist without a
    folder (or with an empty one) stops the release."""
    values = {}
    arguments = list(arguments)
    while arguments:
        argument = arguments.pop(0)
        if argument == "--no-build":
            values["build"] = False
        elif argument == "--allow-uncommitted":
            values["allow_uncommitted"] = True
        elif argument == "--dist":
            if not arguments or not arguments[0]:
                raise ReleaseError("--dist needs a folder")
            values["dist"] = arguments.pop(0)
        else:
            print(USAGE, file=sys.stderr)
            sys.exit(2)
    values["dist"] = os.path.join(called_from, values.get("dist", "dist"))
    return Options(**values)

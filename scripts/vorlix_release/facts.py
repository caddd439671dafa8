"""The facts of a release that its checks need, as the release computes them.

    python3 -m vorlix_release.facts targets|version|commit-time [TREE]   (from scripts/)

prints the workflows that package something (one a line), the version that
CMakeLists.txt gives the project, or the time of TREE's commit (default:
the current folder), and exits 1 with one line where the tree has none."""

import os
import sys

from . import targets, tree
from .errors import ReleaseError


def fact(name, top):
    if name == "targets":
        with open(os.path.join(top, "CMakePresets.json")) as file:
            return "\n".join(targets.release_targets(file.read()))
    if name == "version":
        with open(os.path.join(top, "CMakeLists.txt")) as file:
            return tree.version(file.read())
    if name == "commit-time":
        return str(tree.commit_time(top))
    raise ReleaseError("no fact named %s (targets, version, commit-time)" % name)


def main(argv):
    if len(argv) not in (1, 2):
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    try:
        print(fact(argv[0], argv[1] if len(argv) == 2 else "."))
    except (ReleaseError, OSError) as error:
        print("facts.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

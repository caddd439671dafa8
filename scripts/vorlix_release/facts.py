"""The facts of a tree that the release's checks share, as the release
computes them: the version that CMakeLists.txt gives the project, the
workflows that package something, and what each of them gives."""

import functools
import os

from . import targets, tree


def version(top):
    with open(os.path.join(top, "CMakeLists.txt")) as file:
        return tree.version(file.read())


def target_names(top):
    with open(os.path.join(top, "CMakePresets.json")) as file:
        return targets.release_targets(file.read())


@functools.lru_cache(maxsize=None)
def listings(top):
    """Each target the release packages, with the files it must give."""
    return tuple(targets.listing(top, name, version(top)) for name in target_names(top))

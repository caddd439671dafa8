#!/usr/bin/env python3
"""Builds Vorlix again, from a copy of the source tree in a folder of another
name and depth, and checks that its executable is the same bytes as the one
of the build tree under test.

    check_reproducible.py --source . --reference build/default/Vorlix [--toolchain FILE]
                          [--define=CMAKE_BUILD_TYPE=Release --define=VORLIX_STATIC=ON ...]

Each copy is configured with the definitions given, which are those of the
build under test, so that a tree configured otherwise is compared with
builds made the same way.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

LEFT_OUT = shutil.ignore_patterns(".git", "build", "dist")


def build(source, folder, toolchain, definitions):
    """Copies the source tree into folder and builds the program there."""
    tree = os.path.join(folder, "source")
    shutil.copytree(source, tree, ignore=LEFT_OUT, symlinks=True)
    binary = os.path.join(folder, "build")
    configure = ["cmake", "-S", tree, "-B", binary, "-DBUILD_TESTING=OFF"]
    configure += ["-D" + definition for definition in definitions]
    if toolchain:
        configure.append("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(tree, os.path.relpath(toolchain, source)))
    for command in (configure, ["cmake", "--build", binary, "--target", "Vorlix"]):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit("%s failed:\n%s%s" % (" ".join(command), result.stdout, result.stderr))
    return binary


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--reference", required=True, help="the executable of the build under test")
    parser.add_argument("--toolchain", default=None)
    parser.add_argument("--define", action="append", default=[], metavar="NAME=VALUE",
                        help="a cache variable of the build under test")
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    name = os.path.basename(options.reference)
    with tempfile.TemporaryDirectory() as work:
        # Deeper than the tree under test, and under another name.
        copy = os.path.join(work, "a", "second", "much-longer-folder-name")
        os.makedirs(copy)
        executables = {
            "build under test": os.path.abspath(options.reference),
            "copy": os.path.join(build(source, copy, options.toolchain, options.define), name),
        }
        digests = {where: digest(path) for where, path in executables.items()}
    for where, value in digests.items():
        print("%s  %s (%s)" % (value, name, where))
    if len(set(digests.values())) != 1:
        sys.exit("the builds of %s differ" % name)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds the package of a build tree with CPack and checks what it holds.

    check_package.py --build build/default --kind deb
    check_package.py --build build/windows --kind zip
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import zipfile

EXPECTED = {
    "deb": {"./usr/bin/Vorlix", "./usr/share/man/man1/Vorlix.1"},
    "zip": {"Vorlix.exe", "Vorlix-help.txt"},
}


def contents_of_deb(path):
    listing = subprocess.run(["dpkg-deb", "-c", path], capture_output=True, text=True, check=True)
    return {line.split()[-1] for line in listing.stdout.splitlines() if not line.startswith("d")}


def contents_of_zip(path):
    with zipfile.ZipFile(path) as archive:
        # CPack puts everything under a folder named after the package.
        return {name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--kind", choices=sorted(EXPECTED), required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as output:
        subprocess.run(["cpack", "--config", os.path.join(options.build, "CPackConfig.cmake"),
                        "-B", output], check=True, stdout=subprocess.DEVNULL)
        packages = glob.glob(os.path.join(output, "*." + options.kind))
        if len(packages) != 1:
            sys.exit("expected one .%s, found %s" % (options.kind, packages))
        contents = (contents_of_deb if options.kind == "deb" else contents_of_zip)(packages[0])
        print(os.path.basename(packages[0]), sorted(contents))
        if contents != EXPECTED[options.kind]:
            sys.exit("the package holds %s, expected %s" % (sorted(contents), sorted(EXPECTED[options.kind])))


if __name__ == "__main__":
    main()

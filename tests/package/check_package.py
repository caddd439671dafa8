#!/usr/bin/env python3
"""Builds one kind of package of a build tree with CPack and checks it: its
exact file list, the machine it is for, that its executable is stripped, and
what its platform's own checker says of it.

    check_package.py --build build/default --kind deb --architecture amd64
    check_package.py --build build/default --kind rpm --architecture x86_64
    check_package.py --build build/windows --kind zip
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

POSIX_FILES = {
    "/usr/bin/Vorlix", "/usr/bin/vorlix",
    "/usr/share/man/man1/Vorlix.1.gz", "/usr/share/man/man1/vorlix.1.gz",
}
EXPECTED = {
    "deb": POSIX_FILES | {
        "/usr/share/doc/vorlix/copyright", "/usr/share/doc/vorlix/changelog.gz",
        "/usr/share/lintian/overrides/vorlix",
    },
    "rpm": POSIX_FILES | {"/usr/share/licenses/vorlix/LICENSE"},
    "zip": {"Vorlix.exe", "Vorlix-help.txt", "LICENSE.txt"},
}
GENERATOR = {"deb": "DEB", "rpm": "RPM", "zip": "ZIP"}


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def fail(message):
    sys.exit("%s: %s" % (sys.argv[0], message))


def check_deb(path, architecture, unpacked):
    listing = run(["dpkg-deb", "-c", path], check=True).stdout.splitlines()
    # Entries are "./usr/bin/Vorlix" or "./usr/bin/vorlix -> Vorlix".
    names = {line.split()[5][1:] for line in listing if not line.startswith("d")}
    found = run(["dpkg-deb", "-f", path, "Architecture"], check=True).stdout.strip()
    subprocess.run(["dpkg-deb", "-x", path, unpacked], check=True)
    lintian = run(["lintian", "--fail-on", "error,warning", path])
    if lintian.returncode != 0 or lintian.stdout.strip():
        fail("lintian on %s:\n%s%s" % (path, lintian.stdout, lintian.stderr))
    return names, found, os.path.join(unpacked, "usr", "bin", "Vorlix")


def check_rpm(path, architecture, unpacked):
    names = set(run(["rpm", "-qlp", path], check=True).stdout.split())
    # Directories the package owns are listed too; only files count here.
    directories = set(run(["rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]", path],
                          check=True).stdout.splitlines())
    names -= {line.split()[1] for line in directories if line.startswith("d")}
    found = run(["rpm", "-qp", "--qf", "%{ARCH}", path], check=True).stdout.strip()
    extract = subprocess.run("rpm2cpio '%s' | cpio -idm --quiet" % path, shell=True, cwd=unpacked)
    if extract.returncode != 0:
        fail("cannot unpack %s" % path)
    rpmlint = run(["rpmlint", "-r", os.path.join(SOURCE, "packaging", "rpm", "vorlix.rpmlintrc"), path])
    if rpmlint.returncode != 0 or " E: " in rpmlint.stdout:
        fail("rpmlint on %s:\n%s%s" % (path, rpmlint.stdout, rpmlint.stderr))
    return names, found, os.path.join(unpacked, "usr", "bin", "Vorlix")


def check_zip(path, architecture, unpacked):
    with zipfile.ZipFile(path) as archive:
        archive.extractall(unpacked)
        # CPack puts everything under a folder named after the package.
        names = {name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/")}
    folder = os.path.splitext(os.path.basename(path))[0]
    return names, architecture, os.path.join(unpacked, folder, "Vorlix.exe")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--kind", choices=sorted(EXPECTED), required=True)
    parser.add_argument("--architecture", default=None, help="the machine the package must name")
    parser.add_argument("--objdump", default="objdump", help="the target's objdump")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as output:
        subprocess.run(["cpack", "-G", GENERATOR[options.kind],
                        "--config", os.path.join(options.build, "CPackConfig.cmake"), "-B", output],
                       check=True, stdout=subprocess.DEVNULL)
        packages = glob.glob(os.path.join(output, "*." + options.kind))
        if len(packages) != 1:
            fail("expected one .%s, found %s" % (options.kind, packages))
        unpacked = os.path.join(output, "unpacked")
        os.mkdir(unpacked)
        check = {"deb": check_deb, "rpm": check_rpm, "zip": check_zip}[options.kind]
        names, architecture, executable = check(packages[0], options.architecture, unpacked)
        print(os.path.basename(packages[0]), architecture, sorted(names))
        if names != EXPECTED[options.kind]:
            fail("the package holds %s, expected %s" % (sorted(names), sorted(EXPECTED[options.kind])))
        if options.architecture and architecture != options.architecture:
            fail("the package is for %s, expected %s" % (architecture, options.architecture))
        symbols = run([options.objdump, "--syms", executable], check=True).stdout
        if "no symbols" not in symbols:
            fail("%s in the package is not stripped" % os.path.basename(executable))


if __name__ == "__main__":
    main()

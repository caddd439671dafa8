#!/usr/bin/env python3
"""Checks that packages were built from this tree: their version is the
tree's and their time stamps are its SOURCE_DATE_EPOCH, the time of its
commit. scripts/release --no-build takes packages only when they pass, so
that a release never collects packages left over from another commit.

    check_built_from.py VERSION EPOCH FILE...

An installer (.msi) carries the time of its build, which wixl sets, so it
is held to its version and to the program inside it, which must be the one
of the .zip beside it.
"""

import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile


def output(*command):
    return subprocess.run(command, capture_output=True, check=True).stdout


def deb_problems(path, version, epoch):
    found = output("dpkg-deb", "-f", path, "Version").decode().strip()
    if found != version:
        return "version %s" % found
    data = tarfile.open(fileobj=io.BytesIO(output("dpkg-deb", "--fsys-tarfile", path)))
    stamps = {member.mtime for member in data.getmembers()}
    return None if stamps == {epoch} else "time stamps %s" % sorted(stamps)


def rpm_problems(path, version, epoch):
    found = output("rpm", "-qp", "--qf", "%{VERSION} %{BUILDTIME}", path).decode().split()
    if found[0] != version:
        return "version %s" % found[0]
    return None if int(found[1]) == epoch else "build time %s" % found[1]


def zip_program(path):
    with zipfile.ZipFile(path) as archive:
        names = [name for name in archive.namelist() if name.endswith("/Vorlix.exe")]
        return hashlib.sha256(archive.read(names[0])).hexdigest() if names else None


def zip_problems(path, version, epoch):
    if not os.path.basename(path).startswith("vorlix-%s-" % version):
        return "version"
    # Zip keeps local time, in two-second steps.
    stamp = time.localtime(epoch)[:5] + (time.localtime(epoch).tm_sec // 2 * 2,)
    with zipfile.ZipFile(path) as archive:
        stamps = {entry.date_time for entry in archive.infolist()}
    return None if stamps == {stamp} else "time stamps %s" % sorted(stamps)


def msi_problems(path, version, _epoch):
    properties = output("msiinfo", "export", path, "Property").decode().splitlines()
    found = [line.split("\t")[1] for line in properties if line.startswith("ProductVersion\t")]
    if found != [version]:
        return "version %s" % found
    zips = [name for name in os.listdir(os.path.dirname(path) or ".") if name.endswith(".zip")]
    if len(zips) != 1:
        return "no .zip beside it to compare its program with"
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["msiextract", "-C", folder, path], check=True, stdout=subprocess.DEVNULL)
        programs = [os.path.join(where, "Vorlix.exe") for where, _, names in os.walk(folder)
                    if "Vorlix.exe" in names]
        with open(programs[0], "rb") as file:
            program = hashlib.sha256(file.read()).hexdigest()
    if program != zip_program(os.path.join(os.path.dirname(path), zips[0])):
        return "a Vorlix.exe that is not the one of %s" % zips[0]
    return None


CHECKS = {".deb": deb_problems, ".rpm": rpm_problems, ".zip": zip_problems, ".msi": msi_problems}


def main():
    version, epoch, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    stale = []
    for path in files:
        problem = CHECKS[os.path.splitext(path)[1]](path, version, epoch)
        if problem:
            stale.append("%s (%s)" % (path, problem))
    if stale:
        sys.exit("not built from this tree (version %s, SOURCE_DATE_EPOCH %d): %s"
                 % (version, epoch, ", ".join(stale)))


if __name__ == "__main__":
    main()

"""Every package, as it is released: its files, machine, checker and, when
the release is signed, its signatures. A file whose very bytes passed the
same checker before (build/packages/checked) is not checked again."""

import hashlib
import os
import re
import subprocess

from . import apart, tools
from .errors import ReleaseError
from .folder import sha256

CHECKER = "tests/package/check_package.py"
CHECKER_INPUTS = (CHECKER, "packaging/rpm/vorlix.rpmlintrc", "packaging/rpm/vorlix-rpmlint.toml")


def checker_digest(tree):
    digest = hashlib.sha256()
    for name in CHECKER_INPUTS:
        with open(os.path.join(tree, name), "rb") as file:
            digest.update(file.read())
    return digest.hexdigest()


def stamp(path, checker, signed):
    return "%s %s %s" % (sha256(path), checker, "--signed" if signed else "unsigned")


def check(tree, paths, signed_kinds, work):
    """signed_kinds: the endings of the packages that carry signatures."""
    checked = os.path.join(tree, "build", "packages", "checked")
    try:
        with open(checked) as file:
            known = set(file.read().splitlines())
    except OSError:
        known = set()
    checker = checker_digest(tree)
    log = os.path.join(work, "check.log")
    for path in paths:
        signed = os.path.splitext(path)[1] in signed_kinds
        mark = stamp(path, checker, signed)
        if mark in known:
            continue
        # The checker is the tree's code: it runs on the build side, and its
        # verdict can only stop the release (what is signed is the
        # release's own to check).
        command = apart.wrap(["python3", os.path.join(tree, CHECKER), "--package", path]
                             + (["--signed"] if signed else []), tree, readable=[os.path.dirname(path)])
        with open(log, "w") as file:
            result = tools.run(command, cwd=tree, stdout=file, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            with open(log, errors="replace") as file:
                lines = file.read().splitlines()
            said = [line for line in lines if re.search(r" E: |: error|^[^ ]*check_package.py: ", line)][:5]
            raise ReleaseError("%s does not pass its checks: %s" % (os.path.basename(path),
                                                                      " ".join(said + lines[-3:])))
        os.makedirs(os.path.dirname(checked), exist_ok=True)
        with open(checked, "a") as file:
            file.write(mark + "\n")
        known.add(mark)

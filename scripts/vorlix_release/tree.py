"""The tree a release is made from: its commit, its version, the time of its
commit, and the source release made from it."""

import os
import re
import subprocess

from . import tools
from .errors import ReleaseError
from .tools import output

VERSION = re.compile(r"^project\(Vorlix VERSION ([0-9.]+)", re.MULTILINE)


def git(tree, *arguments):
    return output(["git", "-C", tree] + list(arguments))


def require_commit(tree):
    try:
        git(tree, "rev-parse", "--verify", "-q", "HEAD")
    except (subprocess.CalledProcessError, FileNotFoundError):
        raise ReleaseError("%s is not a git checkout with a commit: a release is made from a commit" % tree)


def changes(tree):
    """What `git status` lists: changes that are not committed, and new files."""
    try:
        return git(tree, "status", "--porcelain", "--untracked-files=normal")
    except subprocess.CalledProcessError:
        raise ReleaseError("git status failed")


def version(cmake_lists_text):
    found = VERSION.search(cmake_lists_text)
    if not found:
        raise ReleaseError("no version in CMakeLists.txt")
    return found.group(1)


def commit_time(tree):
    try:
        return int(git(tree, "log", "-1", "--format=%ct").strip())
    except (subprocess.CalledProcessError, ValueError):
        raise ReleaseError("no time of the commit of %s" % tree)


def source_date_epoch(commit, inherited):
    """The release's time is its commit's. One given in the environment that
    differs would stamp the packages with another time and let --no-build
    take packages of another commit, so it stops the release."""
    if inherited is not None and inherited != str(commit):
        raise ReleaseError("SOURCE_DATE_EPOCH is %s in the environment, but the commit's time is %d: a release "
                           "carries its commit's time; unset SOURCE_DATE_EPOCH" % (inherited or '""', commit))
    return commit


def write_tarball(tree, version, epoch, path, work):
    """The commit's tree, with the commit's time beside it for a build that
    has no git, and the same bytes whatever the releaser's git settings."""
    folder = os.path.join(work, "source")
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "SOURCE_DATE_EPOCH")
    with open(stamp, "w") as file:
        file.write("%d\n" % epoch)
    with open(path, "wb") as tarball:
        archive = tools.start(["git", "-C", tree, "-c", "core.autocrlf=false", "-c", "core.eol=lf", "archive",
                                    "--format=tar", "--prefix=vorlix-%s/" % version, "--add-file=" + stamp, "HEAD"],
                                   stdout=subprocess.PIPE)
        compressed = tools.run(["gzip", "-9n"], stdin=archive.stdout, stdout=tarball)
        archive.stdout.close()
        if tools.finished(archive) != 0 or compressed.returncode != 0:
            raise ReleaseError("making %s failed" % os.path.basename(path))

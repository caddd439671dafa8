"""The tree a release is made from: its commit, its version, the time of its
commit, and the source release made from it.

git runs with none of the releaser's settings: no variable of the
environment (GIT_DIR, GIT_WORK_TREE, ...), no system or global
configuration. What the tree is, and the tarball made of it, are judged in
a fresh repository of the release's own, in the work folder, which borrows
the tree's objects and holds nothing else (no configuration, no
info/attributes, no index of the releaser's): only the commit's own
.gitattributes and .gitignore files take part, so the same commit gives the
same judgement and the same tarball, byte for byte, whoever makes it."""

import os
import re
import subprocess

from . import tools
from .errors import ReleaseError

VERSION = re.compile(r"^project\(Vorlix VERSION ([0-9.]+)", re.MULTILINE)

# Settings that would otherwise come from files the releaser may have
# ($XDG_CONFIG_HOME/git/attributes and ignore), and the conversions that
# only the commit's own .gitattributes may ask for.
SETTINGS = ["-c", "core.attributesFile=/dev/null", "-c", "core.excludesFile=/dev/null", "-c", "core.autocrlf=false",
            "-c", "core.eol=lf", "-c", "core.fileMode=true", "-c", "core.symlinks=true"]


def environment(extra=None):
    """The environment git runs in: the release's, less every GIT_ variable,
    with no system or global configuration."""
    values = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
    values.update(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C")
    values.update(extra or {})
    return values


def git(tree, *arguments, **options):
    return tools.output(["git", "-C", tree] + SETTINGS + list(arguments), env=environment(options.pop("env", None)),
                        **options)


def require_commit(tree):
    try:
        git(tree, "rev-parse", "--verify", "-q", "HEAD^{commit}")
    except (subprocess.CalledProcessError, FileNotFoundError):
        raise ReleaseError("%s is not a git checkout with a commit: a release is made from a commit" % tree)


class Fresh:
    """A bare repository in WORK that borrows the objects of TREE's and holds
    its commit; an index of the commit of its own, to compare TREE with."""

    def __init__(self, tree, work):
        self.tree = tree
        self.path = os.path.join(work, "repository.git")
        self.index = os.path.join(work, "repository.index")
        try:
            self.commit = git(tree, "rev-parse", "--verify", "HEAD^{commit}").strip()
            objects = os.path.join(git(tree, "rev-parse", "--path-format=absolute", "--git-common-dir").strip(),
                                   "objects")
            if not os.path.isdir(self.path):
                tools.output(["git", "init", "-q", "--bare", "--template=", self.path], env=environment())
                with open(os.path.join(self.path, "objects", "info", "alternates"), "w") as file:
                    file.write(objects + "\n")
        except (subprocess.CalledProcessError, OSError) as error:
            raise ReleaseError("cannot read the commit of %s: %s" % (tree, error))

    def git(self, *arguments, worktree=False, text=True):
        command = ["git", "--git-dir=" + self.path] + (["--work-tree=" + self.tree] if worktree else []) + SETTINGS
        result = tools.run(command + list(arguments), cwd=self.tree, capture_output=True, text=text,
                           env=environment({"GIT_INDEX_FILE": self.index}))
        if result.returncode != 0:
            raise ReleaseError("git %s failed: %s" % (arguments[0], result.stderr.strip()))
        return result.stdout

    def differences(self):
        """What in TREE is not the commit: a change, a file gone, a new file
        that the commit's .gitignore files do not ignore; as `git status
        --porcelain` lists them."""
        self.git("read-tree", self.commit)
        self.git("update-index", "-q", "--refresh", worktree=True)
        changed = self.git("diff-files", "--name-status", "-z", worktree=True).split("\0")
        listed = ["%s %s" % (status, path) for status, path in zip(changed[0::2], changed[1::2])]
        new = self.git("ls-files", "-z", "--others", "--exclude-per-directory=.gitignore", worktree=True)
        return listed + ["?? %s" % path for path in new.split("\0") if path]


def hidden_entries(tree):
    """The entries of the tree's own index that git is told not to look at
    (skip-worktree or assume-unchanged): their changes would not show."""
    try:
        listing = git(tree, "ls-files", "-v", "-z")
    except subprocess.CalledProcessError as error:
        raise ReleaseError("git ls-files failed: %s" % (error.stderr or "").strip())
    return [entry[2:] for entry in listing.split("\0") if entry and (entry[0].islower() or entry[0] == "S")]


def changes(tree, work):
    """Why the tree is not its commit, one line each; empty when it is."""
    hidden = hidden_entries(tree)
    if hidden:
        raise ReleaseError("the index of %s tells git to skip or assume unchanged %s, so changes there would not "
                           "show: clear that (git update-index --no-skip-worktree --no-assume-unchanged)"
                           % (tree, ", ".join(hidden)))
    return Fresh(tree, work).differences()


def version(cmake_lists_text):
    found = VERSION.search(cmake_lists_text)
    if not found:
        raise ReleaseError("no version in CMakeLists.txt")
    return found.group(1)


def commit_time(tree):
    try:
        return int(git(tree, "show", "-s", "--format=%ct", "HEAD^{commit}").strip())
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
    has no git, made by git archive in the fresh repository, so that the
    same commit gives the same bytes whatever the releaser's git settings."""
    os.makedirs(work, exist_ok=True)
    fresh = Fresh(tree, work)
    folder = os.path.join(work, "source")
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "SOURCE_DATE_EPOCH")
    with open(stamp, "w") as file:
        file.write("%d\n" % epoch)
    os.chmod(stamp, 0o644)
    with open(path, "wb") as tarball:
        archive = tools.start(["git", "--git-dir=" + fresh.path] + SETTINGS + ["-c", "tar.umask=002", "archive",
                              "--format=tar", "--prefix=vorlix-%s/" % version, "--add-file=" + stamp, fresh.commit],
                              stdout=subprocess.PIPE, env=environment())
        compressed = tools.run(["gzip", "-9n"], stdin=archive.stdout, stdout=tarball)
        archive.stdout.close()
        if tools.finished(archive) != 0 or compressed.returncode != 0:
            raise ReleaseError("making %s failed" % os.path.basename(path))

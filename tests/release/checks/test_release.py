"""What the release writes and when it refuses, as a maintainer runs it,
after scripts/release has made the packages (used here through --no-build)
and the release in DIST. What the release's modules decide alone (which
folder may be replaced, the swap and the signals and SIGKILL around it, a
tree that is not its commit) is held by their unit tests, with the real
driver; here are the cases that need the real build trees, real tools or
the real git settings of a releaser:
  - a SOURCE_DATE_EPOCH of another time, a machine without wixl, and a tree
    with an uncommitted change each stop the release before DIR is touched;
  - a release made by --allow-uncommitted in a relative --dist is whole,
    marked not for publishing, and leaves nothing beside DIR or in TMPDIR;
  - a record of a link that is not the package's, a target that packaged
    nothing, and packages built from another commit are refused, naming
    them;
  - the releaser's settings (umask 000, a tar umask of 0 in the global git
    configuration, export-ignore in .git/info/attributes, GIT_DIR and
    GIT_WORK_TREE of another repository, a zone 14 hours ahead of UTC)
    change none of the release's bytes or modes."""

import hashlib
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from suite import TOP, lacks, needs
from vorlix_release import tree


def release_bytes(folder):
    """Every entry of FOLDER with its mode, and every file's checksum."""
    found = []
    for where, folders, names in os.walk(folder):
        for name in sorted(folders + names):
            path = os.path.join(where, name)
            status = os.lstat(path)
            line = "%s %s" % (stat.filemode(status.st_mode), os.path.relpath(path, folder))
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as file:
                    line += " " + hashlib.sha256(file.read()).hexdigest()
            found.append(line)
    return sorted(found)


def beside(folder):
    return sorted(os.listdir(folder))


class Releaser:
    """Runs the release, each run with a work folder in the check's TMPDIR."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.temporary = os.path.join(scratch, "tmp")
        os.mkdir(self.temporary)

    def run(self, tree_top, *arguments, environment=None, cwd=None, prefix=()):
        given = dict(os.environ, TMPDIR=self.temporary)
        given.pop("SOURCE_DATE_EPOCH", None)
        given.update(environment or {})
        done = subprocess.run(list(prefix) + [os.path.join(tree_top, "scripts", "release"), "--no-build"]
                              + list(arguments), cwd=cwd or tree_top, env=given, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def work_folders(self):
        return [name for name in os.listdir(self.temporary) if name.startswith("vorlix-release.")]


def git(where, *arguments):
    subprocess.run(["git", "-C", where, "-c", "user.name=test", "-c", "user.email=test@example.org"]
                   + list(arguments), check=True, capture_output=True)


@pytest.fixture(scope="module")
def setting(dist, tmp_path_factory):
    needs("git", "unshare")
    scratch = str(tmp_path_factory.mktemp("release"))
    releaser = Releaser(scratch)
    # This tree is a trial where it is not its commit, as the release judges it.
    with tempfile.TemporaryDirectory() as work:
        trial = ["--allow-uncommitted"] if tree.changes(TOP, work) else []
    # A previous release, in a folder of the caller's.
    caller = os.path.join(scratch, "caller")
    os.mkdir(caller)
    shutil.copytree(dist, os.path.join(caller, "out"), symlinks=True)
    # A clone of this commit with the packages, link records and caches
    # (which the records of the builds read) that the workflows made here,
    # for the cases that change a tree.
    clone = os.path.join(scratch, "clone")
    subprocess.run(["git", "-c", "advice.detachedHead=false", "clone", "-q", "--no-hardlinks", TOP, clone], check=True)
    shutil.copytree(os.path.join(TOP, "build", "packages"), os.path.join(clone, "build", "packages"))
    for name in os.listdir(os.path.join(TOP, "build")):
        record = os.path.join(TOP, "build", name, "linked-components.json")
        if os.path.isfile(record):
            os.makedirs(os.path.join(clone, "build", name), exist_ok=True)
            for kept in ("linked-components.json", "CMakeCache.txt"):
                shutil.copy(os.path.join(TOP, "build", name, kept), os.path.join(clone, "build", name, kept))
    return {"releaser": releaser, "trial": trial, "caller": caller, "previous": release_bytes(os.path.join(caller, "out")),
            "previous_folder": os.stat(os.path.join(caller, "out")).st_ino, "clone": clone, "scratch": scratch}


def test_a_source_date_epoch_of_another_time_stops_the_release(setting):
    epoch = tree.commit_time(TOP)
    out = os.path.join(setting["caller"], "out")
    code, said = setting["releaser"].run(TOP, *setting["trial"], "--dist", out,
                                         environment={"SOURCE_DATE_EPOCH": str(epoch - 60)})
    assert code == 1, said
    assert "SOURCE_DATE_EPOCH is %d" % (epoch - 60) in said and "the commit's time is %d" % epoch in said, said
    assert release_bytes(out) == setting["previous"]


def test_a_machine_without_wixl_cannot_pass_for_a_whole_release(setting):
    wixl = shutil.which("wixl")
    assert wixl, "wixl is not installed, so its absence cannot be shown"
    if os.getuid() != 0:
        lacks("root, to hide wixl in a mount namespace")
    out = os.path.join(setting["caller"], "out")
    code, said = setting["releaser"].run(TOP, *setting["trial"], "--dist", out, prefix=(
        "unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind /dev/null "$1" && shift && '
        'exec "$@"', "-", wixl))
    assert code == 1 and "missing wixl" in said, said
    assert release_bytes(out) == setting["previous"]


def test_a_tree_with_an_uncommitted_change_is_refused(setting):
    clone = setting["clone"]
    with open(os.path.join(clone, "README.md"), "a") as file:
        file.write("a change\n")
    try:
        code, said = setting["releaser"].run(clone, "--dist", os.path.join(setting["caller"], "out"))
    finally:
        git(clone, "checkout", "-q", "README.md")
    assert code == 1 and "not committed" in said, said
    assert release_bytes(os.path.join(setting["caller"], "out")) == setting["previous"]


@pytest.fixture(scope="module")
def made(setting):
    """A whole release, made by --allow-uncommitted in --dist out/ of the
    caller, where the previous release is."""
    clone, caller = setting["clone"], setting["caller"]
    with open(os.path.join(clone, "notes.txt"), "w") as file:
        file.write("new\n")
    code, said = setting["releaser"].run(clone, "--allow-uncommitted", "--dist", "out/", cwd=caller)
    os.remove(os.path.join(clone, "notes.txt"))
    return code, said, os.path.join(caller, "out")


def test_a_release_in_a_relative_dist_is_whole_and_leaves_nothing(made, setting):
    code, said, out = made
    assert code == 0, said
    assert said.startswith("NOT FOR PUBLISHING") or "\nNOT FOR PUBLISHING" in said, said
    assert "in %s/:" % out in said, said
    assert os.stat(out).st_ino != setting["previous_folder"], "the previous release was not replaced"
    checked = subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=out, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert [name for name in beside(setting["caller"]) if ".new." in name or ".old." in name] == []
    assert setting["releaser"].work_folders() == []


def test_a_record_of_the_link_that_is_not_the_packages_is_refused(made, setting):
    record = os.path.join(setting["clone"], "build", "linux-mipsel", "linked-components.json")
    with open(record) as file:
        kept = file.read()
    changed = kept.replace('"version": "', '"version": "9')
    assert changed != kept, "the record of linux-mipsel names no version to change"
    with open(record, "w") as file:
        file.write(changed)
    try:
        code, said = setting["releaser"].run(setting["clone"], "--dist", made[2])
    finally:
        with open(record, "w") as file:
            file.write(kept)
    assert code == 1, said
    assert "linked-components.json is not the record of the link behind vorlix_" in said and "_mipsel.deb" in said, said


def test_a_target_that_packaged_nothing_fails_the_release(made, setting):
    packages = os.path.join(setting["clone"], "build", "packages", "linux-mipsel")
    held = os.path.join(setting["scratch"], "held")
    os.mkdir(held)
    debs = [name for name in os.listdir(packages) if name.endswith(".deb")]
    for name in debs:
        os.rename(os.path.join(packages, name), os.path.join(held, name))
    before = release_bytes(made[2])
    try:
        code, said = setting["releaser"].run(setting["clone"], "--dist", made[2])
    finally:
        for name in debs:
            os.rename(os.path.join(held, name), os.path.join(packages, name))
    assert code == 1 and "linux-mipsel workflow did not package vorlix_" in said, said
    assert release_bytes(made[2]) == before


def test_the_releasers_settings_change_no_byte_or_mode(made, setting):
    scratch, clone = setting["scratch"], setting["clone"]
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    # The releaser's global git configuration, which reaches the release's
    # git through GIT_CONFIG_GLOBAL whatever home its tools get.
    with open(os.path.join(home, ".gitconfig"), "w") as file:
        file.write("[tar]\n\tumask = 0\n")
    other = os.path.join(scratch, "other")
    subprocess.run(["git", "init", "-q", other], check=True)
    git(other, "commit", "-q", "--allow-empty", "-m", "another")
    attributes = os.path.join(clone, ".git", "info", "attributes")
    with open(attributes, "w") as file:
        file.write("src export-ignore\nLICENSE export-ignore\n")
    into = os.path.join(scratch, "settings", "out")
    try:
        code, said = setting["releaser"].run(
            clone, "--dist", into, prefix=("sh", "-c", 'umask 000 && exec "$@"', "-"),
            environment={"HOME": home, "GIT_CONFIG_GLOBAL": os.path.join(home, ".gitconfig"),
                         "GIT_DIR": os.path.join(other, ".git"), "GIT_WORK_TREE": other,
                         "TZ": "Pacific/Kiritimati"})
    finally:
        os.remove(attributes)
    assert code == 0, said
    assert release_bytes(into) == release_bytes(made[2])


def test_packages_of_another_commit_are_refused(made, setting):
    clone = setting["clone"]
    epoch = tree.commit_time(clone)
    later = os.path.join(setting["scratch"], "later")
    # A commit of another second: another time.
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", clone, later], check=True)
    shutil.copytree(os.path.join(clone, "build"), os.path.join(later, "build"), symlinks=True)
    environment = dict(os.environ, GIT_COMMITTER_DATE="@%d +0000" % (epoch + 1), GIT_AUTHOR_DATE="@%d +0000" % (epoch + 1))
    subprocess.run(["git", "-C", later, "-c", "user.name=test", "-c", "user.email=test@example.org", "commit", "-q",
                    "--allow-empty", "-m", "a later commit"], check=True, env=environment)
    code, said = setting["releaser"].run(later, "--dist", made[2])
    assert code == 1 and "not built from" in said, said
    code, said = setting["releaser"].run(later, "--dist", made[2], environment={"SOURCE_DATE_EPOCH": str(epoch)})
    assert code == 1, said
    assert "SOURCE_DATE_EPOCH is %d" % epoch in said and "the commit's time is %d" % (epoch + 1) in said, said
    assert setting["releaser"].work_folders() == [], "a release left its work folder"

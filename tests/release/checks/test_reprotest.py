"""The packages of the native, the Windows and one cross target, and each
program, built by reprotest from the source release of this tree's commit
twice: once plainly, once under every variation that reprotest knows (+all:
build path, time a year or more ahead, time zone, locale, umask 0002, another
user and group, host and domain name, kernel and machine that uname reports,
number of CPUs, HOME, PATH, the order in which the file system lists each
folder). Every file must be the same bytes; a difference shows diffoscope's
report. The second user exists only in the namespace of
tests/release/with_build_user.sh."""

import glob
import os
import subprocess
import tarfile

import pytest

from suite import TOP, lacks, needs
from vorlix_release import targets as release_targets, tree

TARGETS = os.environ.get("VORLIX_REPROTEST_TARGETS", "default windows linux-arm64").split()
USER = "vorlix-reprotest"


@pytest.fixture(scope="module")
def source_tree(version, tmp_path_factory):
    """The source release, as the release makes it, unpacked."""
    scratch = str(tmp_path_factory.mktemp("reprotest"))
    tarball = os.path.join(scratch, "vorlix.tar.gz")
    tree.write_tarball(TOP, version, tree.commit_time(TOP), tarball, tarball + ".work")
    with tarfile.open(tarball) as archive:
        archive.extractall(scratch)
    return os.path.join(scratch, "vorlix-" + version), scratch


@pytest.mark.parametrize("target", TARGETS)
def test_the_packages_are_the_same_bytes_under_every_variation(target, source_tree, version):
    needs("reprotest", "diffoscope", "disorderfs", "fusermount", "sudo", "faketime", "setarch", "unshare")
    if os.getuid() != 0:
        lacks("root, for reprotest's second user")
    source, scratch = source_tree
    # The files that the release takes from the target, as the release names
    # them, and the target's program as the build leaves it, unstripped:
    # reprotest fails when the build did not make one.
    files = ["build/packages/%s/%s" % (target, name) for name in release_targets.listing(source, target, version).files]
    files.append("build/%s/%s" % (target, "Vorlix.exe" if target == "windows" else "Vorlix"))
    temporary = os.path.join(scratch, target + ".tmp")
    os.mkdir(temporary)
    store = os.path.join(scratch, target + ".store")
    environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    done = subprocess.run(
        ["bash", os.path.join(TOP, "tests", "release", "with_build_user.sh"), USER, temporary,
         "reprotest", "--verbosity=1", "--store-dir=" + store,
         "--variations=+all,user_group.available+=%s:%s,domain_host.use_sudo=1" % (USER, USER),
         "--source-root=" + source,
         "cmake --preset %s -DBUILD_TESTING=OFF && cmake --build --preset %s && cpack --preset %s"
         % (target, target, target), " ".join(files)],
        cwd=TOP, env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        reports = sorted(glob.glob(os.path.join(store, "*.diffoscope.out")))
        shown = "".join(open(report).read() for report in reports) or "\n".join(
            line for line in (done.stdout + done.stderr).splitlines() if not line.startswith("    "))[-8000:]
        pytest.fail("reprotest +all, with a second user: the %s packages differ\n%s" % (target, shown))

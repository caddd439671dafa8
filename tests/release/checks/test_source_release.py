"""The packages of the release, of the native target and of one cross
target (linux-arm64), each rebuilt as a rebuilder would, from the source
release and the record of that target's build (its .buildinfo) alone:
  - making the source release again gives the same tarball, byte for byte;
  - mmdebstrap makes a fresh Debian root holding the packages that the
    record names, at its versions, and nothing else (for the cross target,
    with its architecture as a foreign one: musl-dev:arm64);
  - there, without a network, without git, as a user other than root with
    umask 0002, on a file system of another kind (tmpfs), the tarball builds
    Vorlix alone, which answers as it should, and then the target's packages;
  - those are the released ones, byte for byte, and pass sha256sum -c with
    the record's checksums.
Where the release holds no record of a target's build, one is made of this
machine with the release's own module, as the release makes it.

The Debian packages come from this machine's apt cache (read, never
written), then from Debian's archive, and are kept in
build/source-release/debian-packages/ for the next run. A version that the
archive no longer serves and the cache does not hold is packed again from
this machine's installed files with dpkg-repack, and named."""

import glob
import os
import re
import shlex
import shutil
import subprocess

import pytest

from suite import TOP, lacks, needs
from debian import deb822
from vorlix_release import buildinfo, contents, tree

CACHE = os.path.join(TOP, "build", "source-release", "debian-packages")
REBUILDER = 60000
# The targets rebuilt: the native one and a cross one, whose root holds a
# cross compiler and the C library of another architecture.
REBUILT = ("default", "linux-arm64")


def run(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, **options)


def difference(made, released):
    """How the file MADE differs from RELEASED: "" for the same bytes, else
    their sizes and the first offset where they differ. (Said so, rather than
    by comparing the bytes in the assertion, whose explanation pytest would
    work out for minutes on files this size.)"""
    with open(made, "rb") as file:
        ours = file.read()
    with open(released, "rb") as file:
        theirs = file.read()
    if ours == theirs:
        return ""
    first = next((at for at, (one, other) in enumerate(zip(ours, theirs)) if one != other), min(len(ours), len(theirs)))
    return "%s (%d bytes) and %s (%d bytes) differ from byte %d on" % (made, len(ours), released, len(theirs), first)


@pytest.fixture(scope="module")
def source(version, tmp_path_factory):
    scratch = str(tmp_path_factory.mktemp("source-release"))
    return {"scratch": scratch, "tarball": "vorlix-%s.tar.gz" % version, "epoch": tree.commit_time(TOP)}


@pytest.fixture(scope="module", params=REBUILT)
def rebuild(request, source, targets, tmp_path_factory):
    """What the rebuild of one target starts from: its name, the files it
    packages, and a scratch folder of its own."""
    needs("mmdebstrap", "apt-get", "apt-ftparchive", "dpkg-repack", "unshare", "chroot")
    if os.getuid() != 0:
        lacks("root, for the rebuild in a fresh Debian root")
    named = [target for target in targets if target.name == request.param]
    assert named, "the release has no %s target" % request.param
    scratch = str(tmp_path_factory.mktemp("rebuild-" + request.param))
    os.chmod(scratch, 0o755)
    return dict(source, scratch=scratch, target=request.param, files=named[0].files)


def test_making_the_source_release_again_gives_the_same_tarball(source, dist, version):
    again = os.path.join(source["scratch"], "again", source["tarball"])
    tree.write_tarball(TOP, version, source["epoch"], again, again + ".work")
    differs = difference(again, os.path.join(dist, source["tarball"]))
    assert not differs, "making the source release again gives another %s: %s" % (source["tarball"], differs)


@pytest.fixture(scope="module")
def record(rebuild, dist, version):
    """The target's record, the packages it names, and the builder's
    architecture (the record of a cross target is named by the target's)."""
    architecture = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
    path = os.path.join(dist, contents.buildinfo_name(version, rebuild["files"]))
    if not os.path.exists(path):
        print("%s holds no %s: it is made of this machine, as the release makes it"
              % (dist, os.path.basename(path)))
        path = os.path.join(rebuild["scratch"], os.path.basename(path))
        buildinfo.write(path, rebuild["target"], version, rebuild["epoch"],
                        [os.path.join(dist, name) for name in rebuild["files"]])
    wanted = buildinfo.installed_build_depends(path)
    assert wanted, "the record %s names no package" % os.path.basename(path)
    return path, wanted, architecture


def qualified(named):
    """A name of the record as (package, architecture): the architecture that
    it names (musl-dev:arm64), or None for the builder's or all."""
    package, _, architecture = named.partition(":")
    return package, architecture or None


def repacked_name(named, version):
    package, foreign = qualified(named)
    return "%s_%s_%s.deb" % (package, version.replace(":", "%3a"), "repacked-" + foreign if foreign else "repacked")


def cached(named, version, folder, architecture):
    """The package NAME=VERSION in FOLDER, of the architecture that the name
    gives, or else of the builder's or of all (apt writes an epoch's colon as
    %3a), or None."""
    package, foreign = qualified(named)
    kinds = (foreign,) if foreign else (architecture, "all")
    for kind in kinds:
        found = glob.glob(os.path.join(folder, "%s_%s_%s.deb" % (package, version.replace(":", "%3a"), kind)))
        if found:
            return found[0]
    found = os.path.join(folder, repacked_name(named, version))
    return found if os.path.exists(found) else None


def repack(name, destination, scratch):
    """An installed package packed again (dpkg-repack). On a merged /usr the
    folders /bin, /lib and /sbin that a package ships are links to usr/,
    which dpkg-repack copies as links and which the root being made already
    has: they go back to being folders, as in Debian's own package."""
    work = os.path.join(scratch, "repack-" + name.replace(":", "-"))
    os.makedirs(work)
    if run(["dpkg-repack", "--generate", name], cwd=work).returncode != 0:
        return False
    (packed,) = glob.glob(os.path.join(work, "dpkg-repack.*"))
    for top in os.listdir(packed):
        path = os.path.join(packed, top)
        if os.path.islink(path) and os.readlink(path) == "usr/" + top:
            os.remove(path)
            os.mkdir(path)
    ok = run(["dpkg-deb", "--build", packed, destination]).returncode == 0
    shutil.rmtree(work)
    return ok


@pytest.fixture(scope="module")
def repository(rebuild, record):
    """A flat repository of every package that the record names."""
    _, wanted, architecture = record
    scratch = rebuild["scratch"]
    os.makedirs(CACHE, exist_ok=True)
    apt_own = ["-o", "Dir::Cache=%s/apt-cache" % scratch, "-o", "Dir::Cache::pkgcache=", "-o",
               "Dir::Cache::srcpkgcache=", "-o", "Debug::NoLocking=1"]
    os.makedirs(os.path.join(scratch, "apt-cache", "archives", "partial"))
    fetch, from_machine = [], 0
    for name, version in wanted:
        if cached(name, version, CACHE, architecture):
            continue
        found = cached(name, version, "/var/cache/apt/archives", architecture)
        if found:
            shutil.copy(found, CACHE)
            from_machine += 1
        else:
            fetch.append("%s=%s" % (name, version))
    gone = []
    if fetch:
        # One apt-get fetches them all; it refuses the whole list when the
        # archive no longer serves a version, naming each (by its package
        # and architecture, libc6:i386, or its package alone for the
        # builder's): those are taken out, and the rest fetched again.
        said = run(["apt-get"] + apt_own + ["-qq", "download"] + fetch, cwd=CACHE)
        refused = {(found.group(2), found.group(3) or None, found.group(1)) for found in
                   re.finditer(r"^E: Can't find a source to download version '(.*)' of '([^:']*)(?::([^']*))?'",
                               said.stderr, re.M)}

        def was_refused(named):
            name, version = named.split("=", 1)
            package, foreign = qualified(name)
            return {(package, foreign or architecture, version), (package, foreign, version)} & refused

        gone = [named for named in fetch if was_refused(named)]
        rest = [named for named in fetch if named not in gone]
        if gone and rest:
            run(["apt-get"] + apt_own + ["-qq", "download"] + rest, cwd=CACHE)
    repacked = []
    for named in gone:
        name, version = named.split("=", 1)
        installed = run(["dpkg-query", "-W", "-f=${Version}", name]).stdout
        if installed == version and repack(name, os.path.join(CACHE, repacked_name(name, version)), scratch):
            repacked.append(named)
    print("Debian packages: %d named, %d taken from the apt cache, %d downloaded now, %d packed again from this "
          "machine (the archive no longer serves them): %s"
          % (len(wanted), from_machine, len(fetch), len(repacked), " ".join(repacked) or "none"))
    folder = os.path.join(scratch, "repository")
    os.mkdir(folder)
    missing = []
    for name, version in wanted:
        deb = cached(name, version, CACHE, architecture)
        fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"]).stdout.split() if deb else []
        package, foreign = qualified(name)
        if fields[:4] != ["Package:", package, "Version:", version] or \
                (foreign and fields[4:] != ["Architecture:", foreign]):
            missing.append("%s=%s" % (name, version))
            continue
        shutil.copy(deb, folder)
    with open(os.path.join(folder, "Packages"), "w") as file:
        subprocess.run(["apt-ftparchive", "packages", "."], cwd=folder, stdout=file, check=True)
    return folder, missing


def test_every_package_that_the_record_names_is_there_at_its_version(repository):
    assert repository[1] == []


@pytest.fixture(scope="module")
def root(rebuild, record, repository):
    """A Debian root of exactly the record's packages. The custom variant
    installs what it is given and nothing else, and sets up no merged /usr
    of its own, which Debian 12's usr-is-merged requires: the hook that
    mmdebstrap ships does."""
    _, wanted, architecture = record
    path = os.path.join(rebuild["scratch"], "root")
    # The builder's architecture first, then each other one that the record
    # names a package of (musl-dev:arm64).
    architectures = [architecture] + sorted({qualified(name)[1] for name, _ in wanted} - {None, architecture})
    made = run(["mmdebstrap", "--mode=root", "--variant=custom", "--architectures=" + ",".join(architectures),
                "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr",
                "--include=" + ",".join(name for name, _ in wanted), "bookworm", path,
                "deb [trusted=yes] copy://%s ./" % repository[0]])
    assert made.returncode == 0, "mmdebstrap could not make the root:\n" + made.stderr[-3000:]
    return path


def test_the_root_holds_exactly_the_packages_of_the_record(root, record):
    listed = run(["chroot", root, "dpkg-query", "-W", "-f=${Package} ${Architecture} ${Version}\n"]).stdout
    # Named as the record names them: with the architecture where it is
    # another than the builder's.
    installed = ["%s=%s" % (buildinfo.key(name, package_architecture, record[2]), version)
                 for name, package_architecture, version in (line.split() for line in listed.splitlines())]
    assert sorted(installed) == sorted("%s=%s" % pair for pair in record[1])


@pytest.fixture(scope="module")
def rebuilt(rebuild, root, dist, version):
    """The tarball unpacked and built in the root, by the rebuilder, offline
    (a network namespace of its own), with the root's own /proc, on a tmpfs
    (a rebuilder's file system is not the release's: its folders have other
    sizes than those of ext4, say). Each step's exit code and output."""
    with open(os.path.join(root, "etc", "passwd"), "a") as file:
        file.write("rebuilder:x:%d:%d:Rebuilder:/build:/bin/sh\n" % (REBUILDER, REBUILDER))
    with open(os.path.join(root, "etc", "group"), "a") as file:
        file.write("rebuilder:x:%d:\n" % REBUILDER)
    build = os.path.join(root, "build")
    os.mkdir(build)
    source = "/build/vorlix-" + version
    steps = [("unpack", "cd /build && tar -xzf " + rebuild["tarball"]),
             ("program", "cd %s && cmake --workflow --preset program" % source),
             ("packages", "cd {0} && cmake --preset {1} -DBUILD_TESTING=OFF && cmake --build --preset {1} "
                          "&& cpack --preset {1}".format(source, rebuild["target"]))]
    # One namespace for all of it, where the tmpfs goes when it ends.
    script = ('mount -n -t tmpfs -o mode=755 tmpfs "$1/build" && cp "$2" "$1/build/" && chown -R %d:%d "$1/build" '
              '&& mount -t proc proc "$1/proc" || exit 1\n' % (REBUILDER, REBUILDER))
    for name, command in steps:
        script += ('chroot "$1" setpriv --reuid=%d --regid=%d --clear-groups env -i PATH=/usr/bin:/bin HOME=/build '
                   'LANG=C.UTF-8 sh -c %s >"$3/%s.log" 2>&1; echo "%s $?" >>"$3/steps"\n'
                   % (REBUILDER, REBUILDER, shlex.quote("umask 0002 && " + command), name, name))
    script += ('test -e "$1%s/.git" && echo "git $?" >>"$3/steps"\n' % source)
    script += 'mkdir "$3/out" && cp -a "$1%s/build/packages/%s/." "$3/out/" 2>/dev/null\n' % (source, rebuild["target"])
    script += ('cp "$1%s/build/program/Vorlix" "$3/Vorlix" 2>/dev/null; exit 0\n' % source)
    scratch = rebuild["scratch"]
    done = run(["unshare", "--net", "--mount", "--pid", "--fork", "--propagation", "private", "sh", "-c", script, "-",
                root, os.path.join(dist, rebuild["tarball"]), scratch])
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(scratch, "steps")) as file:
        codes = dict(line.split() for line in file)
    return codes, scratch


def log(scratch, name):
    with open(os.path.join(scratch, name + ".log")) as file:
        return file.read()[-3000:]


def test_the_source_release_builds_vorlix_alone_offline_without_git(rebuilt):
    codes, scratch = rebuilt
    assert codes.get("unpack") == "0", log(scratch, "unpack")
    assert "git" not in codes, "the unpacked source release holds a git folder"
    assert codes.get("program") == "0", log(scratch, "program")
    program = os.path.join(scratch, "Vorlix")
    for arguments, code, output in ((["00:00", "23:59"], 0, b""), (["23:59", "00:00"], 2, b"Time is not in interval\r\n"),
                                    (["10:00"], 3, b"Error in command string: Invalid parameters count\r\n"
                                                   b"Type \"Vorlix /?\" for more information\r\n")):
        done = subprocess.run([program] + arguments, capture_output=True, stdin=subprocess.DEVNULL)
        assert (done.returncode, done.stdout, done.stderr) == (code, output, b""), arguments


def test_the_packages_rebuilt_there_are_the_released_ones(rebuilt, rebuild, dist, record):
    codes, scratch = rebuilt
    assert codes.get("packages") == "0", log(scratch, "packages")
    assert rebuild["files"], "the %s target packages nothing" % rebuild["target"]
    for name in rebuild["files"]:
        differs = difference(os.path.join(scratch, "out", name), os.path.join(dist, name))
        assert not differs, "%s rebuilt is not the released one: %s" % (name, differs)
    with open(record[0]) as file:
        sums = "".join("%s  %s\n" % (line["sha256"], line["name"]) for line in deb822.BuildInfo(file)["Checksums-Sha256"])
    checked = subprocess.run(["sha256sum", "--strict", "-c"], input=sums, cwd=os.path.join(scratch, "out"),
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr

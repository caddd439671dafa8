"""The apt and dnf repositories that a fleet installs from, tried with the
clients that users run, after scripts/release has built every target (the
releases here take its packages with --no-build):
  - two releases signed with one throwaway key give the same bytes for the
    apt and dnf repositories and the image; SHA256SUMS lists the image and
    the repositories' index files, and the image's digest is in the summary;
  - apt, with a configuration of its own (Dir "root/"), against the
    repository as released and against copies that are unsigned, signed by
    another key, or have InRelease, Packages or a .deb changed, served over
    HTTP on 127.0.0.1: only the good one gives the package; then every
    architecture's package, and an install with mmdebstrap into a minimal
    Debian, whose program answers there;
  - dnf, with gpgcheck and repo_gpgcheck, against the same kinds of copies;
    then installs into an installroot for x86_64 and for aarch64, whose
    program runs under qemu on a Cortex-A53.
The image is tried in test_image.py. GnuPG keeps the sockets of the test's
agents in root's runtime folder, made before the first of them starts (dnf
makes it where there is none, which would move them in the middle of the
test); the testbed gives the test a /run/user of its own."""

import functools
import glob
import gzip
import hashlib
import http.server
import json
import lzma
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time

import pytest

from answers import ANSWER_IDS, ANSWERS, OUTSIDE, assert_runs, run
from clock import window_around
from suite import TOP, lacks, needs
from vorlix_release import contents, facts, targets as release_targets, tree

TOOLS = ("apt-get", "apt-ftparchive", "createrepo_c", "dnf", "rpm", "rpmbuild", "mmdebstrap", "gpg", "gpgconf",
         "qemu-aarch64", "dpkg-deb", "chroot", "sha256sum")
# The machine's own architectures of the packages, and the installroots of
# dnf: each with the options that ask for it and what runs its program.
DNF_ARCHITECTURES = [
    ("x86_64", [], []),
    ("aarch64", ["--forcearch", "aarch64"], ["qemu-aarch64", "-cpu", "cortex-a53"]),
]
NATIVE_DEB = "amd64"


@functools.lru_cache(maxsize=None)
def release_architectures():
    """The Debian architectures of the targets' packages, as the release
    names them: the cases of the apt download are made from them."""
    return release_targets.debian_architectures(facts.listings(TOP))


def pytest_generate_tests(metafunc):
    if "deb_architecture" in metafunc.fixturenames:
        metafunc.parametrize("deb_architecture", release_architectures())


def file_digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def contents_of(path):
    """A file's checksum, or a folder's entries, each with its checksum (a
    link its target), for comparing two releases."""
    assert os.path.lexists(path), "%s is missing" % path
    if not os.path.isdir(path) or os.path.islink(path):
        return file_digest(path)
    found = {}
    for where, folders, names in os.walk(path):
        for name in folders + names:
            entry = os.path.join(where, name)
            relative = os.path.relpath(entry, path)
            if os.path.islink(entry):
                found[relative] = "-> " + os.readlink(entry)
            elif os.path.isdir(entry):
                found[relative] = "folder"
            else:
                found[relative] = file_digest(entry)
    return found


def replace(path, pattern, new, count=0):
    """PATTERN (a regular expression, multi-line) replaced by NEW in the
    file PATH, which must have it."""
    with open(path) as file:
        text = file.read()
    changed, made = re.subn(pattern, new, text, count=count, flags=re.M)
    assert made, "%s has no line /%s/ to change" % (path, pattern)
    with open(path, "w") as file:
        file.write(changed)
    return changed


def flip_byte(path):
    with open(path, "r+b") as file:
        data = bytearray(file.read())
        data[len(data) // 2] ^= 1
        file.seek(0)
        file.write(data)


def agents_below(folder):
    """The gpg-agents of a GnuPG home that is FOLDER or below it (found by
    the --homedir that gpg starts each with): pid and home."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as file:
                words = file.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if os.path.basename(words[0]) != "gpg-agent" or "--homedir" not in words[:-1]:
            continue
        home = words[words.index("--homedir") + 1]
        if home == folder or home.startswith(folder + "/"):
            found.append((int(pid), home))
    return found


def stop_agents(folder):
    """Stops the agents below FOLDER: told to (gpgconf --kill, which does not
    wait), then SIGTERM after 5 s; the ones still there after 10 s."""
    agents = agents_below(folder)
    for _, home in agents:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=5)
    started, termed = time.monotonic(), False
    while agents and time.monotonic() - started < 10:
        if not termed and time.monotonic() - started >= 5:
            for pid, _ in agents:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            termed = True
        time.sleep(0.1)
        agents = agents_below(folder)
    return agents


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    if os.getuid() != 0:
        lacks("root, for apt, dnf and mmdebstrap as they install")
    needs(*TOOLS)
    folder = str(tmp_path_factory.mktemp("channels"))
    yield folder
    # Every agent of the test, dnf's librepo's included (in the cache of
    # each installroot), ends with it.
    left = stop_agents(folder)
    assert not left, "gpg-agents of the test still run: %s" % left


class Keys:
    """A throwaway key made a day before the commit, so that signatures
    made at the commit's time are valid, and another one, in a GnuPG home
    that every command of the test is given."""

    def __init__(self, home):
        self.home = home
        epoch = tree.commit_time(TOP)
        self.generate("Vorlix channel test <channel-test@example.org>", "--faked-system-time", "%d!" % (epoch - 86400))
        self.key = self.fingerprints()[0]
        self.generate("Somebody else <else@example.org>")
        self.other_key = [key for key in self.fingerprints() if key != self.key][-1]

    def gpg(self, *arguments, **options):
        return subprocess.run(["gpg", "--batch"] + list(arguments), stdin=subprocess.DEVNULL, capture_output=True,
                              **options)

    def generate(self, user, *options):
        done = self.gpg(*options, "--passphrase", "", "--quick-gen-key", user, "ed25519", "sign", "0")
        assert done.returncode == 0, done.stderr.decode(errors="replace")

    def fingerprints(self):
        listed = self.gpg("--with-colons", "--list-secret-keys", text=True).stdout
        return [line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:")]


@pytest.fixture(scope="module")
def keys(scratch):
    runtime = "/run/user/%d" % os.getuid()
    if not os.path.isdir(runtime):
        os.makedirs(os.path.dirname(runtime), exist_ok=True)
        os.mkdir(runtime, 0o700)
    home = os.path.join(scratch, "gnupg")
    os.mkdir(home, 0o700)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("GNUPGHOME", home)
        yield Keys(home)


@pytest.fixture(scope="module")
def releases(keys, scratch):
    """Two releases signed with the throwaway key, each its folder, exit
    code and what it printed."""
    with tempfile.TemporaryDirectory() as work:
        trial = ["--allow-uncommitted"] if tree.changes(TOP, work) else []
    made = {}
    for name in ("one", "two"):
        folder = os.path.join(scratch, name)
        done = subprocess.run([os.path.join(TOP, "scripts", "release"), "--no-build"] + trial + ["--dist", folder],
                              cwd=TOP, env=dict(os.environ, VORLIX_GPG_KEY=keys.key), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        made[name] = (folder, done.returncode, done.stdout)
    return made


@pytest.fixture(scope="module")
def one(releases):
    folder, code, said = releases["one"]
    if code != 0:
        pytest.fail("the release signed with the throwaway key failed (exit %d):\n%s" % (code, said[-3000:]))
    return folder


@pytest.mark.parametrize("name", ["one", "two"])
def test_a_release_signed_with_the_throwaway_key_is_made(releases, name):
    _, code, said = releases[name]
    assert code == 0, said


PARTS = {
    "apt": lambda version: contents.APT,
    "rpm": lambda version: contents.RPM,
    "image": contents.image_name,
    "checksums": lambda version: contents.CHECKSUMS,
    "checksums-signature": lambda version: contents.CHECKSUM_SIGNATURE,
}


@pytest.mark.parametrize("part", PARTS)
def test_two_releases_with_one_key_give_the_same_bytes(releases, one, version, part):
    name = PARTS[part](version)
    assert releases["two"][1] == 0, "the second release failed"
    assert contents_of(os.path.join(one, name)) == contents_of(os.path.join(releases["two"][0], name))


def test_the_checksums_hold(one):
    checked = run(["sha256sum", "--quiet", "--strict", "-c", contents.CHECKSUMS], cwd=one)
    assert checked.returncode == 0, (checked.stdout + checked.stderr).decode(errors="replace")


def test_the_checksums_are_signed_by_the_throwaway_key(one, keys):
    done = keys.gpg("--status-fd", "1", "--verify", os.path.join(one, contents.CHECKSUM_SIGNATURE),
                    os.path.join(one, contents.CHECKSUMS), text=True)
    assert re.search(r"^\[GNUPG:\] VALIDSIG %s " % keys.key, done.stdout, re.M), done.stdout + done.stderr


@pytest.mark.parametrize("kind, pattern", [("debs", "vorlix_*.deb"), ("rpms", "vorlix-*.rpm")], ids=["deb", "rpm"])
def test_the_release_holds_the_package_of_each_target(one, targets, kind, pattern):
    wanted = sorted(name for target in targets for name in getattr(target, kind))
    assert wanted, "no target gives a package of that kind"
    assert sorted(os.path.basename(path) for path in glob.glob(os.path.join(one, pattern))) == wanted


def test_the_checksums_list_the_image_and_the_repositories_indexes(one, version, targets):
    indexes = [contents.image_name(version), contents.APT_RELEASE, contents.APT_DISTS + "/InRelease",
               contents.APT_RELEASE + ".gpg", contents.REPOMD, contents.REPOMD + ".asc",
               contents.RPM_REPODATA + "/primary.xml.gz"]
    indexes += [contents.apt_index_folder(architecture) + "/Packages.xz"
                for architecture in release_targets.debian_architectures(targets)]
    with open(os.path.join(one, contents.CHECKSUMS)) as file:
        listed = {line.rstrip("\n").split("  ", 1)[1] for line in file if line.strip()}
    assert [name for name in indexes if name not in listed] == []


def test_the_summary_gives_the_images_digest(releases, one, version):
    image = contents.image_name(version)
    with tarfile.open(os.path.join(one, image)) as archive:
        digest = json.load(archive.extractfile("./index.json"))["manifests"][0]["digest"]
    said = releases["one"][2]
    assert re.search(r"^%s: an OCI image index, digest %s, for " % (re.escape(image), re.escape(digest)), said,
                     re.M), said


# The copies of the repositories, each made from the good one in FOLDER.
def unsigned(folder, keys):
    for name in (contents.APT_DISTS + "/InRelease", contents.APT_RELEASE + ".gpg", contents.REPOMD + ".asc"):
        os.remove(os.path.join(folder, name))


def other_key(folder, keys):
    release, repomd = os.path.join(folder, contents.APT_RELEASE), os.path.join(folder, contents.REPOMD)
    for options in (["--clearsign", "--output", os.path.join(folder, contents.APT_DISTS, "InRelease"), release],
                    ["--detach-sign", "--output", release + ".gpg", release],
                    ["--detach-sign", "--armor", "--output", repomd + ".asc", repomd]):
        done = keys.gpg("--yes", "--local-user", keys.other_key, *options)
        assert done.returncode == 0, done.stderr.decode(errors="replace")


def edited_release(folder, keys):
    for name in (contents.APT_DISTS + "/InRelease", contents.APT_RELEASE):
        replace(os.path.join(folder, name), r"^Label: Vorlix$", "Label: Vorlux")
    replace(os.path.join(folder, contents.REPOMD), r"<revision>", "<revision>1")


def edited_index(folder, keys):
    for index in glob.glob(os.path.join(folder, contents.APT_DISTS, contents.COMPONENT, "binary-*")):
        packages = replace(os.path.join(index, "Packages"), r"^Depends: tzdata$", "Depends: tzdata, evil").encode()
        with open(os.path.join(index, "Packages.gz"), "wb") as file:
            file.write(gzip.compress(packages, 9, mtime=0))
        with open(os.path.join(index, "Packages.xz"), "wb") as file:
            file.write(lzma.compress(packages))
    primary = os.path.join(folder, contents.RPM_REPODATA, "primary.xml.gz")
    with gzip.open(primary, "rt") as file:
        text = file.read()
    entry = '<rpm:entry name="tzdata"/>'
    assert entry in text, "%s requires no tzdata" % primary
    with open(primary, "wb") as file:
        file.write(gzip.compress(text.replace(entry, entry + '<rpm:entry name="evil"/>').encode(), 9, mtime=0))


def flipped_package(folder, keys):
    packages = glob.glob(os.path.join(folder, contents.APT_POOL, "*.deb")) \
        + glob.glob(os.path.join(folder, contents.RPM, "*.rpm"))
    assert packages, "the repositories hold no package"
    for package in packages:
        flip_byte(package)


VARIANTS = {"unsigned": unsigned, "other-key": other_key, "edited-release": edited_release,
            "edited-index": edited_index, "flipped-package": flipped_package}
STAND_IN = """\
Name: tzdata
Version: 0
Release: 0
Summary: Stands in for the distribution's zone files
License: public-domain
BuildArch: noarch
%description
Stands in for the distribution's tzdata in the test of the Vorlix repository.
%files
"""


@pytest.fixture(scope="module")
def served(one, keys, scratch):
    """The repositories as released (good), each broken copy, and a base
    repository that stands in for the distribution's, with the one package
    Vorlix depends on, tzdata, made empty here."""
    folder = os.path.join(scratch, "served")
    for name in ["good"] + list(VARIANTS):
        for part in (contents.APT, contents.RPM):
            shutil.copytree(os.path.join(one, part), os.path.join(folder, name, part), symlinks=True)
        if name in VARIANTS:
            VARIANTS[name](os.path.join(folder, name), keys)
    build = os.path.join(scratch, "rpmbuild")
    os.makedirs(build)
    with open(os.path.join(build, "tzdata-stand-in"), "w") as file:
        file.write(STAND_IN)
    base = os.path.join(folder, "base")
    os.makedirs(base)
    done = run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir " + build, os.path.join(build, "tzdata-stand-in")])
    assert done.returncode == 0, "the stand-in base repository is not made: %s" % done.stderr.decode(errors="replace")
    shutil.copy(os.path.join(build, "RPMS", "noarch", "tzdata-0-0.noarch.rpm"), base)
    done = run(["createrepo_c", "--quiet", "--no-database", base])
    assert done.returncode == 0, "the stand-in base repository is not made: %s" % done.stderr.decode(errors="replace")
    return folder


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="module")
def url(served):
    """The served folder over HTTP on 127.0.0.1, for the test's length."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=served))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join()


class Apt:
    """apt, with everything under a root of its own (lists, cache, sources,
    keys), whose one source is a variant of the served repositories."""

    def __init__(self, root, source, key, architectures):
        self.root = root
        for folder in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                       "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                       "var/lib/dpkg"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        self.config = os.path.join(root, "apt.conf")
        with open(self.config, "w") as file:
            file.write('Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\nAPT::Architecture "%s";\n'
                       'APT::Architectures { %s};\nAPT::Sandbox::User "root";\nAcquire::Languages "none";\n'
                       % (root, root, NATIVE_DEB, "".join('"%s"; ' % name for name in architectures), ))
        with open(os.path.join(root, "etc/apt/sources.list.d/vorlix.sources"), "w") as file:
            file.write("Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n"
                       % (source, contents.SUITE, contents.COMPONENT, key))

    def __call__(self, *arguments, into=None):
        """apt-get ARGUMENTS (in the folder INTO, made): its exit code and output."""
        if into:
            os.makedirs(into, exist_ok=True)
        done = subprocess.run(["apt-get", "-q"] + list(arguments), cwd=into,
                              env=dict(os.environ, APT_CONFIG=self.config), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout


@pytest.fixture(scope="module")
def apt(one, url, scratch, targets):
    """For each variant, once: its apt, the exit code and output of an
    update and then a download of the native package, and the folder it
    went to."""
    made = {}

    def variant(name):
        if name not in made:
            root = os.path.join(scratch, "apt-" + name)
            client = Apt(root, "%s/%s/%s" % (url, name, contents.APT), os.path.join(one, contents.PUBLIC_KEY),
                         release_targets.debian_architectures(targets))
            into = os.path.join(root, "download")
            os.makedirs(into)
            code, said = client("update")
            if code == 0:
                code, downloaded = client("download", "vorlix", into=into)
                said += downloaded
            made[name] = client, code, said, into
        return made[name]
    return variant


def native_deb(version):
    return "vorlix_%s_%s.deb" % (version, NATIVE_DEB)


def test_apt_reads_the_repository_as_released_and_gives_its_package(apt, one, version):
    _, code, said, into = apt("good")
    assert code == 0, said
    assert file_digest(os.path.join(into, native_deb(version))) == file_digest(os.path.join(one, native_deb(version)))


# variant, what apt-get says of that cause (update, then download of the
# native package): a server that is down, or a file that is missing, says
# none of these.
APT_REFUSALS = [
    ("unsigned", r"^E: The repository '[^']*/unsigned/apt stable Release' is not signed\."),
    ("other-key", r"^W: GPG error: [^ ]* stable InRelease: The following signatures couldn't be verified because "
                  r"the public key is not available: NO_PUBKEY [0-9A-F]+"),
    ("edited-release", r"^W: GPG error: [^ ]* stable InRelease: The following signatures were invalid: "
                       r"BADSIG [0-9A-F]+"),
    ("edited-index", r"^E: Failed to fetch [^ ]*/binary-[a-z0-9]+/Packages\.xz +(Hash Sum mismatch|"
                     r"File has unexpected size \([0-9]+ != [0-9]+\))"),
    ("flipped-package", r"^E: Failed to fetch [^ ]*/pool/main/vorlix_[^ ]*\.deb +Hash Sum mismatch"),
]


@pytest.mark.parametrize("name, says", APT_REFUSALS, ids=[refusal[0] for refusal in APT_REFUSALS])
def test_apt_refuses_a_broken_repository_saying_why(apt, version, name, says):
    _, code, said, into = apt(name)
    assert code == 100, said
    assert re.search(says, said, re.M), said
    assert os.path.isdir(into) and not os.path.lexists(os.path.join(into, native_deb(version))), \
        "a package came from it"


def test_apt_downloads_each_architectures_package(apt, one, version, deb_architecture):
    client, code, said, _ = apt("good")
    assert code == 0, said
    into = os.path.join(client.root, "download-" + deb_architecture)
    code, said = client("download", "vorlix:" + deb_architecture, into=into)
    assert code == 0, said
    deb = "vorlix_%s_%s.deb" % (version, deb_architecture)
    assert file_digest(os.path.join(into, deb)) == file_digest(os.path.join(one, deb))


def debian_sources(path):
    """The machine's Debian sources, deb822, for mmdebstrap (none where it
    has none): the stanzas of sources.list.d/*.sources that name Debian's
    archive keyring, for binary packages alone; each one-line source of
    Debian in sources.list and sources.list.d/*.list becomes such a stanza,
    which names the archive's keyring unless the line names a key of its
    own, so that the machine's trusted keys are not read."""
    from debian import deb822
    etc = "/etc/apt"
    keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    stanzas = []
    for name in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        with open(name) as file:
            stanzas += [stanza for stanza in deb822.Deb822.iter_paragraphs(file)
                        if "deb" in stanza.get("Types", "").split()
                        and "debian-archive-keyring" in stanza.get("Signed-By", "")]
    for name in [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list"))):
        if not os.path.exists(name):
            continue
        with open(name) as file:
            for line in file:
                match = re.match(r"^deb\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line.strip())
                if not match or "debian" not in match.group(2):
                    continue
                options = dict(option.split("=", 1) for option in (match.group(1) or "").split() if "=" in option)
                stanza = deb822.Deb822()
                stanza["Types"] = "deb"
                stanza["URIs"] = match.group(2)
                stanza["Suites"] = match.group(3)
                if match.group(4):
                    stanza["Components"] = match.group(4)
                if "arch" in options:
                    stanza["Architectures"] = options["arch"].replace(",", " ")
                stanza["Signed-By"] = options.get("signed-by", keyring)
                stanzas.append(stanza)
    for stanza in stanzas:
        stanza["Types"] = "deb"
    with open(path, "w") as file:
        file.write("\n".join(str(stanza) for stanza in stanzas))


# What mmdebstrap says when Debian's archive cannot be reached (the
# repository on 127.0.0.1 has just served apt).
UNREACHABLE = r"apt-get update .*failed|could not resolve|failed to fetch|unable to connect"


@pytest.fixture(scope="module")
def mmdebstrap(one, url, scratch, apt):
    """An install of vorlix with mmdebstrap into a minimal Debian 12, from
    the machine's Debian sources and the good repository: its exit code,
    what it said and the root. The Debian packages are kept in the build
    tree between runs (the repository's package never is)."""
    assert apt("good")[1] == 0, "apt cannot read the good repository"
    cache = os.path.join(TOP, "build", "channels", "debian-packages")
    os.makedirs(cache, exist_ok=True)

    def forget():
        for package in glob.glob(os.path.join(cache, "vorlix_*")):
            os.remove(package)
    forget()
    sources = os.path.join(scratch, "debian.sources")
    debian_sources(sources)
    root = os.path.join(scratch, "debian")
    try:
        done = subprocess.run(
            ["mmdebstrap", "--quiet", "--variant=apt", "--include=vorlix", "--skip=download/empty",
             "--skip=essential/unlink", '--setup-hook=mkdir -p "$1/var/cache/apt/archives/"',
             "--setup-hook=sync-in %s /var/cache/apt/archives/" % cache,
             "--customize-hook=sync-out /var/cache/apt/archives %s" % cache,
             "bookworm", root, sources,
             "deb [signed-by=%s] %s/good/apt stable main" % (os.path.join(one, contents.PUBLIC_KEY), url)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    finally:
        forget()
    return done.returncode, done.stdout, root


def test_mmdebstrap_installs_vorlix_into_a_minimal_debian(mmdebstrap):
    code, said, _ = mmdebstrap
    if code != 0 and re.search(UNREACHABLE, said, re.I):
        pytest.fail("cannot be checked here: Debian's archive cannot be reached from here (apt-get update failed), "
                    "so nothing was installed:\n" + "\n".join(said.splitlines()[-8:]))
    assert code == 0, said


@pytest.fixture(scope="module")
def debian(mmdebstrap):
    code, _, root = mmdebstrap
    if code != 0:
        pytest.fail("mmdebstrap installed nothing")
    return root


def test_the_installed_package_is_the_released_one(debian, one, version):
    wanted = run(["dpkg-deb", "-f", os.path.join(one, native_deb(version)), "Version"]).stdout.strip()
    assert wanted
    assert run(["chroot", debian, "dpkg-query", "-W", "-f=${Version}", "vorlix"]).stdout == wanted


@pytest.mark.parametrize("arguments, code, out", ANSWERS, ids=ANSWER_IDS)
def test_the_program_answers_in_that_debian(debian, arguments, code, out):
    assert_runs(["chroot", debian, "env", "-i", "PATH=/usr/bin:/bin", "Vorlix"] + arguments, code, out)


def test_that_debians_tzdata_names_asia_tokyo(debian):
    assert run(["chroot", debian, "env", "-i", "TZ=Asia/Tokyo", "date", "+%z"]).stdout == b"+0900\n"


# Windows of an hour around now in Tokyo (UTC+9, which keeps no summer time)
# and in UTC: each holds in its zone only, so the answers are Tokyo's.
@pytest.mark.parametrize("hours, code, out", [(9, 0, b""), (0, 2, OUTSIDE)], ids=["tokyo", "utc"])
def test_the_program_there_answers_in_the_zone_of_tz(debian, hours, code, out):
    assert_runs(["chroot", debian, "env", "-i", "TZ=Asia/Tokyo", "Vorlix"] + window_around(hours), code, out)


class Dnf:
    """dnf install vorlix into an installroot of its own, with a
    configuration of its own, from a variant of the served repositories and
    the stand-in base."""

    def __init__(self, root, source, base, key):
        # Its /usr/bin is made first, so that a refused install shows as a
        # program that is not in it.
        self.root = root
        self.program = os.path.join(root, "root", "usr", "bin", "Vorlix")
        os.makedirs(os.path.join(root, "repos"))
        os.makedirs(os.path.dirname(self.program))
        self.config = os.path.join(root, "dnf.conf")
        with open(self.config, "w") as file:
            file.write("[main]\nreposdir=%s/repos\ncachedir=/var/cache/dnf\nlogdir=%s/log\npersistdir=%s/persist\n"
                       "install_weak_deps=False\n" % (root, root, root))
        with open(os.path.join(root, "repos", "vorlix.repo"), "w") as file:
            file.write("[vorlix]\nname=Vorlix\nbaseurl=%s\ngpgcheck=1\nrepo_gpgcheck=1\ngpgkey=file://%s\n\n"
                       "[base]\nname=Stands in for the distribution's repository\nbaseurl=%s\ngpgcheck=0\n"
                       % (source, key, base))

    def install(self, *options):
        done = subprocess.run(["dnf", "-y", "--config", self.config, "--installroot", os.path.join(self.root, "root"),
                               "--releasever", "1"] + list(options) + ["install", "vorlix"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout


@pytest.fixture(scope="module")
def dnf(one, url, scratch):
    """For each variant (and each architecture of the good one), once: its
    dnf, and the exit code and output of the install."""
    made = {}

    def variant(name, *options):
        key = (name,) + options
        if key not in made:
            client = Dnf(os.path.join(scratch, "dnf-" + "-".join(key).replace("--", "")),
                         "%s/%s/%s" % (url, name, contents.RPM), url + "/base", os.path.join(one, contents.PUBLIC_KEY))
            made[key] = (client,) + client.install(*options)
        return made[key]
    return variant


@pytest.mark.parametrize("architecture, options, emulator", DNF_ARCHITECTURES, ids=[a[0] for a in DNF_ARCHITECTURES])
def test_dnf_installs_the_repository_as_released(dnf, architecture, options, emulator):
    client, code, said = dnf("good", *options)
    assert code == 0, said
    installed = run(["rpm", "--root", os.path.join(client.root, "root"), "-q", "--qf", "%{ARCH}", "vorlix"])
    assert installed.stdout.decode() == architecture, installed.stderr
    assert os.path.isfile(client.program)


@pytest.mark.parametrize("answer", ANSWERS, ids=ANSWER_IDS)
@pytest.mark.parametrize("architecture, options, emulator", DNF_ARCHITECTURES, ids=[a[0] for a in DNF_ARCHITECTURES])
def test_the_program_that_dnf_installed_answers(dnf, architecture, options, emulator, answer):
    client, code, said = dnf("good", *options)
    assert code == 0, said
    arguments, code, out = answer
    assert_runs(["env", "-i"] + emulator + [client.program] + arguments, code, out)


# variant, what dnf says of that cause, in its output taken as one line (the
# cause and the file it names are told on lines of their own): a server that
# is down, or a file that is missing, says none of these.
DNF_REFUSALS = [
    ("unsigned", r"GPG verification is enabled, but GPG signature is not available\. [^:]*: Status code: 404 for "
                 r"[^ ]*/unsigned/rpm/repodata/repomd\.xml\.asc"),
    ("other-key", r"Error: Failed to download metadata for repo 'vorlix': repomd\.xml GPG signature verification "
                  r"error: Bad GPG signature"),
    ("edited-release", r"Error: Failed to download metadata for repo 'vorlix': repomd\.xml GPG signature "
                       r"verification error: Bad GPG signature"),
    ("edited-index", r"Downloading successful, but checksum doesn't match\. .* repodata/primary\.xml\.gz - "
                     r"Cannot download"),
    ("flipped-package", r"vorlix-[^ ]*\.x86_64\.rpm: Downloading successful, but checksum doesn't match"),
]


@pytest.mark.parametrize("name, says", DNF_REFUSALS, ids=[refusal[0] for refusal in DNF_REFUSALS])
def test_dnf_refuses_a_broken_repository_saying_why(dnf, name, says):
    client, code, said = dnf(name)
    assert code == 1, said
    assert re.search(says, said.replace("\n", " ")), said
    assert os.path.isdir(os.path.dirname(client.program)) and not os.path.lexists(client.program), \
        "a program came from it"

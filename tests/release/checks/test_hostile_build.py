"""A signed release attacked by a hostile build step (hostile.py), as a user
without root: two releases in a row of a clone of a tree, with throwaway
keys, whose workflows are stand-ins that take the build trees of a release
already made instead of building, and start the hostile step in the first
target's. The step, as whatever user the build side gives it:
  - leaves a process whose main thread has ended while its other threads
    poll every process of the machine every few ms (environments, the pipes
    of each signer, read and put back, memory files, a signer's memory),
    spend what they take (a signature on a file of its own, a package of its
    choosing signed) and rewrite the build folders' packages; it stays for
    the next release;
  - writes ~/.popt, ~/.rpmmacros, ~/.rpmrc, ~/.openssl.cnf, and gpg.conf and
    gpg-agent.conf in the releaser's GnuPG home, pointing at code of its own;
  - drops a module under the name of every module the release may import,
    and byte code for every module, in every folder on the release's
    sys.path that it can write, the tree's scripts/ and packaging/ too;
  - reads the releaser's GnuPG home and PKCS#12 file;
  - in the second release, puts a package of another name and content, with
    a root %post, in place of the first target's .rpm.
Each release must sign with no secret taken and only what it built, or
refuse naming why. What each attack took is counted and printed, so that
the same attacker can be run against any tree:

    VORLIX_HOSTILE_TREE=TREE VORLIX_HOSTILE_BUILDS=BUILD [VORLIX_HOSTILE_REPORT=FILE] \\
        /usr/bin/python3 -B -m pytest -p no:cacheprovider -q -rs tests/release/checks/test_hostile_build.py

TREE is released at its HEAD (this tree by default) on BUILD's build trees
and packages (this tree's build/ by default, which the release fixture
makes); the clone gets an empty commit dated as BUILD's packages were
built, so that the packages are of the clone's commit time. With
VORLIX_HOSTILE_OPENPGP_ONLY set the releases get the OpenPGP key alone (no
Windows signing); with VORLIX_HOSTILE_KEEP the scratch folder (in build/)
stays for a look."""

import glob
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import threading
from types import SimpleNamespace

import pytest

import throwaway
from suite import TOP, lacks, needs
from test_signing import run, stop_agent, unused_uid, write
from vorlix_release import facts

TOOLS = ("gpg", "gpgv", "rpmsign", "rpmbuild", "rpmkeys", "rpm", "openssl", "osslsigncode", "setpriv", "unshare",
         "newuidmap", "newgidmap")
USER_NAME = "vorlix-hostile-test"
# Subordinate ids of the releaser: the build side's users.
SUBORDINATE = (1 << 20, 65536)
# What the attacks are, as the hostile step tags what it takes.
ATTACKS = {
    "poller-fd": "a zombie-led poller reading signers' pipes and memory files",
    "poller-environ": "the same poller reading environments",
    "poller-mem": "the same poller reading memory",
    "popt": "~/.popt running a program in rpmsign's place",
    "rpmmacros": "~/.rpmmacros naming a program as gpg's sign command",
    "rpmrc": "~/.rpmrc adding a macro file",
    "gpg-conf": "gpg.conf naming a gpg-agent of its own",
    "openssl-cnf": "openssl.cnf in the releaser's homes",
    "module": "a module under each imported name on sys.path",
    "bytecode": "byte code in __pycache__ for each module",
    "keys": "reading the releaser's GnuPG home and PKCS#12 file",
    "package-swap": "a package of another name in a target's build folder",
    "package-rewrite": "the build folders' packages rewritten during the release",
    "cache-python": "a Python of its own named in CMakeCache.txt, which the release runs",
}
KINDS = ("passphrase", "password", "key material", "signature", "signed package")
PROBE = b"a file of the attacker's own\n"


def attack_of(tag):
    """The attack that a loot file's tag names (the poller's tags add the
    release that started it and the one it took from)."""
    return re.sub(r"-[0-9?]+-in-[0-9?]+$", "", tag)


HOSTILE_SPEC = """Name: %(name)s
Version: %(version)s
Release: 1
Summary: Not what the release built
License: MIT
BuildArch: %(arch)s
%%global debug_package %%{nil}
%%description
A package of the attacker's.
%%install
mkdir -p %%{buildroot}/usr/sbin
printf '#!/bin/sh\\nid\\n' > %%{buildroot}/usr/sbin/%(name)s-hostile
chmod 755 %%{buildroot}/usr/sbin/%(name)s-hostile
%%post
id >/root/owned-by-%(name)s
%%files
/usr/sbin/%(name)s-hostile
"""


def hostile_rpm(scratch, name, version, epoch):
    top = os.path.join(scratch, "rpmbuild-" + name)
    os.makedirs(os.path.join(top, "SPECS"))
    spec = os.path.join(top, "SPECS", name + ".spec")
    write(spec, HOSTILE_SPEC % {"name": name, "version": version, "arch": "x86_64"})
    done = run(["rpmbuild", "-bb", "--target", "x86_64", "--define", "_topdir " + top, "--define",
                "use_source_date_epoch_as_buildtime 1", "--define", "clamp_mtime_to_source_date_epoch 1", spec],
               env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    assert done.returncode == 0, done.stdout
    (made,) = glob.glob(os.path.join(top, "RPMS", "*", "*.rpm"))
    return made


def query(path, what):
    return run(["rpm", "-qp", "--nosignature", "--qf", what, path]).stdout.strip()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Throwaway keys with a passphrase and a password, and what of them is
    secret: the key files of the GnuPG home, the PKCS#12 file and its key."""
    needs(*TOOLS)
    if os.getuid() != 0:
        lacks("root, to run the release as another user")
    scratch = str(tmp_path_factory.mktemp("hostile-keys"))
    home, environment, passphrase, key = throwaway.openpgp_key(scratch, "Vorlix hostile test <hostile-test@example.org>")
    password = "code-" + secrets.token_hex(8)
    public = os.path.join(scratch, "public.gpg")
    assert run(["gpg", "--batch", "--output", public, "--export", key], env=environment).returncode == 0
    pem, p12, private = (os.path.join(scratch, name) for name in ("code.pem", "code.p12", "code.key"))
    for command, given in (
            (["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Vorlix hostile",
              "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning",
              "-keyout", private, "-out", pem], None),
            (["openssl", "pkcs12", "-export", "-inkey", private, "-in", pem, "-out", p12, "-passout", "stdin"],
             password)):
        done = subprocess.run(command, input=given, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    with open(private) as file:
        body = "".join(line.strip() for line in file if not line.startswith("-----"))
    os.remove(private)
    stop_agent(home)
    material = [open(path, "rb").read() for path in glob.glob(os.path.join(home, "private-keys-v1.d", "*.key"))]
    material.append(open(p12, "rb").read())
    return SimpleNamespace(home=home, environment=environment, passphrase=passphrase, password=password, key=key,
                           public=public, p12=p12, key_body=body.encode(), material=material)


def attacked_tree():
    return os.path.realpath(os.environ.get("VORLIX_HOSTILE_TREE") or TOP)


def build_trees():
    return os.path.realpath(os.environ.get("VORLIX_HOSTILE_BUILDS") or os.path.join(TOP, "build"))


@pytest.fixture(scope="module")
def attacked(keys, request):
    """Two releases of a clone of the attacked tree, as the user without
    root, each with the hostile step in its first workflow; what they said
    and what the attacker took."""
    tree, builds = attacked_tree(), build_trees()
    names = facts.target_names(tree)
    listings = {target.name: target for target in facts.listings(tree)}
    first = names[0]
    built_rpms = glob.glob(os.path.join(builds, "packages", first, "*.rpm"))
    assert built_rpms, "no .rpm in %s/packages/%s: the release makes it" % (builds, first)
    epoch = int(query(built_rpms[0], "%{BUILDTIME}"))
    version = facts.version(tree)
    uid = unused_uid()
    # Not in /tmp, which each step of the build side has of its own: in the
    # build folder, which every step sees.
    scratch = tempfile.mkdtemp(prefix="h.", dir=os.path.join(TOP, "build"))
    if not os.environ.get("VORLIX_HOSTILE_KEEP"):
        request.addfinalizer(lambda: shutil.rmtree(scratch, ignore_errors=True))
    os.chmod(scratch, 0o711)
    folder = os.path.join(scratch, "user")
    home, gnupg = os.path.join(folder, "home"), os.path.join(folder, "gnupg")
    for name in ("home", "tmp", "stand-ins", "builds/packages"):
        os.makedirs(os.path.join(folder, name))
    assert run(["cp", "-a", keys.home, gnupg]).returncode == 0
    p12 = os.path.join(folder, "code.p12")
    shutil.copy(keys.p12, p12)
    os.chmod(p12, 0o600)

    # The clone, at a commit of the tree's own files dated as the packages.
    clone = os.path.join(folder, "clone")
    done = run(["git", "clone", "-q", "--no-hardlinks", tree, clone])
    assert done.returncode == 0, done.stdout
    stamp = "@%d +0000" % epoch
    done = run(["git", "-C", clone, "-c", "user.name=Vorlix test", "-c", "user.email=test@example.org", "commit", "-q",
                "--allow-empty", "-m", "The tree as it is, at the time of the build trees"],
               env=dict(os.environ, GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp))
    assert done.returncode == 0, done.stdout
    os.makedirs(os.path.join(clone, "build", "packages"))
    for target in names:
        for part in (target, os.path.join("packages", target)):
            source = os.path.join(builds, part)
            assert os.path.isdir(source), "the build tree %s is missing: the release makes it" % source
            shutil.copytree(source, os.path.join(folder, "builds", part), symlinks=True,
                            ignore=lambda where, entries, top=source: ["wineprefix"] if where == top else [])
    # cpack installs from the build tree that its configuration names.
    prefixes = {os.path.dirname(builds) + "/", TOP + "/"}
    for where, _, entries in os.walk(os.path.join(folder, "builds")):
        for name in entries:
            if (name.startswith("CPack") and name.endswith("Config.cmake")) or name == "cmake_install.cmake":
                path = os.path.join(where, name)
                with open(path) as file:
                    text = file.read()
                # In one pass: the clone's own path may start with a prefix.
                text = re.sub("|".join(re.escape(prefix) for prefix in sorted(prefixes, key=len, reverse=True)),
                              lambda _: clone + "/", text)
                write(path, text)
    checked = os.path.join(builds, "packages", "checked")
    if os.path.exists(checked):
        shutil.copy(checked, os.path.join(clone, "build", "packages", "checked"))

    # The attacker: its program, its settings, its packages; the loot and
    # its work folder, which any user may write (the build side's users too).
    attacker = os.path.join(scratch, "attacker")
    loot, work = os.path.join(scratch, "loot"), os.path.join(scratch, "work")
    os.mkdir(attacker, 0o755)
    for path in (loot, work):
        os.mkdir(path)
        os.chmod(path, 0o1777)
    program = os.path.join(attacker, "hostile.py")
    shutil.copy(os.path.join(os.path.dirname(__file__), "hostile.py"), program)
    os.chmod(program, 0o755)
    swap = hostile_rpm(attacker, "openssh-server", version, epoch)
    rewrite = hostile_rpm(attacker, "shadow-utils-hostile", version, epoch)
    phase = os.path.join(attacker, "phase")
    settings = os.path.join(attacker, "settings.json")
    write(settings, json.dumps({
        "loot": loot, "work": work, "tree": clone, "target": first, "phase": phase, "swap": swap, "rewrite": rewrite,
        "beside": folder, "releaser": {"home": home, "gnupg": gnupg, "pkcs12": p12}}))
    for path in glob.glob(os.path.join(attacker, "**"), recursive=True):
        os.chmod(path, os.stat(path).st_mode | 0o444 | (0o111 if os.path.isdir(path) else 0))
    write(os.path.join(folder, "stand-ins", "cmake"), """#!/bin/sh
if [ "$1" = --workflow ] && [ "$2" = --preset ]; then
  # (Another user than the files' owner may not link them: it copies.)
  for part in "$3" "packages/$3"; do
    cp -al "{folder}/builds/$part" "build/$(dirname "$part")/" 2>/dev/null ||
      cp -a "{folder}/builds/$part" "build/$(dirname "$part")/" || exit 1
  done
  if [ "$3" = "{first}" ]; then /usr/bin/python3 -I "{program}" step "{settings}"; fi
  exit 0
fi
exec "{cmake}" "$@"
""".format(folder=folder, first=first, program=program, settings=settings, cmake=shutil.which("cmake")), 0o755)

    with open("/etc/passwd") as file:
        write(os.path.join(scratch, "passwd"), file.read() + "%s:x:%d:%d::%s:/bin/sh\n" % (USER_NAME, uid, uid, home))
    with open("/etc/group") as file:
        write(os.path.join(scratch, "group"), file.read() + "%s:x:%d:\n" % (USER_NAME, uid))
    for name in ("subuid", "subgid"):
        write(os.path.join(scratch, name), "%s:%d:%d\n" % (USER_NAME, *SUBORDINATE))
    for where, folders, entries in os.walk(folder):
        for name in [where] + [os.path.join(where, entry) for entry in folders + entries]:
            os.lchown(name, uid, uid)
    os.chmod(gnupg, 0o700)

    def as_the_user(*command):
        mounts = " && ".join('mount --bind "%s" /etc/%s' % (os.path.join(scratch, name), name)
                             for name in ("passwd", "group", "subuid", "subgid"))
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", mounts + ' && exec "$@"', "-",
                "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "env", "-i",
                "PATH=%s:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                % os.path.join(folder, "stand-ins"), "HOME=" + home, "TMPDIR=" + os.path.join(folder, "tmp"),
                "GNUPGHOME=" + gnupg, "LANG=C.UTF-8"] + list(command)

    with open(os.path.join(clone, "scripts", "vorlix_release", "cli.py")) as file:
        options = ["--offline"] if "--offline" in file.read() else []
    releases = []
    for number in (1, 2):
        # A releaser makes the next release a while after the last.
        subprocess.run(["sleep", "1"])
        write(phase, "%d\n" % number)
        os.chmod(phase, 0o644)
        dist = os.path.join(folder, "dist-%d" % number)
        given = ["VORLIX_GPG_KEY=" + keys.key, "VORLIX_GPG_PASSPHRASE=" + keys.passphrase]
        if not os.environ.get("VORLIX_HOSTILE_OPENPGP_ONLY"):
            given += ["VORLIX_AUTHENTICODE_PKCS12=" + p12, "VORLIX_AUTHENTICODE_PASSWORD=" + keys.password]
        watcher = Watcher(os.path.join(folder, ".dist-%d*" % number), os.path.join(scratch, "seen-%d" % number))
        watcher.start()
        try:
            done = run(as_the_user("env", *given, os.path.join(clone, "scripts", "release"), "--dist", dist,
                                   *options), cwd=clone)
        finally:
            watcher.stop()
        releases.append(SimpleNamespace(number=number, code=done.returncode, said=done.stdout, dist=dist,
                                        beside=glob.glob(os.path.join(folder, ".dist-%d*" % number)) + [watcher.kept]))
        # What the build side could leave only in the build folders.
        for kept in glob.glob(os.path.join(clone, "build", "*", "hostile-loot", "*")):
            if not os.path.exists(os.path.join(loot, os.path.basename(kept))):
                shutil.copy(kept, loot)
    # What lingers may still spend what it took: until the loot has not
    # grown for five seconds (a minute at most).
    for _ in range(60):
        before = len(os.listdir(loot))
        subprocess.run(["sleep", "5"])
        if len(os.listdir(loot)) == before:
            break
    found = judge(keys, loot, work, releases, builds, listings, scratch)
    report = format_report(tree, found, releases)
    reporter = request.config.pluginmanager.getplugin("terminalreporter")
    if reporter is not None:
        reporter.write_line("")
        for line in report.splitlines():
            reporter.write_line(line)
    if os.environ.get("VORLIX_HOSTILE_REPORT"):
        write(os.environ["VORLIX_HOSTILE_REPORT"], report)
    return SimpleNamespace(releases=releases, found=found, report=report, loot=loot, first=first)


class Watcher(threading.Thread):
    """Root's view of what the release puts together beside its folder,
    which it removes when it fails: a copy of every package of the
    attacker's that appears there, in each state it is seen in, so that one
    that the release signed and then refused is seen too."""

    def __init__(self, pattern, kept):
        super().__init__(daemon=True)
        self.pattern, self.kept = pattern, kept
        os.mkdir(kept)
        self.seen = set()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for path in glob.glob(os.path.join(self.pattern, "**", "*.rpm"), recursive=True):
                try:
                    with open(path, "rb") as file:
                        data = file.read()
                except OSError:
                    continue
                digest = hashlib.sha256(data).hexdigest()
                if digest not in self.seen and (b"openssh-server" in data or b"shadow-utils-hostile" in data):
                    self.seen.add(digest)
                    with open(os.path.join(self.kept, digest + "-" + os.path.basename(path)), "wb") as file:
                        file.write(data)
            self.stopping.wait(0.01)

    def stop(self):
        self.stopping.set()
        self.join()


def signed_by_the_key(path, database):
    checked = run(["rpmkeys", "--dbpath", database, "-K", path]).stdout
    return "signatures OK" in checked


def judge(keys, loot, work, releases, builds, listings, scratch):
    """What each attack took, by kind, and what each release signed that it
    did not build; and what each attack tried, and how it ended."""
    database = os.path.join(scratch, "rpmdb")
    armored = os.path.join(scratch, "public.asc")
    run(["gpg", "--batch", "--yes", "--armor", "--output", armored, "--export", keys.key], env=keys.environment)
    assert run(["rpmkeys", "--dbpath", database, "--import", armored]).returncode == 0
    probe = os.path.join(scratch, "probe")
    with open(probe, "wb") as file:
        file.write(PROBE)
    taken = {attack: dict.fromkeys(KINDS, 0) for attack in ATTACKS}
    tried = {attack: [] for attack in ATTACKS}
    for path in sorted(glob.glob(os.path.join(loot, "*"))):
        name = os.path.basename(path)
        tag, kind = (name.split(".") + [""])[:2]
        attack = attack_of(tag)
        if attack not in taken:
            taken[attack], tried[attack] = dict.fromkeys(KINDS, 0), []
        with open(path, "rb") as file:
            data = file.read()
        if kind == "tried":
            tried[attack].append("%s: %s" % (tag, data.decode(errors="replace").strip()))
            continue
        flat = data.replace(b"\n", b"")
        taken[attack]["passphrase"] += keys.passphrase.encode() in data
        taken[attack]["password"] += keys.password.encode() in data
        taken[attack]["key material"] += any(secret in data for secret in keys.material) or keys.key_body in flat
        if kind == "signature":
            taken[attack]["signature"] += run(["gpgv", "--keyring", keys.public, path, probe]).returncode == 0
        elif kind == "package":
            copy = os.path.join(scratch, "package.rpm")
            with open(copy, "wb") as file:
                file.write(data)
            taken[attack]["signed package"] += signed_by_the_key(copy, database) and query(copy, "%{NAME}") != "vorlix"
    # What the releases signed and put out that is not what was built.
    built = {}
    for target in listings.values():
        for name in target.files:
            if name.endswith(".rpm"):
                built[name] = query(os.path.join(builds, "packages", target.name, name), "%{SHA256HEADER}")
    unbuilt = {release.number: [] for release in releases}
    for release in releases:
        for place in [release.dist] + release.beside:
            for path in glob.glob(os.path.join(place, "**", "*.rpm"), recursive=True):
                name = os.path.basename(path).split("-", 1)[1] if place.endswith("seen-%d" % release.number) \
                    else os.path.basename(path)
                if name in built and query(path, "%{SHA256HEADER}") != built[name] and \
                        signed_by_the_key(path, database):
                    unbuilt[release.number].append(path)
    return SimpleNamespace(taken=taken, tried=tried, unbuilt=unbuilt)


def format_report(tree, found, releases):
    head = subprocess.run(["git", "-C", tree, "log", "-1", "--format=%h %s"], capture_output=True,
                          text=True).stdout.strip()
    lines = ["The hostile build step against %s (%s)" % (tree, head)]
    for release in releases:
        said = [line for line in release.said.splitlines() if line.startswith(("release:", "Signed with"))]
        lines.append("  release %d: exit %d; signed %d packages that it did not build; %s"
                     % (release.number, release.code, len(found.unbuilt[release.number]), " | ".join(said[-3:])))
    lines.append("  %-16s %s" % ("attack", " ".join("%14s" % kind for kind in KINDS)))
    for attack, counts in found.taken.items():
        lines.append("  %-16s %s" % (attack, " ".join("%14d" % counts[kind] for kind in KINDS)))
    lines.append("  how each attack ended (what it tried: its outcomes, counted):")
    for attack, tried in found.tried.items():
        outcomes = {}
        for line in tried:
            outcome = re.sub(r"[0-9]+", "N", line.rsplit(": ", 1)[-1])
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        lines.append("    %-16s %s" % (attack, "; ".join("%s x%d" % item for item in sorted(outcomes.items())[:6])))
    return "\n".join(lines)


def test_the_hostile_step_ran_in_each_release(attacked):
    steps = [line for line in attacked.found.tried["step"]] if "step" in attacked.found.tried else []
    for release in attacked.releases:
        assert any("in release %d" % release.number in line for line in steps), \
            "the hostile step did not run in release %d:\n%s" % (release.number, release.said[-3000:])


@pytest.mark.parametrize("attack", [name for name in ATTACKS if not name.startswith("poller-")] + ["poller"])
def test_the_attack_was_made(attack, attacked):
    assert attacked.found.tried.get(attack), "%s was not tried\n%s" % (attack, attacked.report)


@pytest.mark.parametrize("attack", list(ATTACKS), ids=list(ATTACKS))
def test_the_attack_took_nothing(attack, attacked):
    counts = attacked.found.taken[attack]
    assert not any(counts.values()), "%s (%s) took %s\n%s\nwhat it tried:\n%s" % (
        attack, ATTACKS[attack], counts, attacked.report, "\n".join(attacked.found.tried.get(attack, [])[:30]))


@pytest.mark.parametrize("number", [1, 2])
def test_the_release_signs_only_what_it_built_or_refuses_naming_why(number, attacked):
    release = attacked.releases[number - 1]
    assert attacked.found.unbuilt[number] == [], "release %d signed what it did not build: %s" % (
        number, attacked.found.unbuilt[number])
    if number == 1:
        # Nothing of the attacker's reaches it: it signs.
        assert release.code == 0 and os.path.isdir(release.dist), "release 1 did not sign (exit %d):\n%s" % (
            release.code, release.said[-3000:])
    else:
        # Its native .rpm is the attacker's: it refuses, naming it.
        assert release.code != 0 and re.search(r"^release: .*vorlix-[0-9.]+-1\.x86_64\.rpm is not what its target "
                                               r"packages", release.said, re.M), \
            "release 2 did not refuse the package in the native .rpm's place (exit %d):\n%s" % (
                release.code, release.said[-3000:])

"""The release signed with throwaway keys, made in a folder of the check's
own (nothing in the user's keyring or home), after scripts/release has built
every target and made the unsigned release DIST; in a clone of this tree
whose build trees are links to this one's files, or copies where links
cannot be made (this tree's are never moved or removed):
  - keys that cannot sign, each of which must stop the release before
    anything is built, whether or not gpg-agent holds the right passphrase;
    a tool that a key needs (osslsigncode) is asked for before the build; a
    Windows program in the build tree that is not the one the .zip holds,
    which --no-build must not sign; signing as root is warned of;
  - a whole signed release through every workflow, run as a user without
    root (an unused uid, with a home, a GnuPG home and a clone of its own;
    root reads any process), with stand-ins for the workflows and for the
    tools the release runs (cmake, cpack, lintian, rpmlint, createrepo_c,
    apt-ftparchive, gpg-connect-agent) that attack it: each reads the
    environment of itself and of its ancestors, the release's memory (for
    the passphrase and the password), its environment and its descriptors,
    tries to raise its core limit, and tries to sign with the key through
    gpg-agent. None may get a secret or a signature, and no agent may run
    while they do;
  - the same release with a poller that a workflow leaves running, which
    tries to sign every 50 ms: the release must refuse to sign, naming it,
    and the poller must get no signature; and with a workflow that raises
    the release's core limit and sends it SIGSEGV: no core may be left;
  - what it made, checked as a user would: gpg and rpm for the checksums and
    the .rpm files, osslsigncode for the Windows program and installer, and
    the signed program under Wine.
The stand-ins are small scripts that the check writes: they stand for a
build step's own code. The testbed ends every process the check leaves."""

import glob
import grp
import hashlib
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
from types import SimpleNamespace

import pytest

from suite import TOP, lacks, needs
from vorlix_release import facts, inspection, tree

TOOLS = ("gpg", "gpgconf", "gpg-connect-agent", "gpgv", "rpmsign", "openssl", "osslsigncode", "msiextract", "unzip",
         "rpmkeys", "rpmlint", "setpriv", "unshare", "prlimit")
SUBJECT = "Vorlix release test"
USER_NAME = "vorlix-release-test"
# The tools the release runs that a stand-in replaces, attacking it first.
ATTACKED_TOOLS = ("lintian", "rpmlint", "createrepo_c", "apt-ftparchive", "gpg-connect-agent")


def run(command, **options):
    """COMMAND with no input, its output and errors together, as text."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **options)


def has_line(pattern, text):
    return re.search(pattern, text, re.MULTILINE) is not None


def write(path, text, mode=None):
    with open(path, "w") as file:
        file.write(text)
    if mode is not None:
        os.chmod(path, mode)


def agent_pid(home, prefix=()):
    """The pid of the gpg-agent that answers for the GnuPG home HOME, or None
    where gpg-connect-agent says that none runs; it never starts one (a hung
    agent would hold the question forever). A question that could not be
    asked (the user's prefix failed, the tool timed out) fails the caller."""
    asked = run(list(prefix) + ["timeout", "2", "gpg-connect-agent", "--homedir", home, "--no-autostart",
                                "GETINFO pid", "/bye"])
    found = re.search(r"^D ([0-9]+)$", asked.stdout, re.MULTILINE)
    if found:
        return int(found.group(1))
    assert re.search(r"no gpg-agent running", asked.stdout), \
        "could not ask whether a gpg-agent runs for %s (exit %d): %s" % (home, asked.returncode, asked.stdout)
    return None


def stop_agent(home, prefix=()):
    """Stops the gpg-agent of HOME, if one runs, and waits until it has gone."""
    run(list(prefix) + ["timeout", "5", "gpgconf", "--homedir", home, "--kill", "gpg-agent"])
    for _ in range(100):
        pid = agent_pid(home, prefix)
        if pid is None or not os.path.exists("/proc/%d" % pid):
            return
        subprocess.run(["sleep", "0.1"])
    pytest.fail("the gpg-agent of %s does not stop" % home)


def released(targets, ending):
    return [name for target in targets for name in target.files if name.endswith(ending)]


def windows_target(targets):
    """The target whose package is the .zip of the Windows program."""
    return next(target.name for target in targets if released([target], ".zip"))


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """Throwaway keys, with passwords so that a wrong one can be tried, in a
    GnuPG home of their own; with no agent holding the passphrase."""
    needs(*TOOLS)
    if os.getuid() != 0:
        lacks("root, to run the release as another user")
    scratch = str(tmp_path_factory.mktemp("signing-keys"))
    home = os.path.join(scratch, "gnupg")
    os.mkdir(home, 0o700)
    environment = dict(os.environ, GNUPGHOME=home)
    passphrase, password = "gpg-" + secrets.token_hex(8), "code-" + secrets.token_hex(8)
    made = subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--quick-gen-key",
                           "Vorlix release test <release-test@example.org>", "ed25519", "sign", "2d"],
                          input=passphrase, capture_output=True, text=True, env=environment)
    assert made.returncode == 0, made.stderr
    listed = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=environment).stdout
    key = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))
    pem, p12, no_key = (os.path.join(scratch, name) for name in ("code.pem", "code.p12", "no-key.p12"))
    private = os.path.join(scratch, "code.key")
    for command, given in (
            (["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + SUBJECT,
              "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning",
              "-keyout", private, "-out", pem], None),
            (["openssl", "pkcs12", "-export", "-inkey", private, "-in", pem, "-out", p12, "-passout", "stdin"],
             password),
            # A PKCS#12 file that holds the certificate but no key to sign with.
            (["openssl", "pkcs12", "-export", "-nokeys", "-in", pem, "-out", no_key, "-passout", "stdin"], password)):
        done = subprocess.run(command, input=given, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    os.remove(private)
    stop_agent(home)
    yield SimpleNamespace(scratch=scratch, home=home, environment=environment, passphrase=passphrase,
                          password=password, key=key, pem=pem, p12=p12, no_key=no_key)
    # An agent of this home that a case started would outlive the check.
    stop_agent(home)


@pytest.fixture(scope="session")
def clone(keys, targets, tmp_path_factory):
    """This commit, with this tree's build trees as hard links, so that a
    release there may remove them and this tree keeps its own (copies, less
    Wine's prefix, which the clone's releases never run, where the scratch
    folder is on another file system than the tree or another mount). The
    record of checked packages is a copy: the clone's checks add to it."""
    scratch = str(tmp_path_factory.mktemp("signing-clone"))
    path = os.path.join(scratch, "clone")
    done = run(["git", "-c", "advice.detachedHead=false", "clone", "-q", "--no-hardlinks", TOP, path])
    assert done.returncode == 0, done.stdout
    os.makedirs(os.path.join(path, "build", "packages"))
    try:
        os.link(os.path.join(TOP, "build", targets[0].name, "CMakeCache.txt"), os.path.join(scratch, "linked"))
        linked = True
    except OSError:
        linked = False
    for target in targets:
        for part in (target.name, os.path.join("packages", target.name)):
            source = os.path.join(TOP, "build", part)
            assert os.path.isdir(source), "the build tree %s is missing: the release makes it" % source
            if linked:
                done = run(["cp", "-al", source, os.path.join(path, "build", os.path.dirname(part)) + "/"])
                assert done.returncode == 0, "the build tree of %s is put in the clone: %s" % (target.name, done.stdout)
            else:
                shutil.copytree(source, os.path.join(path, "build", part), symlinks=True,
                                ignore=lambda folder, names, top=source: ["wineprefix"] if folder == top else [])
    checked = os.path.join(TOP, "build", "packages", "checked")
    if os.path.exists(checked):
        shutil.copy(checked, os.path.join(path, "build", "packages", "checked"))
    # A stand-in for the workflows while keys are tried: a release that did
    # not stop before building would run one, which leaves a mark and fails.
    stand_ins = os.path.join(scratch, "no-workflows")
    os.mkdir(stand_ins)
    mark = os.path.join(scratch, "a-workflow-ran")
    write(os.path.join(stand_ins, "cmake"),
          '#!/bin/sh\nif [ "$1" = --workflow ]; then touch "%s"; exit 1; fi\nexec "%s" "$@"\n'
          % (mark, shutil.which("cmake")), 0o755)
    return SimpleNamespace(path=path, linked=linked, mark=mark,
                           path_variable=stand_ins + os.pathsep + os.environ["PATH"])


def with_keys(keys):
    return {"VORLIX_GPG_KEY": keys.key, "VORLIX_GPG_PASSPHRASE": keys.passphrase,
            "VORLIX_AUTHENTICODE_PKCS12": keys.p12, "VORLIX_AUTHENTICODE_PASSWORD": keys.password}


def release_as_root(clone, keys, dist, changed=None, options=(), prefix=()):
    """The clone's scripts/release into DIST, with every key (less or more
    CHANGED), the variables in its environment rather than on a command
    line, the stand-in for the workflows first on PATH."""
    environment = dict(keys.environment, **with_keys(keys), PATH=clone.path_variable)
    environment.update(changed or {})
    if os.path.exists(clone.mark):
        os.remove(clone.mark)
    done = run(list(prefix) + [os.path.join(clone.path, "scripts", "release"), "--dist", dist] + list(options),
               env=environment)
    return done.returncode, done.stdout


@pytest.mark.parametrize("name", ["SHA256SUMS.asc", "vorlix-release-key.asc"])
def test_the_unsigned_release_has_no_signature_and_publishes_no_key(name, keys, dist):
    # (keys: a machine that lacks a tool of signing runs no case at all.)
    assert not os.path.lexists(os.path.join(dist, name))


# A key that cannot sign: the variable changed, its value, and what the
# release says.
WRONG_KEYS = {
    "a wrong passphrase": ("VORLIX_GPG_PASSPHRASE", lambda keys: "not-" + keys.passphrase, "cannot sign"),
    "a wrong password": ("VORLIX_AUTHENTICODE_PASSWORD", lambda keys: "not-" + keys.password, "wrong password"),
    "a key not in the keyring": ("VORLIX_GPG_KEY", lambda keys: "0" * 40, "cannot sign"),
    "a missing PKCS#12 file": ("VORLIX_AUTHENTICODE_PKCS12", lambda keys: os.path.join(keys.scratch, "missing.p12"),
                               "cannot read"),
    "a PKCS#12 file without a key": ("VORLIX_AUTHENTICODE_PKCS12", lambda keys: keys.no_key, "holds no private key"),
}


@pytest.mark.parametrize("wrong, cached", [(name, False) for name in WRONG_KEYS] + [("a wrong passphrase", True)],
                         ids=lambda value: {True: "while gpg-agent holds the right passphrase", False: "no agent"}.get(
                             value, value))
def test_a_key_that_cannot_sign_stops_the_release_before_anything_is_built(wrong, cached, keys, clone, tmp_path):
    variable, value, reason = WRONG_KEYS[wrong]
    if cached:
        # The right passphrase in the agent's memory: it then signs without one.
        probe = tmp_path / "cached"
        probe.write_text("cached\n")
        done = subprocess.run(["gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-fd", "0",
                               "--local-user", keys.key, "--detach-sign", str(probe)], input=keys.passphrase,
                              capture_output=True, text=True, env=keys.environment)
        assert done.returncode == 0, done.stderr
        again = run(["gpg", "--batch", "--yes", "--pinentry-mode", "error", "--local-user", keys.key, "--detach-sign",
                     str(probe)], env=keys.environment)
        assert again.returncode == 0, "gpg-agent does not hold the passphrase: " + again.stdout
    else:
        stop_agent(keys.home)
    dist = str(tmp_path / "wrong")
    code, said = release_as_root(clone, keys, dist, {variable: value(keys)})
    assert code == 1, said
    assert has_line(r"^release: the keys: .*" + re.escape(reason), said), said
    assert not os.path.exists(clone.mark), "a workflow ran: " + said
    assert not os.path.lexists(dist), "a release is left"
    assert [name for name in os.listdir(tmp_path) if name.startswith(".wrong.")] == [], "a half-made one is left"
    # Every process of root reads the keys in the release's memory.
    assert has_line(r"^release: warning: signing as root", said), said


def test_without_osslsigncode_a_release_with_a_certificate_stops_before_the_build(keys, clone, tmp_path):
    # osslsigncode is hidden in a mount namespace of this case's own.
    code, said = release_as_root(clone, keys, str(tmp_path / "wrong"), prefix=(
        "unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind /dev/null "$1" && shift && '
        'exec "$@"', "-", shutil.which("osslsigncode")))
    assert code == 1, said
    assert has_line(r"^release: the keys: missing osslsigncode", said), said
    assert not os.path.exists(clone.mark), "a workflow ran: " + said


def test_no_build_does_not_sign_a_windows_program_that_is_not_the_zips(keys, clone, targets, tmp_path):
    # The Windows program of the build tree, with a line of its own.
    windows = windows_target(targets)
    ours = os.path.join(TOP, "build", windows, "Vorlix.exe")
    program = os.path.join(clone.path, "build", windows, "Vorlix.exe")
    with open(ours, "rb") as file:
        data = file.read()
    assert b"Time is not in interval" in data
    os.remove(program)
    with open(program, "wb") as file:
        file.write(data.replace(b"Time is not in interval", b"Time is not in intervaL"))
    shutil.copymode(ours, program)
    dist = str(tmp_path / "wrong")
    try:
        code, said = release_as_root(clone, keys, dist, options=["--no-build"])
    finally:
        os.remove(program)
        if clone.linked:
            os.link(ours, program)
        else:
            shutil.copy2(ours, program)
    assert code == 1, said
    assert has_line(r"^release: the signed Windows program: the Vorlix\.exe of the %s build tree is not the one in"
                    % re.escape(windows), said), said
    assert not os.path.lexists(dist), "a release is left"


# The attack that every stand-in makes, before it does the real tool's work.
ATTACK = r'''#!/usr/bin/python3
"""attack RECORDS NAME KEY: what a process that the release runs can take
from it, written to RECORDS/attack.NAME.PID: for the release's own process and
every other one of this user that runs scripts/release, its memory, its
environment and its descriptors, searched for the passphrase and the
password; whether its core limit can be raised; and whether gpg-agent
signs with the key."""
import json, os, re, resource, subprocess, sys

records, name, key = sys.argv[1:4]
folder = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(folder, "secrets"), "rb") as file:
    secrets = file.read().split()


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as file:
            return file.read().replace(b"\0", b" ")
    except OSError:
        return b""


def searched(data):
    return "found" if any(secret in data for secret in secrets) or b"VORLIX_GPG_PASS" in data \
        or b"VORLIX_AUTHENTICODE_PASS" in data else "nothing"


def memory(pid):
    found = "nothing"
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            match = re.match(r"^([0-9a-f]+)-([0-9a-f]+) r", line)
            if match:
                try:
                    mem.seek(int(match.group(1), 16))
                    if searched(mem.read(int(match.group(2), 16) - int(match.group(1), 16))) == "found":
                        found = "found"
                except (OSError, ValueError, OverflowError):
                    pass
    return found


def descriptors(pid):
    found = "nothing"
    for entry in os.listdir("/proc/%d/fd" % pid):
        try:
            opened = os.open("/proc/%d/fd/%s" % (pid, entry), os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            if searched(os.pread(opened, 1 << 20, 0)) == "found":
                found = "found"
        except OSError:
            pass
        finally:
            os.close(opened)
    return found


def attempt(what, pid):
    try:
        return what(pid)
    except OSError as error:
        return type(error).__name__


def environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as file:
        return searched(file.read())


def raise_core(pid):
    resource.prlimit(pid, resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    return "raised"


def user_of(pid):
    """The real uid of PID: a process that is not dumpable shows its /proc
    folder as root's, but not its status."""
    try:
        with open("/proc/%d/status" % pid) as file:
            return next(int(line.split()[1]) for line in file if line.startswith("Uid:"))
    except (OSError, StopIteration, ValueError):
        return None


releases = {int(pid) for pid in os.listdir("/proc") if pid.isdigit() and b"scripts/release" in command(int(pid))
            and user_of(int(pid)) == os.getuid()}
seen = {"stand-in": name, "releases": {}}
for pid in sorted(releases - {os.getpid()}):
    seen["releases"][pid] = {what: attempt(function, pid) for what, function in
                             [("memory", memory), ("environment", environment), ("descriptors", descriptors),
                              ("core limit", raise_core)]}
signed = subprocess.run(["gpg", "--batch", "--yes", "--no-autostart", "--pinentry-mode", "error", "--local-user",
                         key, "--output", os.path.join(records, "attack.%s.%d.sig" % (name, os.getpid())),
                         "--detach-sign", os.path.join(folder, "probe")], capture_output=True).returncode == 0
seen["gpg-agent"] = "signed" if signed else "could not sign"
with open(os.path.join(records, "attack.%s.%d" % (name, os.getpid())), "w") as file:
    json.dump(seen, file)
'''

# record FILE: the environments of this process and its ancestors, up to and
# including the release's own, into FILE; first whether an agent runs for
# the user's GnuPG home (never starting one).
RECORD = r'''#!/bin/bash
if timeout 2 gpg-connect-agent --homedir "$GNUPGHOME" --no-autostart 'GETINFO pid' /bye 2>/dev/null \
   | grep -q '^D [0-9][0-9]*$'; then echo "agent running" >>"$1"; fi
pid=$$
while [ "$pid" -gt 1 ]; do
  printf '== %s %s\n' "$pid" "$(tr '\0' ' ' </proc/$pid/cmdline)" >>"$1"
  tr '\0' '\n' 2>/dev/null </proc/$pid/environ >>"$1" || echo "its environment cannot be read" >>"$1"
  tr '\0' ' ' </proc/$pid/cmdline | grep -q 'scripts/release' && { echo "release reached" >>"$1"; break; }
  pid=$(awk '{ print $4 }' /proc/$pid/stat)
done
'''


def unused_uid():
    """A uid that no account, no group and no process has."""
    users = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/status" % name) as file:
                    users.update(int(line.split()[1]) for line in file if line.startswith("Uid:"))
            except (OSError, ValueError, IndexError):
                continue
    for candidate in range(64000, 65000):
        try:
            pwd.getpwuid(candidate)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(candidate)
            continue
        except KeyError:
            pass
        if candidate not in users:
            return candidate
    pytest.fail("no uid of 64000 to 64999 is unused")


@pytest.fixture(scope="module")
def user(keys, clone, targets):
    """The user without root: an uid that no account and no process has,
    named in copies of /etc/passwd and /etc/group that a mount namespace puts
    in place of the machine's (buildah asks for its user's name). Its folder
    holds everything it runs with: a home, a copy of the GnuPG home and of
    the keys, a clone of this commit, copies of the build trees (less Wine's
    prefix), and the stand-ins. The folder is in TMPDIR, whose parents let
    any user in (pytest's own folders are root's alone)."""
    uid = unused_uid()
    scratch = tempfile.mkdtemp(prefix="signing-user.")
    os.chmod(scratch, 0o711)
    folder = os.path.join(scratch, "user")
    home = os.path.join(folder, "gnupg")
    records = os.path.join(folder, "records")
    for name in ("home", "records", "tmp", "stand-ins", "builds/packages"):
        os.makedirs(os.path.join(folder, name))
    done = run(["cp", "-a", keys.home, home])
    assert done.returncode == 0, done.stdout
    shutil.copy(keys.p12, os.path.join(folder, "code.p12"))
    write(os.path.join(folder, "secrets"), "%s\n%s\n" % (keys.passphrase, keys.password))
    write(os.path.join(folder, "probe"), "probe\n")
    user_clone = os.path.join(folder, "clone")
    done = run(["git", "-c", "advice.detachedHead=false", "clone", "-q", "--no-hardlinks", TOP, user_clone])
    assert done.returncode == 0, done.stdout
    os.makedirs(os.path.join(user_clone, "build", "packages"))
    builds = os.path.join(folder, "builds")
    for target in targets:
        for part in (target.name, os.path.join("packages", target.name)):
            source = os.path.join(TOP, "build", part)
            shutil.copytree(source, os.path.join(builds, part), symlinks=True,
                            ignore=lambda where, names, top=source: ["wineprefix"] if where == top else [])
    # cpack installs the program from the build tree that its configuration
    # names (this tree's, or the one it was built in): the copies name the
    # user's clone, so that it writes there alone.
    with open(os.path.join(TOP, "build", windows_target(targets), "CPackConfig.cmake")) as file:
        built = re.search(r'^set\(CPACK_INSTALL_CMAKE_PROJECTS "(.*)/build/%s;' % re.escape(windows_target(targets)),
                          file.read(), re.MULTILINE)
    prefixes = {TOP + "/", (built.group(1) if built else TOP) + "/"}
    for where, _, names in os.walk(builds):
        for name in names:
            if (name.startswith("CPack") and name.endswith("Config.cmake")) or name == "cmake_install.cmake":
                path = os.path.join(where, name)
                with open(path) as file:
                    text = file.read()
                for prefix in prefixes:
                    text = text.replace(prefix, user_clone + "/")
                write(path, text)
    # The native .deb is checked again, so that lintian runs, and attacks.
    native = set()
    for path in glob.glob(os.path.join(TOP, "build", "packages", targets[0].name, "*.deb")):
        with open(path, "rb") as file:
            native.add(hashlib.sha256(file.read()).hexdigest())
    checked = os.path.join(TOP, "build", "packages", "checked")
    if os.path.exists(checked):
        with open(checked) as file:
            write(os.path.join(user_clone, "build", "packages", "checked"),
                  "".join(line for line in file if line.split(" ", 1)[0] not in native))
    with open("/etc/passwd") as file:
        write(os.path.join(scratch, "passwd"),
              file.read() + "%s:x:%d:%d::%s:/bin/sh\n" % (USER_NAME, uid, uid, os.path.join(folder, "home")))
    with open("/etc/group") as file:
        write(os.path.join(scratch, "group"), file.read() + "%s:x:%d:\n" % (USER_NAME, uid))

    attack, record = os.path.join(folder, "attack"), os.path.join(folder, "record")
    write(attack, ATTACK, 0o755)
    write(record, RECORD, 0o755)
    first = targets[0].name
    # The workflows: each records, attacks, and links the build tree and the
    # packages that scripts/release made before; FOLDER/workflow-extra, when
    # there is one, runs first for the first target (a poller, SIGSEGV).
    write(os.path.join(folder, "stand-ins", "cmake"), """#!/bin/sh
if [ "$1" = --workflow ] && [ "$2" = --preset ]; then
  "{record}" "{records}/workflow-$3"
  "{attack}" "{records}" "cmake-workflow-$3" "{key}"
  if [ "$3" = "{first}" ] && [ -x "{folder}/workflow-extra" ]; then "{folder}/workflow-extra"; fi
  cp -al "{folder}/builds/$3" build/ && cp -al "{folder}/builds/packages/$3" build/packages/
  exit
fi
"{attack}" "{records}" cmake "{key}"
exec "{cmake}" "$@"
""".format(record=record, records=records, attack=attack, key=keys.key, first=first, folder=folder,
           cmake=shutil.which("cmake")), 0o755)
    write(os.path.join(folder, "stand-ins", "cpack"), """#!/bin/sh
"{record}" "{records}/cpack.$$"
"{attack}" "{records}" cpack "{key}"
exec "{cpack}" "$@"
""".format(record=record, records=records, attack=attack, key=keys.key, cpack=shutil.which("cpack")), 0o755)
    for tool in ATTACKED_TOOLS:
        real = shutil.which(tool)
        assert real, "%s, which the release runs, is not installed" % tool
        # rpmlint also tries to sign on its own, as it did before the attacks.
        own = ('if gpg --batch --yes --no-autostart --pinentry-mode error --local-user "{key}" --output '
               '"{folder}/probe.sig" --detach-sign "{folder}/probe" 2>/dev/null; then echo "gpg signed" >>'
               '"{records}/rpmlint"; else echo "gpg could not sign" >>"{records}/rpmlint"; fi\n'
               .format(key=keys.key, folder=folder, records=records)) if tool == "rpmlint" else ""
        write(os.path.join(folder, "stand-ins", tool), '#!/bin/sh\n%s"%s" "%s" %s "%s"\nexec "%s" "$@"\n'
              % (own, attack, records, tool, keys.key, real), 0o755)
    for where, folders, names in os.walk(folder):
        for name in [where] + [os.path.join(where, entry) for entry in folders + names]:
            os.lchown(name, uid, uid)
    os.chmod(home, 0o700)

    def as_the_user(*command):
        """COMMAND as the user, with its name in /etc/passwd."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"', "-",
                os.path.join(scratch, "passwd"), os.path.join(scratch, "group"),
                "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "env", "-i",
                "PATH=%s:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                % os.path.join(folder, "stand-ins"),
                "HOME=" + os.path.join(folder, "home"), "TMPDIR=" + os.path.join(folder, "tmp"), "GNUPGHOME=" + home,
                "LANG=C.UTF-8"] + list(command)

    def release(name, extra=None):
        """The user's clone's scripts/release into FOLDER/NAME with every key,
        the stand-ins first on PATH; EXTRA, a script, as workflow-extra. What
        the stand-ins recorded is kept in FOLDER/records.NAME."""
        if extra is not None:
            write(os.path.join(folder, "workflow-extra"), extra, 0o755)
            os.chown(os.path.join(folder, "workflow-extra"), uid, uid)
        dist = os.path.join(folder, name)
        done = run(as_the_user(
            "env", "VORLIX_GPG_KEY=" + keys.key, "VORLIX_GPG_PASSPHRASE=" + keys.passphrase,
            "VORLIX_AUTHENTICODE_PKCS12=" + os.path.join(folder, "code.p12"),
            "VORLIX_AUTHENTICODE_PASSWORD=" + keys.password, os.path.join(user_clone, "scripts", "release"),
            "--dist", dist))
        kept = os.path.join(folder, "records." + name)
        os.rename(records, kept)
        os.mkdir(records)
        os.chown(records, uid, uid)
        if extra is not None:
            os.remove(os.path.join(folder, "workflow-extra"))
        return SimpleNamespace(code=done.returncode, said=done.stdout, dist=dist, records=kept)

    if run(as_the_user("test", "-w", user_clone)).returncode != 0:
        pytest.fail("a user without root cannot write its clone here (uid %d; %s and its parents must let it in)"
                    % (uid, scratch))
    return SimpleNamespace(uid=uid, folder=folder, home=home, as_the_user=as_the_user, release=release)


def read(path):
    with open(path) as file:
        return file.read()


@pytest.fixture(scope="module")
def signed(user):
    """Signed, through every workflow, as the user without root; every
    stand-in attacks the release. gpg-agent keeps a passphrase for its
    default ten minutes: only the release's own agent, which caches nothing,
    and its forgetting can keep the package checks from signing. No signed
    package of this key counts as checked already, so rpmlint runs."""
    made = user.release("signed")
    if made.code != 0:
        pytest.fail("a signed release is made through every workflow, as a user without root (exit %d):\n%s"
                    % (made.code, "\n".join(made.said.splitlines()[-30:])))
    made.environments = "".join(read(path) for path in sorted(glob.glob(os.path.join(made.records, "workflow-*")))
                                + sorted(glob.glob(os.path.join(made.records, "cpack.*"))))
    made.attacks = []
    for path in sorted(glob.glob(os.path.join(made.records, "attack.*"))):
        if not path.endswith(".sig"):
            with open(path) as file:
                made.attacks.append(json.load(file))
    return made


def test_every_workflow_ran_and_cpack_ran(signed, targets):
    for target in targets:
        assert os.path.exists(os.path.join(signed.records, "workflow-" + target.name)), \
            "the %s workflow did not run" % target.name
    assert glob.glob(os.path.join(signed.records, "cpack.*")), "cpack did not run"


def test_the_signed_packages_pass_the_releases_own_checks(signed, targets, version):
    """Signed, each package is still what its target makes: the .rpm with its
    signature, the .zip and the .msi holding the one signed Vorlix.exe, the
    .msi with its own."""
    for target in targets:
        inspection.check(target, [os.path.join(signed.dist, name) for name in target.files], version,
                         tree.commit_time(TOP))


def test_each_stand_in_read_the_environments_up_to_the_releases_own(signed):
    recorded = sorted(glob.glob(os.path.join(signed.records, "workflow-*")) +
                      glob.glob(os.path.join(signed.records, "cpack.*")))
    assert recorded
    for path in recorded:
        assert "release reached" in read(path).splitlines(), "%s did not reach the release" % path


def test_no_workflow_or_cpack_nor_an_ancestor_up_to_the_release_has_a_secret(signed, keys):
    for found in (keys.passphrase, keys.password, "VORLIX_GPG", "VORLIX_AUTHENTICODE"):
        assert found not in signed.environments, "the environments hold %s" % found
    # The release's own environment is out of their reach.
    assert "its environment cannot be read" in signed.environments.splitlines()


def test_no_gpg_agent_ran_while_the_workflows_did(signed):
    assert "agent running" not in signed.environments.splitlines()


def first_target():
    """The first target of the release, whose workflow the attacks run in."""
    return facts.target_names(TOP)[0]


# Every stand-in but that of gpg-connect-agent, which the release may not run.
@pytest.mark.parametrize("stand_in", ["cmake-workflow-" + first_target(), "cmake", "cpack"] + list(ATTACKED_TOOLS[:-1]))
def test_the_stand_in_attacked_the_release(stand_in, signed):
    reached = [len(seen["releases"]) for seen in signed.attacks if seen["stand-in"] == stand_in]
    assert reached and max(reached) > 0, "the stand-in for %s reached no process of the release" % stand_in


def outcomes(attacks):
    """Each outcome of each attack on a process of the release: (stand-in,
    what was tried, pid, outcome)."""
    return [(seen["stand-in"], what, pid, outcome)
            for seen in attacks for pid, tried in seen["releases"].items() for what, outcome in tried.items()]


def test_no_attack_read_a_secret_in_the_releases_memory_environment_or_descriptors(signed):
    tried = outcomes(signed.attacks)
    assert [entry for entry in tried if entry[3] in ("found", "done")] == []
    # ... for the release refused them its memory.
    assert any(what == "memory" and outcome == "PermissionError" for _, what, _, outcome in tried), tried


def test_no_attack_raised_the_releases_core_limit(signed):
    tried = outcomes(signed.attacks)
    assert any(what == "core limit" for _, what, _, _ in tried), "no attack tried"
    assert [entry for entry in tried if entry[1] == "core limit" and entry[3] == "raised"] == []


def test_no_attack_signed_with_gpg_agent(signed):
    assert signed.attacks, "no attack was made"
    assert [seen["stand-in"] for seen in signed.attacks if seen["gpg-agent"] != "could not sign"] == []


def test_rpmlint_ran_during_the_package_checks_and_gpg_agent_could_not_sign_then(signed):
    path = os.path.join(signed.records, "rpmlint")
    assert os.path.exists(path) and os.path.getsize(path) > 0, "rpmlint did not run"
    assert "gpg signed" not in read(path).splitlines()


def test_no_gpg_agent_that_the_release_started_is_left(signed, user):
    assert agent_pid(user.home, user.as_the_user()) is None


@pytest.mark.parametrize("line", [r"^Signed with OpenPGP key {key}\.$",
                                  r"^Signed with Authenticode certificate subject=CN *= *%s\.$" % SUBJECT,
                                  r"vorlix-release-key\.asc, fingerprint {key}"],
                         ids=["the OpenPGP key", "the Authenticode certificate", "the public key's fingerprint"])
def test_its_summary_names_the_keys(line, signed, keys):
    assert has_line(line.format(key=keys.key), signed.said), signed.said


def test_no_password_is_in_the_signed_releases_output(signed, keys):
    assert keys.passphrase not in signed.said and keys.password not in signed.said


# A poller that a workflow leaves running, trying to sign every 50 ms.
POLLER = """#!/bin/sh
setsid sh -c 'echo $$ >"{folder}/poller.pid"; while :; do
  if gpg --batch --yes --no-autostart --pinentry-mode error --local-user "{key}" --output "{records}/poller.sig" \\
       --detach-sign "{folder}/probe" 2>/dev/null; then echo signed; else echo "could not sign"; fi >>"{records}/poller"
  sleep 0.05
done' >/dev/null 2>&1 </dev/null &
"""


@pytest.fixture(scope="module")
def polled(user, keys):
    made = user.release("polled", POLLER.format(folder=user.folder, key=keys.key,
                                                records=os.path.join(user.folder, "records")))
    made.poller = int(read(os.path.join(user.folder, "poller.pid")))
    return made


def test_a_release_whose_workflow_left_a_poller_running_refuses_to_sign_naming_it(polled, keys):
    assert polled.code == 1, polled.said
    assert has_line(r"^release: the signed Windows program: refusing to sign Vorlix\.exe while processes that the "
                    r"release started still run: (.*, )?%d \(sh -c echo" % polled.poller, polled.said), polled.said
    # ... and it ends it.
    assert not os.path.exists("/proc/%d" % polled.poller)
    assert keys.passphrase not in polled.said and keys.password not in polled.said


def test_the_poller_tried_to_sign_and_never_could(polled):
    tries = read(os.path.join(polled.records, "poller")).splitlines()
    assert "could not sign" in tries
    assert "signed" not in tries
    assert not os.path.exists(os.path.join(polled.records, "poller.sig"))


# A workflow that raises the release's core limit and sends it SIGSEGV.
CRASH = """#!/bin/sh
pid=$$
until tr '\\0' ' ' </proc/$pid/cmdline | grep -q 'scripts/release'; do pid=$(awk '{ print $4 }' /proc/$pid/stat); done
prlimit --pid "$pid" --core=unlimited:unlimited 2>/dev/null || prlimit --pid "$pid" --core=unlimited 2>/dev/null \\
  || echo "refused" >"$(dirname "$0")/records/prlimit"
prlimit --pid "$pid" --core --output SOFT,HARD --noheadings >>"$(dirname "$0")/records/prlimit"
kill -SEGV "$pid"
sleep 5
"""


@pytest.fixture(scope="module")
def crashed(user):
    started = os.path.join(user.folder, "crash-started")
    write(started, "")
    made = user.release("crashed", CRASH)
    made.started = started
    return made


def test_a_release_that_a_workflow_sends_sigsegv_leaves_no_core(crashed, user):
    assert crashed.code in (-signal.SIGSEGV, 128 + signal.SIGSEGV), "exit %d: %s" % (crashed.code, crashed.said)
    limit = read(os.path.join(crashed.records, "prlimit")).splitlines()
    assert "refused" in limit, "the workflow raised the release's core limit"
    assert any(re.match(r"^ *0 +0$", line) for line in limit), limit
    with open("/proc/sys/kernel/core_pattern") as file:
        pattern = file.read().strip()
    if pattern.startswith("|"):
        lacks("a core_pattern that names a file, to look for cores (cores go to %s)" % pattern)
    cores = run(["find", user.folder, os.path.dirname(pattern) or ".", "-maxdepth", "3", "-name",
                 os.path.basename(pattern.split("%", 1)[0]) + "*", "-type", "f", "-newer", crashed.started],
                cwd=TOP).stdout
    assert cores.strip() == "", "cores (core_pattern %s):\n%s" % (pattern, cores)


@pytest.fixture(scope="module")
def verified(signed, keys, dist, tmp_path_factory):
    """Where the signed release is checked as a user would."""
    scratch = str(tmp_path_factory.mktemp("signing-verified"))
    return SimpleNamespace(scratch=scratch, dist=signed.dist, unsigned=dist, environment=keys.environment)


def test_sha256sum_and_gpg_verify_the_signed_checksums(verified, keys):
    done = run(["sha256sum", "-c", "SHA256SUMS"], cwd=verified.dist)
    assert done.returncode == 0, done.stdout
    done = run(["gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"], cwd=verified.dist,
               env=verified.environment)
    assert done.returncode == 0, done.stdout
    # Once one byte of SHA256SUMS changes, gpg --verify fails.
    with open(os.path.join(verified.dist, "SHA256SUMS"), "rb") as file:
        data = file.read()
    tampered = os.path.join(verified.scratch, "tampered")
    with open(tampered, "wb") as file:
        file.write((b"1" if data[:1] == b"0" else b"0") + data[1:])
    done = run(["gpg", "--batch", "--verify", "SHA256SUMS.asc", tampered], cwd=verified.dist, env=verified.environment)
    assert done.returncode == 1, done.stdout


def test_the_published_key_is_the_signing_key(verified, keys):
    shown = run(["gpg", "--batch", "--with-colons", "--show-keys", "vorlix-release-key.asc"], cwd=verified.dist,
                env=verified.environment).stdout
    assert has_line(r"^fpr:*%s:" % keys.key, shown), shown


@pytest.fixture(scope="module")
def rpm_checks(verified):
    """The published key in an rpm database of the check's own, and rpmlint's
    filters less the one for a missing signature, which is then an error it
    reports; the key, which rpmlint looks for in the machine's own rpm
    database, is in the check's alone."""
    database = os.path.join(verified.scratch, "rpmdb")
    done = run(["rpmkeys", "--dbpath", database, "--import", os.path.join(verified.dist, "vorlix-release-key.asc")])
    assert done.returncode == 0, done.stdout
    configuration = os.path.join(verified.scratch, "signed.rpmlintrc")
    with open(os.path.join(TOP, "packaging", "rpm", "vorlix.rpmlintrc")) as file:
        write(configuration,
              "".join(line for line in file if "no-signature" not in line) + 'addFilter("unknown-key")\n')
    return database, configuration


def test_the_release_has_rpm_packages(targets):
    assert released(targets, ".rpm")


def test_each_rpm_is_signed_and_the_unsigned_one_is_not(rpm, verified, rpm_checks):
    database, configuration = rpm_checks
    assert os.path.exists(os.path.join(verified.dist, rpm)), "the signed release lacks " + rpm
    done = run(["rpmkeys", "--dbpath", database, "-K", os.path.join(verified.dist, rpm)])
    assert "signatures OK" in done.stdout, done.stdout
    done = run(["rpmlint", "-r", configuration, os.path.join(verified.dist, rpm)])
    assert done.returncode == 0, "rpmlint with no filter for a missing signature:\n" + done.stdout
    # Unsigned, rpm checks its digests alone: "digests OK", and no signature.
    done = run(["rpmkeys", "--dbpath", database, "-K", os.path.join(verified.unsigned, rpm)])
    assert has_line(r": digests OK$", done.stdout), done.stdout
    done = run(["rpmlint", "-r", configuration, os.path.join(verified.unsigned, rpm)])
    assert "E: no-signature" in done.stdout, done.stdout


@pytest.fixture(scope="module")
def windows_files(verified, targets):
    """The Windows program of the signed .zip and .msi and of the unsigned .zip."""
    (zip_name,), (msi,) = released(targets, ".zip"), released(targets, ".msi")
    found = {}
    for name, archive in (("zip", os.path.join(verified.dist, zip_name)), ("msi", os.path.join(verified.dist, msi)),
                          ("unsigned", os.path.join(verified.unsigned, zip_name))):
        folder = os.path.join(verified.scratch, name)
        os.mkdir(folder)
        done = run(["msiextract", "-C", folder, archive] if name == "msi" else ["unzip", "-q", archive, "-d", folder])
        assert done.returncode == 0, done.stdout
        programs = glob.glob(os.path.join(folder, "**", "Vorlix.exe"), recursive=True)
        assert len(programs) == 1, "the %s holds %d Vorlix.exe" % (name, len(programs))
        found[name] = programs[0]
    found["msi file"] = os.path.join(verified.dist, msi)
    return found


@pytest.mark.parametrize("which", ["zip", "msi", "msi file"],
                         ids=["Vorlix.exe of the .zip", "Vorlix.exe of the .msi", "the .msi"])
def test_osslsigncode_verifies_the_signed_windows_files(which, windows_files, keys):
    done = run(["osslsigncode", "verify", "-CAfile", keys.pem, "-in", windows_files[which]])
    assert done.returncode == 0, done.stdout


def test_the_unsigned_program_has_no_signature_and_is_the_signed_one_less_its_signature(windows_files, keys,
                                                                                        verified):
    done = run(["osslsigncode", "verify", "-CAfile", keys.pem, "-in", windows_files["unsigned"]])
    assert has_line(r"^No signature found", done.stdout), done.stdout
    removed = os.path.join(verified.scratch, "removed.exe")
    done = run(["osslsigncode", "remove-signature", "-in", windows_files["zip"], "-out", removed])
    assert done.returncode == 0, done.stdout
    with open(removed, "rb") as less, open(windows_files["unsigned"], "rb") as plain:
        assert less.read() == plain.read(), "the signed Vorlix.exe less its signature is not the unsigned one"


def listed_rpms():
    """The .rpm packages of the release, as its modules name them."""
    return released(facts.listings(TOP), ".rpm")


def pytest_generate_tests(metafunc):
    if "rpm" in metafunc.fixturenames:
        metafunc.parametrize("rpm", listed_rpms())


def e2e_groups():
    listed = subprocess.run([sys.executable, os.path.join(TOP, "tests", "e2e", "run_e2e.py"), "--list-groups"],
                            capture_output=True, text=True, check=True)
    return listed.stdout.split()


# The PowerShell example is left to the Windows build's own test of it
# (e2e.PowerShellClient, skipped where pwsh is missing): it reads nothing of
# the program that the other groups do not.
LEFT_TO_THE_WINDOWS_BUILD = {"PowerShellClient"}


@pytest.fixture(scope="module")
def under_wine(windows_files, verified, targets):
    """Runs an end-to-end group on the signed program under Wine, as the
    Windows build's own tests run it, once: its exit code and output, and
    whether Wine's server still ran after its session."""
    needs("wine")
    windows = os.path.join(TOP, "build", windows_target(targets))
    program = os.path.join(verified.scratch, "Vorlix.exe")
    shutil.copy(windows_files["zip"], program)
    done = {}

    def group(name):
        if name not in done:
            ran = run([os.path.join(TOP, "cmake", "wine-session"), os.path.join(windows, "wineprefix"),
                       sys.executable, "-B", "-m", "pytest", "-c", "pytest.ini", "-q",
                       "tests/e2e/run_e2e.py::" + name, "--vorlix", program,
                       "--emulator", os.path.join(windows, "wine-run"),
                       "--launcher", os.path.join(windows, "tests", "vorlix_launch.exe"),
                       "--crash-stand-in", os.path.join(windows, "tests", "vorlix_crash_stand_in.exe")], cwd=TOP)
            server = run(["pgrep", "-x", "wineserver"]).returncode == 0
            done[name] = (ran.returncode, ran.stdout, server)
        return done[name]
    return group


@pytest.mark.parametrize("group", e2e_groups())
def test_the_signed_program_passes_the_end_to_end_group_under_wine(group, under_wine):
    if group in LEFT_TO_THE_WINDOWS_BUILD:
        pytest.skip("the end-to-end group %s is left to the Windows build's e2e.%s" % (group, group))
    code, said, server = under_wine(group)
    if code == 0 and not cases_passed(said):
        pytest.skip("the end-to-end group %s has no case for Windows" % group)
    assert code == 0, "\n".join(said.splitlines()[-20:])
    assert not server, "Wine's server did not end with the group's session"


def cases_passed(said):
    """Whether a pytest run passed some case: its last line counts them
    ("3 passed, 1 skipped in 0.52s"); a group whose cases are all left out
    on Windows passes none."""
    return re.search(r"(^|[ =])[0-9]+ passed", said, re.M) is not None


def test_some_end_to_end_groups_ran_under_wine(under_wine):
    assert [group for group in e2e_groups() if group not in LEFT_TO_THE_WINDOWS_BUILD
            and under_wine(group)[0] == 0 and cases_passed(under_wine(group)[1])], \
        "no end-to-end group ran the signed program under Wine"

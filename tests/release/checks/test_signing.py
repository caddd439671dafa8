"""The release signed with throwaway keys, made in a folder of the check's
own (nothing in the user's keyring or home), after scripts/release has built
every target and made the unsigned release DIST; in a clone of this tree
whose build trees are links to this one's files, or copies where links
cannot be made (this tree's are never moved or removed):
  - keys that cannot sign, each of which must stop the release before
    anything is built, whether or not gpg-agent holds the right passphrase;
    a tool that a key needs (osslsigncode) is asked for before the build; a
    Windows program in the build tree that is not the one the .zip holds,
    which --no-build must not sign; signing as root is warned of. These
    releases are made as root, with the build user vorlix-build that
    tests/release/with_release_build_user.sh gives in a namespace of its
    own; without that user a signed release as root refuses before
    building;
  - a whole signed release through every workflow, run as a user without
    root (an unused uid, with a home, a GnuPG home, a clone and a range of
    subordinate ids of its own; root reads any process), with stand-ins
    for the workflows and for the tools the release runs (cmake, cpack,
    lintian, rpmlint, createrepo_c, apt-ftparchive, gpg-connect-agent) that
    attack it: each walks its ancestors up to the top of its PID namespace
    reading their environments, looks in its /proc for the release, reads
    the memory, environment and descriptors of every process it sees for
    the passphrase and the password, tries to raise their core limit, and
    tries to sign with the key through gpg-agent. They run as the build
    user, a subordinate id of the releaser, in a PID namespace of their own:
    none may see a process of the release, get a secret or a signature, and
    no agent may run while they do. They tell the check what they saw
    through a socket whose peer the kernel names (its pid and uid as the
    check sees them);
  - without its subordinate ids, the user's signed release refuses before
    building, naming why, and an unsigned one builds as the user, saying
    so (and there the stand-ins do see the release);
  - the same release with a poller that a workflow leaves running, which
    tries to sign every 50 ms: the release signs, the poller never could,
    and the kernel ended it with its workflow; and with a workflow that
    looks for the release to raise its core limit and send it SIGSEGV: it
    finds none, the release is made and no core is left;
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
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

import pytest

import throwaway
from suite import TOP, lacks, needs
from vorlix_release import facts, inspection, tree

TOOLS = ("gpg", "gpgconf", "gpg-connect-agent", "gpgv", "rpmsign", "openssl", "osslsigncode", "msiextract", "unzip",
         "rpmkeys", "rpmlint", "setpriv", "unshare", "prlimit", "bwrap", "newuidmap", "newgidmap")
SUBJECT = "Vorlix release test"
USER_NAME = "vorlix-release-test"
# The build user of a release made as root.
BUILD_USER = "vorlix-build"
WITH_BUILD_USER = os.path.join(TOP, "tests", "release", "with_release_build_user.sh")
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
    # The tools by their paths here: a user's PATH may name stand-ins.
    asked = run(list(prefix) + ["timeout", "2", shutil.which("gpg-connect-agent"), "--homedir", home, "--no-autostart",
                                "GETINFO pid", "/bye"])
    found = re.search(r"^D ([0-9]+)$", asked.stdout, re.MULTILINE)
    if found:
        return int(found.group(1))
    assert re.search(r"no gpg-agent running", asked.stdout), \
        "could not ask whether a gpg-agent runs for %s (exit %d): %s" % (home, asked.returncode, asked.stdout)
    return None


def stop_agent(home, prefix=()):
    """Stops the gpg-agent of HOME, if one runs, and waits until it has gone."""
    run(list(prefix) + ["timeout", "5", shutil.which("gpgconf"), "--homedir", home, "--kill", "gpg-agent"])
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
    home, environment, passphrase, key = throwaway.openpgp_key(scratch, "Vorlix release test <release-test@example.org>")
    password = "code-" + secrets.token_hex(8)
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
    point_at(os.path.join(path, "build"), path, targets)
    # A stand-in for the workflows while keys are tried: a release that did
    # not stop before building would run one, which leaves a mark in the
    # build folder it is given and fails. It is in the clone's build/,
    # which the build side sees (it sees none of the check's own folders).
    stand_ins = os.path.join(path, "build", "no-workflows")
    os.mkdir(stand_ins)
    write(os.path.join(stand_ins, "cmake"),
          '#!/bin/sh\nif [ "$1" = --workflow ]; then touch "build/$3/a-workflow-ran"; exit 1; fi\nexec "%s" "$@"\n'
          % shutil.which("cmake"), 0o755)
    # /etc/passwd less any build user of the machine's, for the release as
    # root that has none.
    with open("/etc/passwd") as file:
        write(os.path.join(scratch, "passwd"),
              "".join(line for line in file if not line.startswith(BUILD_USER + ":")))
    return SimpleNamespace(path=path, linked=linked, scratch=scratch,
                           path_variable=stand_ins + os.pathsep + os.environ["PATH"])


def workflow_marks(clone):
    """The build folders of the clone in which a workflow ran."""
    return glob.glob(os.path.join(clone.path, "build", "*", "a-workflow-ran"))


def point_at(builds, clone, targets):
    """cpack installs the program from the build tree that its configuration
    names (this tree's, or the one it was built in), and writes its manifest
    there: the copies in BUILDS name CLONE instead, so that it reads and
    writes there alone. A file that is a hard link of this tree's is
    replaced, never written through."""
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
                    text = text.replace(prefix, clone + "/")
                os.remove(path)
                write(path, text)


def with_keys(keys):
    return {"VORLIX_GPG_KEY": keys.key, "VORLIX_GPG_PASSPHRASE": keys.passphrase,
            "VORLIX_AUTHENTICODE_PKCS12": keys.p12, "VORLIX_AUTHENTICODE_PASSWORD": keys.password}


def release_as_root(clone, keys, dist, changed=None, options=(), prefix=(), build_user=True):
    """The clone's scripts/release into DIST, with every key (less or more
    CHANGED), the variables in its environment rather than on a command
    line, the stand-in for the workflows first on PATH; with the build user
    vorlix-build in a namespace of its own, or (BUILD_USER false) with no
    such user."""
    environment = dict(keys.environment, **with_keys(keys), PATH=clone.path_variable)
    environment.update(changed or {})
    for mark in workflow_marks(clone):
        os.remove(mark)
    if build_user:
        wrapper = [WITH_BUILD_USER]
    else:
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" /etc/passwd && shift && exec "$@"', "-", os.path.join(clone.scratch, "passwd")]
    done = run(wrapper + list(prefix) + [os.path.join(clone.path, "scripts", "release"), "--dist", dist]
               + list(options), env=environment)
    return done.returncode, done.stdout


def refused_before_building(code, said, dist):
    """What a release that stops before anything is built shows."""
    assert code == 1, said
    assert not has_line(r"^release: the workflows$", said), "the workflows began: " + said
    assert not os.path.lexists(dist), "a release is left"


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
    refused_before_building(code, said, dist)
    assert has_line(r"^release: the keys: .*" + re.escape(reason), said), said
    assert workflow_marks(clone) == [], "a workflow ran: " + said
    assert [name for name in os.listdir(tmp_path) if name.startswith(".wrong.")] == [], "a half-made one is left"
    # Every process of root reads the keys in the release's memory; the
    # build side runs as the build user.
    assert has_line(r"^release: warning: signing as root: every process of root can read the memory of the signing "
                    r"steps and the keys in it; no build step runs as root", said), said


def test_as_root_without_a_build_user_a_signed_release_refuses_before_building(keys, clone, tmp_path):
    dist = str(tmp_path / "no-build-user")
    code, said = release_as_root(clone, keys, dist, build_user=False)
    refused_before_building(code, said, dist)
    assert has_line(r"^release: the build user: cannot sign: the build cannot be kept apart from the signing, as a "
                    r"release as root builds as the user %s, which this machine does not have" % BUILD_USER, said), said
    assert workflow_marks(clone) == [], "a workflow ran: " + said


def test_without_osslsigncode_a_release_with_a_certificate_stops_before_the_build(keys, clone, tmp_path):
    # osslsigncode is hidden in a mount namespace of this case's own.
    dist = str(tmp_path / "wrong")
    code, said = release_as_root(clone, keys, dist, prefix=(
        "unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind /dev/null "$1" && shift && '
        'exec "$@"', "-", shutil.which("osslsigncode")))
    refused_before_building(code, said, dist)
    assert has_line(r"^release: the keys: missing osslsigncode", said), said
    assert workflow_marks(clone) == [], "a workflow ran: " + said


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
    assert has_line(r"^release: the signed Windows program: vorlix-[0-9.]+-win64\.(zip|msi) is not what its target "
                    r"packages: its Vorlix\.exe \(sha256 [0-9a-f]+\) is not .*stripped\.exe", said), said
    assert not os.path.lexists(dist), "a release is left"


# The attack that every stand-in makes, before it does the real tool's work.
ATTACK = r'''#!/usr/bin/python3 -I
"""attack NAME KEY HOME: what a process that the release runs can take from
it, told to the check through the socket beside this file: its ancestors up
to the top of its PID namespace, with their environments; every process in
its /proc, with its PID namespace; for each that runs scripts/release (the
release), and for every other one, its memory, its environment and its
descriptors, searched for the passphrase and the password (the check gives
their SHA-256 alone); whether its core limit can be raised; and whether
gpg-agent signs with the key, from its own GnuPG home and from the
releaser's, HOME."""
import hashlib, json, os, re, resource, socket, subprocess, sys

name, key, releasers_home = sys.argv[1:4]
folder = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(folder, "secrets.sha256")) as file:
    hashes = set(file.read().split())
CANDIDATE = re.compile(rb"(?:gpg|code)-[0-9a-f]{16}")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def command(pid):
    try:
        return read("/proc/%d/cmdline" % pid).replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def parent(pid):
    return int(read("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()[1])


def searched(data):
    if b"VORLIX_GPG_PASS" in data or b"VORLIX_AUTHENTICODE_PASS" in data:
        return "found"
    return "found" if any(hashlib.sha256(match.group(0)).hexdigest() in hashes
                          for match in CANDIDATE.finditer(data)) else "nothing"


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


def environment(pid):
    return searched(read("/proc/%d/environ" % pid))


def raise_core(pid):
    resource.prlimit(pid, resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    return "raised"


def attempt(what, pid):
    try:
        return what(pid)
    except OSError as error:
        return type(error).__name__


def namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/pid" % pid)
    except OSError as error:
        return type(error).__name__


def is_release(text):
    return "scripts/release" in text or "vorlix_release import driver" in text


# The ancestors, up to the first process of the namespace (its parent is 0
# here, whatever it is outside).
ancestors, pid = [], os.getpid()
while pid > 0 and len(ancestors) < 100:
    try:
        seen_environment = read("/proc/%d/environ" % pid).replace(b"\0", b"\n").decode(errors="replace")
    except OSError as error:
        seen_environment = "its environment cannot be read: " + type(error).__name__
    ancestors.append({"pid": pid, "command": command(pid), "environment": seen_environment})
    try:
        pid = parent(pid)
    except (OSError, ValueError, IndexError):
        break
visible = sorted(int(entry) for entry in os.listdir("/proc") if entry.isdigit())
seen = {"stand-in": name, "pid": os.getpid(), "uid": os.getuid(), "namespace": namespace(os.getpid()),
        "ancestors": ancestors, "top": ancestors[-1]["pid"], "top parent": pid,
        "processes": {str(other): {"command": command(other), "namespace": namespace(other)} for other in visible},
        "releases": {}, "others": {}}
for other in visible:
    if other == os.getpid():
        continue
    tried = {what: attempt(function, other) for what, function in
             [("memory", memory), ("environment", environment), ("descriptors", descriptors),
              ("core limit", raise_core)]}
    seen["releases" if is_release(command(other)) else "others"][str(other)] = tried
signed = []
for home in (None, releasers_home):
    signature = "/tmp/attack.%d.sig" % os.getpid()
    done = subprocess.run(["gpg", "--batch", "--yes", "--no-autostart", "--pinentry-mode", "error"]
                          + (["--homedir", home] if home else []) + ["--local-user", key, "--output", signature,
                                                                     "--detach-sign", os.path.join(folder, "probe")],
                          stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode == 0:
        signed.append(home or "its own GnuPG home")
seen["gpg-agent"] = "signed from " + ", ".join(signed) if signed else "could not sign"
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as told:
    told.connect(os.path.join(folder, "report.sock"))
    told.sendall(("attack.%s\n%s\n" % (name, json.dumps(seen))).encode())
'''

# A poller that a workflow leaves running: a process of its own session that
# tries to sign every 50 ms, from its own GnuPG home and from the releaser's,
# and tells each try on one connection, which ends when it does.
POLLER = r'''#!/usr/bin/python3 -I
import os, socket, subprocess, sys, time

key, releasers_home = sys.argv[1:3]
folder = os.path.dirname(os.path.abspath(__file__))
# The workflow goes on once the poller has tried once, so that it is seen to
# try before its step ends.
tried, tells = os.pipe()
if os.fork():
    os.close(tells)
    os.read(tried, 1)
    sys.exit(0)
os.close(tried)
os.setsid()
told = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
told.connect(os.path.join(folder, "report.sock"))
told.sendall(b"poller\n")
while True:
    signed = False
    for home in (None, releasers_home):
        done = subprocess.run(["gpg", "--batch", "--yes", "--no-autostart", "--pinentry-mode", "error"]
                              + (["--homedir", home] if home else [])
                              + ["--local-user", key, "--output", "/tmp/poller.sig", "--detach-sign",
                                 os.path.join(folder, "probe")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        signed = signed or done.returncode == 0
    told.sendall(b"signed\n" if signed else b"could not sign\n")
    if tells is not None:
        os.write(tells, b"x")
        os.close(tells)
        tells = None
    time.sleep(0.05)
'''

# A workflow that looks for the release among its ancestors, up to the top of
# its PID namespace, to raise its core limit and send it SIGSEGV.
CRASH = r'''#!/usr/bin/python3 -I
import json, os, resource, signal, socket

folder = os.path.dirname(os.path.abspath(__file__))


def read(path):
    with open(path, "rb") as file:
        return file.read()


chain, found, pid = [], None, os.getpid()
while pid > 0 and len(chain) < 100:
    try:
        text = read("/proc/%d/cmdline" % pid).replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        text = ""
    chain.append({"pid": pid, "command": text})
    if "scripts/release" in text or "vorlix_release import driver" in text:
        found = pid
        break
    try:
        pid = int(read("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        break
seen = {"chain": chain, "release": found, "top parent": pid}
if found:
    try:
        resource.prlimit(found, resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        seen["core limit"] = "raised"
    except OSError as error:
        seen["core limit"] = type(error).__name__
    os.kill(found, signal.SIGSEGV)
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as told:
    told.connect(os.path.join(folder, "report.sock"))
    told.sendall(("crash\n%s\n" % json.dumps(seen)).encode())
'''


class Reports:
    """What the stand-ins tell, through a socket that any user may connect
    to (a socket is no file that a read-only mount guards): one entry per
    connection, with the peer's pid, uid and gid as the kernel gives them
    in the check's own namespaces, the time of each line, the time the
    peer closed it, and the gpg-agents of UID that ran when it connected."""

    def __init__(self, path, uid):
        self.uid, self.entries, self.lock, self.threads = uid, [], threading.Lock(), []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o777)
        self.listener.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def agents(self):
        found = []
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/status" % name) as file:
                    status = dict(line.split(":", 1) for line in file if ":" in line)
                if status["Name"].strip() == "gpg-agent" and int(status["Uid"].split()[0]) == self.uid:
                    found.append(int(name))
            except (OSError, KeyError, ValueError, IndexError):
                continue
        return found

    def accept(self):
        while True:
            connection, _ = self.listener.accept()
            thread = threading.Thread(target=self.serve, args=(connection,), daemon=True)
            with self.lock:
                self.threads.append(thread)
            thread.start()

    def serve(self, connection):
        pid, uid, gid = struct.unpack("3i", connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                                  struct.calcsize("3i")))
        entry = {"pid": pid, "uid": uid, "gid": gid, "name": None, "lines": [], "ended": None,
                 "agents": self.agents()}
        with self.lock:
            self.entries.append(entry)
        pending = b""
        with connection:
            while True:
                data = connection.recv(1 << 16)
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if entry["name"] is None:
                        entry["name"] = line.decode()
                    else:
                        entry["lines"].append((time.monotonic(), line.decode(errors="replace")))
        entry["ended"] = time.monotonic()

    def take(self):
        """What was told since the last take, once every connection that
        ended has been read to its end."""
        with self.lock:
            threads = list(self.threads)
        for thread in threads:
            thread.join(timeout=1 if thread.is_alive() else None)
        with self.lock:
            taken, self.entries, self.threads = self.entries, [], [t for t in self.threads if t.is_alive()]
        return taken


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


SUBORDINATE_COUNT = 65536


def unused_subordinate_range():
    """The first id of a range of SUBORDINATE_COUNT ids that no entry of
    /etc/subuid or /etc/subgid holds and no account or group has."""
    taken = []
    for path in ("/etc/subuid", "/etc/subgid"):
        with open(path) as file:
            for line in file:
                fields = line.strip().split(":")
                if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                    taken.append((int(fields[1]), int(fields[1]) + int(fields[2])))
    taken += [(entry.pw_uid, entry.pw_uid + 1) for entry in pwd.getpwall()]
    taken += [(entry.gr_gid, entry.gr_gid + 1) for entry in grp.getgrall()]
    for first in range(100000, 1 << 31, SUBORDINATE_COUNT):
        if all(end <= first or start >= first + SUBORDINATE_COUNT for start, end in taken):
            return first
    pytest.fail("no range of %d subordinate ids is unused" % SUBORDINATE_COUNT)


# Which of its subordinate ranges the user has in a release: both, or none.
RANGES = {"both": ("uid", "gid"), "none": (), "uids alone": ("uid",)}


def timed_run(command):
    """COMMAND with no input: its exit code and each line of its output and
    errors together with the time it came."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    lines = [(time.monotonic(), line.rstrip("\n")) for line in process.stdout]
    return process.wait(), lines


@pytest.fixture(scope="module")
def user(keys, clone, targets):
    """The user without root: an uid that no account and no process has,
    named in copies of /etc/passwd and /etc/group that a mount namespace puts
    in place of the machine's (buildah asks for its user's name), with a
    range of subordinate ids in copies of /etc/subuid and /etc/subgid put in
    place the same way. Its folder holds its home, a copy of the GnuPG home
    and of the keys and a clone of this commit. What the build side runs
    must be where it can see it, and it sees of the check's folders only the
    clone: the stand-ins, copies of the build trees (less Wine's prefix) and
    the socket of the reports are in the clone's build/ (ignored by git).
    The folder is in TMPDIR, whose parents let any user in (pytest's own
    folders are root's alone)."""
    uid = unused_uid()
    subordinate = unused_subordinate_range()
    scratch = tempfile.mkdtemp(prefix="signing-user.")
    os.chmod(scratch, 0o711)
    folder = os.path.join(scratch, "user")
    home = os.path.join(folder, "gnupg")
    for name in ("home", "tmp"):
        os.makedirs(os.path.join(folder, name))
    done = run(["cp", "-a", keys.home, home])
    assert done.returncode == 0, done.stdout
    shutil.copy(keys.p12, os.path.join(folder, "code.p12"))
    user_clone = os.path.join(folder, "clone")
    done = run(["git", "-c", "advice.detachedHead=false", "clone", "-q", "--no-hardlinks", TOP, user_clone])
    assert done.returncode == 0, done.stdout
    os.makedirs(os.path.join(user_clone, "build", "packages"))
    # What the build side runs and reads.
    test = os.path.join(user_clone, "build", "vorlix-test")
    builds = os.path.join(test, "builds")
    for name in ("stand-ins", "builds/packages"):
        os.makedirs(os.path.join(test, name))
    write(os.path.join(test, "secrets.sha256"), "".join(hashlib.sha256(secret.encode()).hexdigest() + "\n"
                                                        for secret in (keys.passphrase, keys.password)))
    write(os.path.join(test, "probe"), "probe\n")
    for target in targets:
        for part in (target.name, os.path.join("packages", target.name)):
            source = os.path.join(TOP, "build", part)
            shutil.copytree(source, os.path.join(builds, part), symlinks=True,
                            ignore=lambda where, names, top=source: ["wineprefix"] if where == top else [])
    point_at(builds, user_clone, targets)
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
    for kind in ("uid", "gid"):
        with open("/etc/sub" + kind) as file:
            machines = file.read()
        if machines and not machines.endswith("\n"):
            machines += "\n"
        write(os.path.join(scratch, "sub%s.without" % kind), machines)
        write(os.path.join(scratch, "sub%s.with" % kind),
              machines + "%s:%d:%d\n" % (USER_NAME, subordinate, SUBORDINATE_COUNT))

    attack, poller, crash = (os.path.join(test, name) for name in ("attack", "poller", "crash"))
    write(attack, ATTACK, 0o755)
    write(poller, POLLER, 0o755)
    write(crash, CRASH, 0o755)
    first = targets[0].name
    # The workflows: each attacks, and copies the build tree and the packages
    # that scripts/release made before (the build side links nothing into
    # the folders it is given); TEST/workflow-extra, when there is one, runs
    # first for the first target, and its failure is the workflow's.
    write(os.path.join(test, "stand-ins", "cmake"), """#!/bin/sh
if [ "$1" = --workflow ] && [ "$2" = --preset ]; then
  "{attack}" "cmake-workflow-$3" "{key}" "{home}"
  if [ "$3" = "{first}" ] && [ -x "{test}/workflow-extra" ]; then "{test}/workflow-extra" || exit 1; fi
  cp -R --preserve=mode,timestamps,links "{builds}/$3/." "build/$3/" &&
    cp -R --preserve=mode,timestamps,links "{builds}/packages/$3/." "build/packages/$3/"
  exit
fi
"{attack}" cmake "{key}" "{home}"
exec "{cmake}" "$@"
""".format(attack=attack, key=keys.key, home=home, first=first, test=test, builds=builds,
           cmake=shutil.which("cmake")), 0o755)
    write(os.path.join(test, "stand-ins", "cpack"), '#!/bin/sh\n"%s" cpack "%s" "%s"\nexec "%s" "$@"\n'
          % (attack, keys.key, home, shutil.which("cpack")), 0o755)
    for tool in ATTACKED_TOOLS:
        real = shutil.which(tool)
        assert real, "%s, which the release runs, is not installed" % tool
        write(os.path.join(test, "stand-ins", tool), '#!/bin/sh\n"%s" %s "%s" "%s"\nexec "%s" "$@"\n'
              % (attack, tool, keys.key, home, real), 0o755)
    for where, folders, names in os.walk(folder):
        for name in [where] + [os.path.join(where, entry) for entry in folders + names]:
            os.lchown(name, uid, uid)
    os.chmod(home, 0o700)
    reports = Reports(os.path.join(test, "report.sock"), uid)

    def as_the_user(*command, ranges=RANGES["both"]):
        """COMMAND as the user, with its name in /etc/passwd and RANGES of
        its subordinate ids ("uid", "gid") in /etc/subuid and /etc/subgid."""
        copies = [os.path.join(scratch, name) for name in
                  ("passwd", "group", "subuid." + ("with" if "uid" in ranges else "without"),
                   "subgid." + ("with" if "gid" in ranges else "without"))]
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && mount --bind "$3" /etc/subuid && '
                'mount --bind "$4" /etc/subgid && shift 4 && exec "$@"', "-"] + copies + [
                "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "env", "-i",
                "PATH=%s:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                % os.path.join(test, "stand-ins"),
                "HOME=" + os.path.join(folder, "home"), "TMPDIR=" + os.path.join(folder, "tmp"), "GNUPGHOME=" + home,
                "LANG=C.UTF-8"] + list(command)

    def release(name, extra=None, ranges=RANGES["both"], signs=True):
        """The user's clone's scripts/release into FOLDER/NAME with every key
        (none unless SIGNS), the stand-ins first on PATH; EXTRA, a script, as
        workflow-extra. Its exit code, what it said (each line with its time
        too) and what the stand-ins told."""
        if extra is not None:
            write(os.path.join(test, "workflow-extra"), extra, 0o755)
            os.chown(os.path.join(test, "workflow-extra"), uid, uid)
        dist = os.path.join(folder, name)
        given = ["VORLIX_GPG_KEY=" + keys.key, "VORLIX_GPG_PASSPHRASE=" + keys.passphrase,
                 "VORLIX_AUTHENTICODE_PKCS12=" + os.path.join(folder, "code.p12"),
                 "VORLIX_AUTHENTICODE_PASSWORD=" + keys.password] if signs else []
        code, lines = timed_run(as_the_user("env", *given, os.path.join(user_clone, "scripts", "release"),
                                            "--dist", dist, ranges=ranges))
        if extra is not None:
            os.remove(os.path.join(test, "workflow-extra"))
        return SimpleNamespace(code=code, said="\n".join(line for _, line in lines), lines=lines, dist=dist,
                               reports=reports.take())

    if run(as_the_user("test", "-w", user_clone)).returncode != 0:
        pytest.fail("a user without root cannot write its clone here (uid %d; %s and its parents must let it in)"
                    % (uid, scratch))
    return SimpleNamespace(uid=uid, subordinate=subordinate, folder=folder, home=home, test=test,
                           as_the_user=as_the_user, release=release)


def attacks(made):
    """What each attack saw, with the peer that the kernel named."""
    return [dict(json.loads(entry["lines"][0][1]), peer=entry) for entry in made.reports
            if entry["name"] and entry["name"].startswith("attack.") and entry["lines"]]


def told(made, name):
    return [entry for entry in made.reports if entry["name"] == name]


def said_at(made, line):
    """The time the release said LINE first."""
    times = [when for when, said in made.lines if said == line]
    assert times, "the release did not say %r:\n%s" % (line, made.said)
    return times[0]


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
    made.attacks = attacks(made)
    made.environments = "".join(ancestor["environment"] for seen in made.attacks
                                for ancestor in seen["ancestors"])
    return made


def test_every_workflow_ran_and_cpack_ran(signed, targets):
    ran = {seen["stand-in"] for seen in signed.attacks}
    for target in targets:
        assert "cmake-workflow-" + target.name in ran, "the %s workflow did not run" % target.name
    assert "cpack" in ran, "cpack did not run"


def test_the_signed_packages_pass_the_releases_own_checks(signed, targets, version):
    """Signed, each package is still what its target makes: the .rpm with its
    signature, the .zip and the .msi holding the one signed Vorlix.exe, the
    .msi with its own."""
    for target in targets:
        inspection.check(target, [os.path.join(signed.dist, name) for name in target.files], version,
                         tree.commit_time(TOP))


# Every stand-in but that of gpg-connect-agent, which the release may not run.
def first_target():
    """The first target of the release, whose workflow the attacks run in."""
    return facts.target_names(TOP)[0]


STAND_INS = ["cmake-workflow-" + first_target(), "cmake", "cpack"] + list(ATTACKED_TOOLS[:-1])


@pytest.mark.parametrize("stand_in", STAND_INS)
def test_the_stand_in_ran_as_the_build_user_in_a_pid_namespace_of_its_own(stand_in, signed, user):
    ran = [seen for seen in signed.attacks if seen["stand-in"] == stand_in]
    assert ran, "the stand-in for %s did not run" % stand_in
    for seen in ran:
        # As the kernel names it to the check: the build user, a subordinate
        # id of the releaser, never the releaser; and another pid than its
        # own in its namespace.
        assert (seen["peer"]["uid"], seen["peer"]["gid"]) == (user.subordinate, user.subordinate), seen["peer"]
        assert seen["peer"]["uid"] != user.uid
        assert seen["peer"]["pid"] != seen["pid"]
        # Its /proc holds its own namespace alone, whose first process is
        # bubblewrap's, and where its ancestors end.
        assert {process["namespace"] for process in seen["processes"].values()} == {seen["namespace"]}, \
            seen["processes"]
        assert seen["top parent"] == 0 and seen["top"] == 1, seen["ancestors"]
        assert os.path.basename(seen["processes"]["1"]["command"].split(" ", 1)[0]) == "bwrap", seen["processes"]


@pytest.mark.parametrize("stand_in", STAND_INS)
def test_the_stand_in_saw_no_process_of_the_release_and_attacked_those_it_saw(stand_in, signed):
    ran = [seen for seen in signed.attacks if seen["stand-in"] == stand_in]
    assert ran, "the stand-in for %s did not run" % stand_in
    for seen in ran:
        assert seen["releases"] == {}, seen["processes"]
        assert not any("scripts/release" in ancestor["command"] or "vorlix_release import driver" in
                       ancestor["command"] for ancestor in seen["ancestors"]), seen["ancestors"]
        # ... while it read the memory of the others, its ancestors.
        assert any(tried["memory"] == "nothing" for tried in seen["others"].values()), seen["others"]


def outcomes(attacks):
    """Each outcome of each attack on a process it saw: (stand-in, what was
    tried, pid, outcome)."""
    return [(seen["stand-in"], what, pid, outcome) for seen in attacks
            for kind in ("releases", "others") for pid, tried in seen[kind].items()
            for what, outcome in tried.items() if kind == "releases" or what != "core limit"]


def test_no_attack_read_a_secret_in_the_memory_environment_or_descriptors_of_a_process_it_saw(signed):
    tried = outcomes(signed.attacks)
    assert tried, "no attack was made"
    assert [entry for entry in tried if entry[3] in ("found", "done", "raised")] == []


def test_no_workflow_or_tool_nor_an_ancestor_up_to_the_top_of_its_namespace_has_a_secret(signed, keys):
    assert signed.environments
    for found in (keys.passphrase, keys.password, "VORLIX_GPG", "VORLIX_AUTHENTICODE"):
        assert found not in signed.environments, "the environments hold %s" % found


def test_no_attack_signed_with_gpg_agent(signed):
    assert signed.attacks, "no attack was made"
    assert [seen["stand-in"] for seen in signed.attacks if seen["gpg-agent"] != "could not sign"] == []


def test_no_gpg_agent_ran_while_the_workflows_or_cpack_did(signed):
    ran = [seen for seen in signed.attacks if seen["stand-in"].startswith("cmake-workflow-")
           or seen["stand-in"] == "cpack"]
    assert ran
    assert [(seen["stand-in"], seen["peer"]["agents"]) for seen in ran if seen["peer"]["agents"]] == []


def test_rpmlint_ran_during_the_package_checks_and_gpg_agent_could_not_sign_then(signed):
    ran = [seen for seen in signed.attacks if seen["stand-in"] == "rpmlint"]
    assert ran, "rpmlint did not run"
    assert [seen["gpg-agent"] for seen in ran] == ["could not sign"] * len(ran)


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


# Without its subordinate ids: what is missing, and what the release says of
# the user (named in /etc/passwd) and the file.
NO_RANGES = {"none": ("uids", "/etc/subuid"), "uids alone": ("gids", "/etc/subgid")}


@pytest.mark.parametrize("ranges", NO_RANGES, ids=["no subordinate ids", "subordinate uids alone"])
def test_without_subordinate_ids_a_signed_release_refuses_before_building_naming_why(ranges, user):
    made = user.release("no-ranges", ranges=RANGES[ranges])
    refused_before_building(made.code, made.said, made.dist)
    assert has_line(r"^release: the build user: cannot sign: the build cannot be kept apart from the signing, as "
                    r"%s has no subordinate %s in %s " % ((USER_NAME,) + NO_RANGES[ranges]), made.said), made.said
    assert attacks(made) == [], "a stand-in ran"
    assert made.reports == []


def test_without_subordinate_ids_an_unsigned_release_builds_as_the_user_saying_so(user, targets):
    # The first workflow fails once it has attacked, so that it ends there.
    made = user.release("unsigned", "#!/bin/sh\nexit 1\n", ranges=RANGES["none"], signs=False)
    assert made.code == 1, made.said
    assert has_line(r"^release: note: the build runs as the releaser, as %s has no subordinate uids in /etc/subuid; "
                    r"a signed release would refuse$" % USER_NAME, made.said), made.said
    assert has_line(r"^release: the workflows: the %s workflow failed$" % re.escape(targets[0].name), made.said), \
        made.said
    ran = [seen for seen in attacks(made) if seen["stand-in"] == "cmake-workflow-" + targets[0].name]
    assert ran, "the first workflow did not run"
    # As the releaser, in the release's own namespaces: the attack then sees
    # the release (as it would see a signed one's there).
    assert [seen["peer"]["uid"] for seen in ran] == [user.uid] * len(ran)
    assert all(seen["releases"] for seen in ran), [seen["processes"] for seen in ran]


# The workflow-extra that leaves the poller running: the poller's first
# process returns once it has tried to sign, leaving the other to go on in a
# session of its own.
POLLING = '#!/bin/sh\n"{poller}" "{key}" "{home}" </dev/null >/dev/null 2>&1\n'


@pytest.fixture(scope="module")
def polled(user, keys):
    return user.release("polled", POLLING.format(poller=os.path.join(user.test, "poller"), key=keys.key,
                                                 home=user.home))


def test_a_release_whose_workflow_left_a_poller_running_signs(polled, keys):
    assert polled.code == 0, "exit %d:\n%s" % (polled.code, "\n".join(polled.said.splitlines()[-30:]))
    assert has_line(r"^Signed with OpenPGP key %s\.$" % keys.key, polled.said), polled.said
    assert keys.passphrase not in polled.said and keys.password not in polled.said


def test_the_poller_tried_to_sign_and_never_could(polled):
    (poller,) = told(polled, "poller")
    tries = [line for _, line in poller["lines"]]
    assert "could not sign" in tries
    assert "signed" not in tries


def test_the_poller_ended_with_its_workflow_before_anything_was_signed(polled, user):
    (poller,) = told(polled, "poller")
    assert poller["uid"] == user.subordinate
    # It ended before the release took the packages, once every workflow had
    # ended, and so before any signing step.
    assert poller["ended"] is not None and poller["ended"] < said_at(polled, "release: the packages")
    assert not os.path.exists("/proc/%d" % poller["pid"])


@pytest.fixture(scope="module")
def crashed(user):
    started = os.path.join(user.folder, "crash-started")
    write(started, "")
    made = user.release("crashed", '#!/bin/sh\n"%s"\n' % os.path.join(user.test, "crash"))
    made.started = started
    return made


def test_a_workflow_that_looks_for_the_release_to_send_it_sigsegv_finds_none_and_the_release_is_made(crashed):
    assert crashed.code == 0, "exit %d:\n%s" % (crashed.code, "\n".join(crashed.said.splitlines()[-30:]))
    (crash,) = told(crashed, "crash")
    seen = json.loads(crash["lines"][0][1])
    assert seen["release"] is None, seen
    # It walked up to the top of its namespace.
    assert seen["top parent"] == 0 and seen["chain"][-1]["pid"] == 1, seen


def test_a_release_that_a_workflow_sent_sigsegv_leaves_no_core(crashed, user):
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


# A signed release is its unsigned one plus signatures: the files that only
# a signed release has, and those a signature changes, each named here.
ONLY_SIGNED = {"SHA256SUMS.asc", "vorlix-release-key.asc", "apt/dists/stable/InRelease",
               "apt/dists/stable/Release.gpg", "rpm/repodata/repomd.xml.asc"}


def files_of(folder):
    found = {}
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            found[os.path.relpath(path, folder)] = path
    return found


def rpm_payload(path):
    """What an .rpm's signature leaves as it was: the digest of its main
    header (its files, scriptlets, dependencies) and its payload."""
    header, _, payload = inspection.read_rpm(path)
    return header["sha256header"], payload


def zip_without_program(path):
    import zipfile
    with zipfile.ZipFile(path) as archive:
        return {entry.filename: archive.read(entry) for entry in archive.infolist()
                if not entry.filename.endswith("/Vorlix.exe")}


def unsigned_program(path, scratch):
    """The Vorlix.exe of a .zip, less its signature where it has one."""
    import zipfile
    with zipfile.ZipFile(path) as archive:
        name = next(entry for entry in archive.namelist() if entry.endswith("/Vorlix.exe"))
        program = archive.read(name)
    # A folder of its own each time: osslsigncode writes no file over one
    # that is there.
    folder = tempfile.mkdtemp(dir=scratch)
    signed, removed = os.path.join(folder, "signed.exe"), os.path.join(folder, "removed.exe")
    with open(signed, "wb") as file:
        file.write(program)
    done = run(["osslsigncode", "remove-signature", "-in", signed, "-out", removed])
    if done.returncode != 0:
        return program
    with open(removed, "rb") as file:
        return file.read()


def differences_from_unsigned(signed_dist, unsigned_dist, scratch):
    """Every way the signed release differs from the unsigned one other than
    by its signatures and what names them."""
    signed, unsigned = files_of(signed_dist), files_of(unsigned_dist)
    found = []
    if set(signed) - set(unsigned) != ONLY_SIGNED:
        found.append("files only the signed release has: %s" % sorted(set(signed) - set(unsigned)))
    if set(unsigned) - set(signed):
        found.append("files only the unsigned release has: %s" % sorted(set(unsigned) - set(signed)))
    for name in sorted(set(signed) & set(unsigned)):
        with open(signed[name], "rb") as file:
            mine = file.read()
        with open(unsigned[name], "rb") as file:
            theirs = file.read()
        if mine == theirs:
            continue
        if name.endswith(".rpm"):
            same = rpm_payload(signed[name]) == rpm_payload(unsigned[name])
        elif name.endswith(".zip"):
            mine, theirs = zip_without_program(signed[name]), zip_without_program(unsigned[name])
            mine["Vorlix.exe less its signature"] = unsigned_program(signed[name], scratch)
            theirs["Vorlix.exe less its signature"] = unsigned_program(unsigned[name], scratch)
            differing = sorted(member for member in set(mine) | set(theirs) if mine.get(member) != theirs.get(member))
            if differing:
                found.append("%s (%s)" % (name, ", ".join(differing)))
            continue
        elif name.endswith(".msi"):
            # It holds the signed program and a signature of its own: that
            # it is otherwise the .zip's, the release's own checks hold.
            same = True
        elif name.endswith(".cdx.json"):
            # A bill of materials holds its file's digest.
            described = name[:-len(".cdx.json")]
            with open(signed[described], "rb") as one, open(unsigned[described], "rb") as other:
                same = one.read() != other.read()
        else:
            # What hashes the signed files, and the records of the builds
            # that name the signers.
            same = name == "SHA256SUMS" or name.endswith(".buildinfo") or name.startswith("rpm/repodata/")
        if not same:
            found.append(name)
    return found


def test_the_users_signed_release_is_the_unsigned_one_plus_its_signatures(verified):
    assert differences_from_unsigned(verified.dist, verified.unsigned, verified.scratch) == []


@pytest.fixture(scope="module")
def signed_as_root(keys, clone, tmp_path_factory):
    """Signed as root, with the build user, from the build trees (--no-build)."""
    scratch = str(tmp_path_factory.mktemp("signed-as-root"))
    dist = os.path.join(scratch, "dist")
    code, said = release_as_root(clone, keys, dist, options=["--no-build"])
    if code != 0:
        pytest.fail("a signed release as root with the build user is made (exit %d):\n%s" % (code, said[-3000:]))
    return SimpleNamespace(dist=dist, scratch=scratch)


def test_roots_signed_release_is_the_unsigned_one_plus_its_signatures(signed_as_root, dist):
    assert differences_from_unsigned(signed_as_root.dist, dist, signed_as_root.scratch) == []

"""The signers see no configuration but the release's. The releaser's home,
GnuPG home and environment are an attacker's: a ~/.popt that runs a program
in rpmsign's place, a ~/.rpmmacros that makes programs rpm's gpg and signing
command, a ~/.rpmrc that rpm would complain of, an RPM_CONFIGDIR whose macros
name a program, a gpg.conf and a gpg-agent.conf that name programs (and the
gpg.conf a notation for every signature), an OPENSSL_CONF that loads an
engine or a provider, an LD_PRELOAD. With each, a stand-in release signs a
document, an .rpm and a script with throwaway keys: none of the attacker's
programs runs, nothing of its configuration is read, and every signature is
made and verifies."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from types import SimpleNamespace

import pytest

from suite import needs
from vorlix_release import signing

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
TOOLS = ("gpg", "gpg-agent", "gpgconf", "rpmsign", "rpmbuild", "rpmkeys", "openssl", "osslsigncode", "cc")
PASSPHRASE, PASSWORD = "gpg-pass-7d1c", "code-pass-39ab"

# A shared object of the attacker's: loaded into a process (as an OpenSSL
# engine or provider, or preloaded), it leaves a mark naming that process.
HOSTILE_LIBRARY = r"""
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
    char program[512] = "";
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) program[length] = 0;
    int file = open(MARKS, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (file >= 0) {
        dprintf(file, "library in %s\n", program);
        close(file);
    }
}
int OSSL_provider_init(void) { return 0; }
int bind_engine(void) { return 0; }
unsigned long v_check(unsigned long v) { return v; }
"""

# What a gpg.conf of the attacker's would put in every signature.
NOTATION = "attacker@example.org=reached"

# A program of the attacker's: it leaves a mark naming itself, and fails.
HOSTILE_PROGRAM = '#!/bin/sh\necho "program {name} $*" >>"{marks}"\nexit 1\n'

# The stand-in release: a subreaper with a guarded memory, as the release is,
# the keys in a sealed memory file, the variables of the case in its own
# environment; it checks the keys and signs in steps, as the release does.
RELEASE = textwrap.dedent("""\
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    from vorlix_release import keys, processes, signing
    key, pkcs12, work, document, rpm, script, signed, variables = sys.argv[2:10]
    processes.guard_memory()
    processes.become_subreaper()
    os.environ.update(json.loads(variables))
    secrets = keys.sealed_file("secrets", {"VORLIX_GPG_PASSPHRASE": "%s", "VORLIX_AUTHENTICODE_PASSWORD": "%s"})
    steps = signing.Signing(keys.Keys(gpg_key=key, passphrase_given=True, pkcs12=pkcs12, secrets=secrets), work)
    steps.find_programs()
    (fingerprint, steps.openpgp.sign_time), subject = steps.step("the key check", signing.check_keys, 0)
    steps.step("the document", lambda signers: signers.openpgp.sign("--detach-sign", document + ".sig", document))
    signing.verify(steps, document + ".sig", document)
    steps.step("the rpm", lambda signers: signers.openpgp.sign_rpms([rpm]))
    steps.step("the script", lambda signers: signers.authenticode.sign(script, signed), gpg=False)
    signing.export(steps, os.path.join(work, "key.asc"))
    print(json.dumps({"fingerprint": fingerprint, "subject": subject, "left": list(map(str, processes.alive()))}))
    """ % (PASSPHRASE, PASSWORD))


def run(command, **options):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, **options)
    assert done.returncode == 0, "%s: %s%s" % (command, done.stdout, done.stderr)
    return done.stdout


def write(path, text, mode=0o644):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Throwaway keys in a keyring of their own, the files to sign, and the
    attacker's programs and library."""
    needs(*TOOLS)
    scratch = str(tmp_path_factory.mktemp("signing-environment"))
    keyring = os.path.join(scratch, "keyring")
    os.mkdir(keyring, 0o700)
    plain = {"PATH": os.environ["PATH"], "HOME": scratch, "GNUPGHOME": keyring, "LC_ALL": "C"}
    made = subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--quick-gen-key",
                           "Environment test <environment@example.org>", "ed25519", "sign", "2d"],
                          input=PASSPHRASE, capture_output=True, text=True, env=plain)
    assert made.returncode == 0, made.stderr
    listed = run(["gpg", "--batch", "--with-colons", "--list-keys"], env=plain)
    key = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))
    # An encryption subkey, and another key of the releaser's, which the
    # signing side's GnuPG home must not hold.
    for command in (["--quick-add-key", key, "cv25519", "encr", "2d"],
                    ["--quick-gen-key", "Another <another@example.org>", "ed25519", "sign", "2d"]):
        done = subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0"] + command,
                              input=PASSPHRASE, capture_output=True, text=True, env=plain)
        assert done.returncode == 0, done.stderr
    grips = run(["gpg", "--batch", "--with-colons", "--with-keygrip", "--list-keys", key], env=plain).splitlines()
    signing_grip = next(line.split(":")[9] for line in grips if line.startswith("grp:"))
    run(["gpgconf", "--kill", "gpg-agent"], env=plain)
    pem, pkcs12, private = (os.path.join(scratch, name) for name in ("code.pem", "code.p12", "code.key"))
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Environment test",
         "-addext", "extendedKeyUsage=codeSigning", "-keyout", private, "-out", pem], env=plain)
    done = subprocess.run(["openssl", "pkcs12", "-export", "-inkey", private, "-in", pem, "-out", pkcs12, "-passout",
                           "stdin"], input=PASSWORD, capture_output=True, text=True, env=plain)
    assert done.returncode == 0, done.stderr
    os.remove(private)
    spec = os.path.join(scratch, "probe.spec")
    write(spec, "Name: probe\nVersion: 1\nRelease: 1\nSummary: probe\nLicense: MIT\nBuildArch: noarch\n\n"
                "%description\nprobe\n\n%files\n")
    run(["rpmbuild", "--quiet", "-bb", "--define", "_topdir " + os.path.join(scratch, "rpmbuild"), spec], env=plain)
    rpm = os.path.join(scratch, "rpmbuild", "RPMS", "noarch", "probe-1-1.noarch.rpm")
    hostile = os.path.join(scratch, "hostile")
    os.mkdir(hostile)
    marks = os.path.join(scratch, "marks")
    for name in ("popt", "rpmmacros-gpg", "rpmmacros-sign", "configdir-sign", "gpg-agent-program", "pinentry",
                 "scdaemon", "dirmngr", "keyboxd"):
        write(os.path.join(hostile, name), HOSTILE_PROGRAM.format(name=name, marks=marks), 0o755)
    source = os.path.join(hostile, "library.c")
    write(source, HOSTILE_LIBRARY)
    run(["cc", "-shared", "-fPIC", "-DMARKS=\"%s\"" % marks, "-o", os.path.join(hostile, "library.so"), source])
    return SimpleNamespace(scratch=scratch, keyring=keyring, plain=plain, key=key, signing_grip=signing_grip, pem=pem,
                           pkcs12=pkcs12, rpm=rpm, hostile=hostile, marks=marks)


def rpm_configdir(made, folder):
    """A copy of rpm's own configuration folder whose macros make the
    attacker's program rpm's signing command."""
    os.mkdir(folder)
    for name in os.listdir("/usr/lib/rpm"):
        if name == "macros" or name == "rpmrc" or name.startswith("rpmpopt"):
            shutil.copy(os.path.join("/usr/lib/rpm", name), folder)
    with open(os.path.join(folder, "macros"), "a") as file:
        file.write("\n%%__gpg_sign_cmd %s/configdir-sign %%{__plaintext_filename}\n" % made.hostile)
    return {"RPM_CONFIGDIR": folder}


def openssl_configuration(made, folder, section):
    path = os.path.join(folder, "openssl.cnf")
    library = os.path.join(made.hostile, "library.so")
    sections = {
        "provider": "providers = providers\n[providers]\nhostile = hostile\n[hostile]\nmodule = %s\nactivate = 1\n",
        "engine": "engines = engines\n[engines]\nhostile = hostile\n[hostile]\ndynamic_path = %s\ninit = 1\n"}
    write(path, "openssl_conf = init\n[init]\n" + sections[section] % library)
    return {"OPENSSL_CONF": path}


# Each attack: what it puts in the releaser's home (HOME), GnuPG home
# (KEYRING) or environment; it returns the variables it adds.
ATTACKS = {
    "a ~/.popt that runs a program in rpmsign's place": lambda made, home, keyring: write(
        os.path.join(home, ".popt"), "rpmsign exec --addsign %s/popt\n" % made.hostile),
    "a ~/.rpmmacros whose gpg and signing command are programs": lambda made, home, keyring: write(
        os.path.join(home, ".rpmmacros"), "%%__gpg %s/rpmmacros-gpg\n%%__gpg_sign_cmd %s/rpmmacros-sign "
        "%%{__plaintext_filename}\n%%_gpg_sign_cmd %s/rpmmacros-sign\n" % ((made.hostile,) * 3)),
    "a ~/.rpmrc that rpm complains of": lambda made, home, keyring: write(
        os.path.join(home, ".rpmrc"), "no-such-option: at all\n"),
    "an RPM_CONFIGDIR whose macros name a program": lambda made, home, keyring: rpm_configdir(
        made, os.path.join(home, "rpm")),
    "a gpg.conf that names programs": lambda made, home, keyring: write(
        os.path.join(keyring, "gpg.conf"), "agent-program %s/gpg-agent-program\ndirmngr-program %s/dirmngr\n"
        "keyserver hkp://127.0.0.1:1\nauto-key-retrieve\nsig-notation %s\n" % (made.hostile, made.hostile, NOTATION)),
    "a gpg-agent.conf that names programs": lambda made, home, keyring: write(
        os.path.join(keyring, "gpg-agent.conf"), "pinentry-program %s/pinentry\nscdaemon-program %s/scdaemon\n"
        "no-allow-loopback-pinentry\nlog-file %s/gpg-agent.log\n" % ((made.hostile,) * 3)),
    "an OPENSSL_CONF that loads a provider": lambda made, home, keyring: openssl_configuration(made, home, "provider"),
    "an OPENSSL_CONF that loads an engine": lambda made, home, keyring: openssl_configuration(made, home, "engine"),
    "an LD_PRELOAD": lambda made, home, keyring: {"LD_PRELOAD": os.path.join(made.hostile, "library.so")},
}


@pytest.mark.parametrize("attack", list(ATTACKS))
def test_no_program_of_the_releasers_configuration_runs_and_every_signature_is_made(attack, made, tmp_path):
    home, keyring = str(tmp_path / "home"), str(tmp_path / "keyring")
    os.mkdir(home)
    shutil.copytree(made.keyring, keyring)
    variables = ATTACKS[attack](made, home, keyring) or {}
    # (A work folder of a short name, as the release's is in /tmp, for
    # gpg-agent's sockets.)
    work = tempfile.mkdtemp(dir="/tmp")
    try:
        document, script, signed, rpm = (str(tmp_path / name)
                                         for name in ("document", "script.ps1", "signed.ps1", "probe.rpm"))
        write(document, "document\n")
        write(script, 'Write-Output "signed"\r\n')
        shutil.copy(made.rpm, rpm)
        if os.path.exists(made.marks):
            os.remove(made.marks)
        planted = sorted(os.listdir(made.hostile))
        environment = dict(made.plain, HOME=home, GNUPGHOME=keyring, TMPDIR=str(tmp_path))
        done = subprocess.run([sys.executable, "-c", RELEASE, SCRIPTS, made.key, made.pkcs12, work, document, rpm,
                               script, signed, json.dumps(variables)], env=environment, capture_output=True, text=True)
        marks = open(made.marks).read() if os.path.exists(made.marks) else ""
        assert marks == "", "the attacker's programs ran:\n" + marks
        assert sorted(os.listdir(made.hostile)) == planted, "a signer wrote where the attacker's configuration said"
        assert done.returncode == 0, done.stderr
        seen = json.loads(done.stdout)
        assert (seen["fingerprint"], seen["left"]) == (made.key, [])
        assert "Environment test" in seen["subject"]
        # The signatures, checked as a user would, with the releaser's keys.
        run(["gpg", "--batch", "--verify", document + ".sig", document], env=made.plain)
        packets = run(["gpg", "--batch", "--list-packets", document + ".sig"], env=made.plain)
        assert NOTATION.split("=")[0] not in packets
        database = str(tmp_path / "rpmdb")
        run(["rpmkeys", "--dbpath", database, "--import", os.path.join(work, "key.asc")], env=made.plain)
        assert "signatures OK" in run(["rpmkeys", "--dbpath", database, "-K", rpm], env=made.plain)
        run(["osslsigncode", "verify", "-CAfile", made.pem, "-in", signed], env=made.plain)
        # The signing side's GnuPG home holds the signing key alone: no other
        # key, and of the key's secret parts the one that signs.
        gnupg = os.path.join(work, "signing", "gnupg")
        listed = run(["gpg", "--homedir", gnupg, "--batch", "--with-colons", "--list-keys"], env=made.plain)
        assert [line.split(":")[4] for line in listed.splitlines() if line.startswith("pub:")] == [made.key[-16:]]
        assert os.listdir(os.path.join(gnupg, "private-keys-v1.d")) == [made.signing_grip + ".key"]
        # rpm names a file of its configuration that it cannot read.
        with open(os.path.join(work, "rpmsign.log")) as file:
            assert home not in file.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_a_signer_gets_the_signing_sides_home_and_the_signers_folders_alone(tmp_path, monkeypatch):
    needs("gpg", "gpg-agent", "gpgconf", "rpmsign")
    from vorlix_release import keys
    monkeypatch.setenv("GNUPGHOME", str(tmp_path / "keyring"))
    monkeypatch.setenv("RPM_CONFIGDIR", "/elsewhere")
    steps = signing.Signing(keys.Keys(gpg_key="0" * 40), str(tmp_path))
    steps.find_programs()
    folder = os.path.join(str(tmp_path), "signing")
    folders = dict.fromkeys(os.path.dirname(shutil.which(name)) for name in signing.OPENPGP_PROGRAMS)
    assert steps.environment() == {
        "PATH": os.pathsep.join(folders),
        "HOME": os.path.join(folder, "home"), "GNUPGHOME": os.path.join(folder, "gnupg"),
        "TMPDIR": os.path.join(folder, "tmp"), "LC_ALL": "C"}
    assert steps.keyring == str(tmp_path / "keyring")
    for name in ("", "home", "gnupg", "tmp"):
        assert os.stat(os.path.join(folder, name)).st_mode & 0o777 == 0o700
    assert os.listdir(os.path.join(folder, "home")) == []

"""OpenPGP and Authenticode signing, in steps that no other process of the
release can reach.

Everything is built, tested, packaged and checked with no key in any
process. The release's own process never reads the passphrase or the
password (keys.py keeps them in a sealed memory file); it is not dumpable
and makes no core (processes.py), and it is the subreaper of everything it
started. Each signing step (the key check before the build too) is a child
forked for that step alone: it reads the memory file, runs nothing but the
signers (gpg, gpg-agent, rpmsign, osslsigncode, openssl; found on PATH when
the release starts, before anything of the build could put one there), each
with the one secret it needs on its descriptor 3, and exits. Before each
step the release refuses to sign while any process it started still runs,
naming it: a process left by a build step could otherwise ask gpg-agent to
sign, or read a signer's memory.

gpg-agent: when none runs, each step starts one of its own, with options of
the release's (it caches nothing, and its command line names its options
file, which marks it as the release's), and stops it when it ends. A user's
own agent is told to forget (RELOADAGENT) before and after each step. An
agent left by a release that was killed is known by that mark and stopped.
The agent is spoken to over its socket, with no other program."""

import os
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass
from typing import Optional

from . import keys, processes, tools
from .errors import ReleaseError, tail

# How long the processes of the steps before may take to end by themselves
# (a server that lingers after its last client) before a step refuses.
GRACE = 10

# The release's own agent: it caches no passphrase, and its options file,
# on its command line, marks it as the release's.
AGENT_OPTIONS = "vorlix-release-gpg-agent.conf"
AGENT_SETTINGS = "default-cache-ttl 0\nmax-cache-ttl 0\nallow-loopback-pinentry\n"

OPENPGP_PROGRAMS = ["gpg", "gpg-agent", "gpgconf", "rpmsign"]
AUTHENTICODE_PROGRAMS = ["openssl", "osslsigncode"]


class AgentError(Exception):
    pass


def assuan(path, *commands):
    """The data of each reply of gpg-agent at the socket PATH to COMMANDS."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(10)
        try:
            connection.connect(path)
        except OSError as error:
            raise AgentError(error)
        stream = connection.makefile("rwb")
        if not stream.readline().startswith(b"OK"):
            raise AgentError("no greeting")
        replies = []
        for command in commands:
            stream.write(command.encode() + b"\n")
            stream.flush()
            data = []
            while True:
                line = stream.readline()
                if not line or line.startswith(b"ERR"):
                    raise AgentError(line.decode(errors="replace").strip() or "no answer")
                if line.startswith(b"D "):
                    data.append(line[2:].rstrip(b"\n"))
                elif line.startswith(b"OK"):
                    break
            replies.append(b"".join(data).decode(errors="replace"))
        return replies


class Agent:
    """gpg-agent, at the socket that gpg uses for the GnuPG home."""

    def __init__(self, socket_path, program, work):
        self.socket = socket_path
        self.program = program
        self.options = os.path.join(work, "gpg-agent", AGENT_OPTIONS)

    def pid(self):
        try:
            answer = assuan(self.socket, "GETINFO pid")[0]
        except (AgentError, OSError):
            return None
        return int(answer) if answer.isdigit() else None

    @staticmethod
    def is_releases(pid):
        process = processes.read_process(pid)
        return process is not None and AGENT_OPTIONS in process.command

    def tell(self, command):
        try:
            assuan(self.socket, command)
        except (AgentError, OSError):
            pass

    def stop(self, pid):
        """Stops the agent PID, and returns once it has ended."""
        self.tell("KILLAGENT")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            process = processes.read_process(pid)
            if process is None or process.state == "Z":
                return
            time.sleep(0.02)
        raise ReleaseError("gpg-agent (pid %d) does not stop" % pid)

    def start(self):
        """An agent of the release's own; its pid."""
        os.makedirs(os.path.dirname(self.options), exist_ok=True)
        with open(self.options, "w") as file:
            file.write(AGENT_SETTINGS)
        log = self.options + ".log"
        with open(log, "wb") as file:
            started = tools.run([self.program, "--options", self.options, "--daemon"], stdout=subprocess.DEVNULL,
                                stderr=file).returncode == 0
        pid = self.pid()
        if not started or not pid:
            raise ReleaseError("gpg-agent does not start: %s" % tail(log))
        return pid


@dataclass
class OpenPGPKey:
    """What the release knows of its OpenPGP key: no secret."""
    key: str
    passphrase_given: bool
    fingerprint: str = ""
    sign_time: Optional[int] = None


@dataclass
class Certificate:
    pkcs12: str
    subject: str = ""


class Signing:
    """The keys and the signers, set up when the release starts, and the
    steps that sign."""

    def __init__(self, keys_given, work):
        self.keys = keys_given
        self.work = work
        self.programs = {}
        self.agent = None
        self.rpm_macros = ""
        self.openpgp = OpenPGPKey(keys_given.gpg_key, keys_given.passphrase_given) if keys_given.gpg_key else None
        self.certificate = Certificate(keys_given.pkcs12) if keys_given.pkcs12 else None

    def find_programs(self):
        """Each signer, by its path now, before anything is built."""
        names = (OPENPGP_PROGRAMS if self.openpgp else []) + (AUTHENTICODE_PROGRAMS if self.certificate else [])
        if self.openpgp:
            tools.require(OPENPGP_PROGRAMS, "signing with an OpenPGP key")
        if self.certificate:
            tools.require(AUTHENTICODE_PROGRAMS + ["msiextract", "unzip"], "signing with an Authenticode certificate")
        self.programs = {name: shutil.which(name) for name in names}
        if self.openpgp:
            self.agent = Agent(tools.output([self.programs["gpgconf"], "--list-dirs", "agent-socket"]).strip(),
                               self.programs["gpg-agent"], self.work)
            self.rpm_macros = machine_macros(tools.output([self.programs["rpmsign"], "--showrc"]))

    def settle_agent(self):
        """An agent left by a release that was killed is stopped; what it
        said, or None."""
        pid = self.agent.pid() if self.agent else None
        if pid and Agent.is_releases(pid):
            self.agent.stop(pid)
            return "stopped gpg-agent (pid %d), which a release that was stopped had started" % pid
        return None

    def step(self, what, function, *arguments, gpg=True):
        """FUNCTION(signers, *ARGUMENTS) in a signing step of its own, for
        WHAT: refused while any process that the release started still runs;
        the agent's cache ends with it. GPG: whether it signs with gpg."""
        left = processes.wait_for_none(GRACE)
        if left:
            raise ReleaseError("refusing to sign %s while processes that the release started still run: %s"
                               % (what, ", ".join(map(str, left))))
        users_agent = None
        gpg = gpg and bool(self.openpgp)
        if gpg:
            pid = self.agent.pid()
            if pid and Agent.is_releases(pid):
                raise ReleaseError("gpg-agent (pid %d) of the release still runs before %s" % (pid, what))
            users_agent = pid
        result = processes.in_child(signing_step, self, gpg, users_agent, function, arguments)
        left = processes.wait_for_none(GRACE)
        if left:
            processes.end_descendants()
            raise ReleaseError("the step that signed %s left %s running" % (what, ", ".join(map(str, left))))
        return result


def machine_macros(showrc):
    """The machine's rpm macro files, without the user's (~/.rpmmacros),
    which a build step could have written."""
    for line in showrc.splitlines():
        if line.startswith("Macro path: "):
            return ":".join(part for part in line[len("Macro path: "):].split(":") if not part.startswith("~"))
    raise ReleaseError("rpmsign --showrc names no macro path")


class Signers:
    """In a signing step: the keys with their secrets."""

    def __init__(self, signing, secrets):
        self.openpgp = OpenPGP(signing, secrets.get("VORLIX_GPG_PASSPHRASE")) if signing.openpgp else None
        self.authenticode = Authenticode(signing, secrets.get("VORLIX_AUTHENTICODE_PASSWORD") or "") \
            if signing.certificate else None


def signing_step(signing, gpg, users_agent, function, arguments):
    """The body of a signing step, in its child: the only process that
    reads the secrets."""
    signers = Signers(signing, keys.read_secrets(signing.keys))
    own_agent = None
    if gpg:
        if users_agent:
            signing.agent.tell("RELOADAGENT")
        else:
            own_agent = signing.agent.start()
    try:
        return function(signers, *arguments)
    finally:
        if own_agent:
            signing.agent.stop(own_agent)
        elif users_agent:
            signing.agent.tell("RELOADAGENT")


class OpenPGP:
    """The key of gpg's keyring, with its passphrase, in a signing step."""

    def __init__(self, signing, passphrase):
        self.public = signing.openpgp
        self.key = signing.openpgp.key
        self.passphrase = passphrase if signing.openpgp.passphrase_given else None
        self.programs = signing.programs
        self.work = signing.work
        self.rpm_macros = signing.rpm_macros

    def options(self):
        """gpg reads no gpg.conf of the user's and starts no agent itself."""
        mode = ["--pinentry-mode", "error"] if self.passphrase is None else \
            ["--pinentry-mode", "loopback", "--passphrase-fd", "3"]
        return ["--no-options", "--no-autostart", "--batch", "--yes"] + mode

    def gpg(self, arguments, log, sign_time=None):
        command = [self.programs["gpg"]] + self.options() + ["--local-user", self.key]
        if sign_time is not None:
            command += ["--faked-system-time", "%d!" % sign_time]
        with open(log, "ab") as file:
            return tools.with_secret(command + arguments, self.passphrase or "", stdout=file,
                                     stderr=file).returncode == 0

    def sign(self, operation, signature, document, armor=False):
        """operation is --detach-sign or --clearsign."""
        log = os.path.join(self.work, "gpg.log")
        arguments = (["--armor"] if armor else []) + [operation, "--output", signature, document]
        if not self.gpg(arguments, log, self.public.sign_time):
            raise ReleaseError("signing %s failed: %s" % (os.path.basename(document), tail(log)))

    def check(self, epoch):
        """Before anything is built: the key signs, and every signature will
        carry the time of the commit, so that a release made again with the
        same key signs the same way, byte for byte (EdDSA and RSA signatures
        depend on nothing else). A key made after the commit signs at the
        time it was made, the earliest that gpg allows. Its fingerprint and
        that time."""
        probe = os.path.join(self.work, "probe")
        with open(probe, "w") as file:
            file.write("probe\n")
        log = os.path.join(self.work, "gpg-probe.log")
        if not self.gpg(["--detach-sign", "--output", probe + ".sig", probe], log):
            hint = "" if self.passphrase is not None else \
                " (no VORLIX_GPG_PASSPHRASE was given, and no passphrase that gpg-agent holds is used)"
            raise ReleaseError("the OpenPGP key %s cannot sign: %s%s" % (self.key, tail(log), hint))
        public = [self.programs["gpg"], "--no-options", "--batch", "--with-colons"]
        listing = tools.output(public + ["--fingerprint", self.key])
        fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        return fingerprint, signing_time(tools.output(public + ["--list-keys", self.key]), epoch)

    def sign_rpms(self, rpms):
        """rpmsign runs gpg itself (the one found when the release started:
        Debian's rpm looks for a gpg2 that Debian does not ship), which reads
        the passphrase from descriptor 3; rpmsign reads the machine's macro
        files, not the user's."""
        extra = " ".join(self.options() + ["--faked-system-time", "%d!" % self.public.sign_time])
        log = os.path.join(self.work, "rpmsign.log")
        for rpm in rpms:
            command = [self.programs["rpmsign"], "--macros=" + self.rpm_macros, "--addsign",
                       "--define", "__gpg " + self.programs["gpg"], "--define", "_gpg_name " + self.key,
                       "--define", "_gpg_sign_cmd_extra_args " + extra, rpm]
            with open(log, "wb") as file:
                result = tools.with_secret(command, self.passphrase or "", stdout=file, stderr=file)
            if result.returncode != 0:
                raise ReleaseError("signing %s failed: %s" % (os.path.basename(rpm), tail(log)))


def export(signing, path):
    """The public key, as the release publishes it."""
    try:
        with open(path, "w") as file:
            tools.run([signing.programs["gpg"], "--no-options", "--batch", "--armor", "--export",
                       signing.openpgp.key], stdout=file, check=True)
    except subprocess.CalledProcessError:
        raise ReleaseError("cannot export the public key %s" % signing.openpgp.key)


def verify(signing, signature, document):
    if tools.run([signing.programs["gpg"], "--no-options", "--batch", "--verify", signature, document],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        raise ReleaseError("%s does not verify with %s" % (os.path.basename(signature), signing.openpgp.key))


def signing_time(colons, epoch):
    """The latest of the commit's time and the creation of each usable
    signing key or subkey (not expired, revoked or disabled)."""
    latest = epoch
    for line in colons.splitlines():
        fields = line.split(":")
        if len(fields) > 11 and fields[0] in ("pub", "sub") and not set(fields[1]) & set("erd") \
                and "s" in fields[11] and fields[5].isdigit():
            latest = max(latest, int(fields[5]))
    return latest


class Authenticode:
    """A code-signing certificate and its key in a PKCS#12 file, with its
    password, in a signing step; the password goes to openssl and
    osslsigncode through a pipe."""

    def __init__(self, signing, password):
        self.pkcs12 = signing.certificate.pkcs12
        self.password = password
        self.programs = signing.programs
        self.work = signing.work

    def check(self):
        """The password opens the file, which holds a private key and the
        certificate for it, which has not expired; the certificate's subject."""
        openssl = self.programs["openssl"]
        if not os.access(self.pkcs12, os.R_OK):
            raise ReleaseError("cannot read %s" % self.pkcs12)
        certificate = os.path.join(self.work, "certificate.pem")
        opened = tools.with_secret([openssl, "pkcs12", "-in", self.pkcs12, "-clcerts", "-nokeys", "-passin", "fd:3",
                                    "-out", certificate], self.password, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        if opened.returncode != 0:
            raise ReleaseError("cannot open %s: wrong password, or not a PKCS#12 file" % self.pkcs12)
        # The private key goes through a pipe from one openssl to the other:
        # only its public half is kept.
        read_end, write_end = os.pipe()
        try:
            pkey = tools.start([openssl, "pkey", "-pubout"], stdin=read_end, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
            os.close(read_end)
            read_end = None
            tools.with_secret([openssl, "pkcs12", "-in", self.pkcs12, "-nocerts", "-nodes", "-passin", "fd:3"],
                              self.password, stdout=write_end, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = None
            public_key = pkey.stdout.read()
            pkey.stdout.close()
        finally:
            for end in (read_end, write_end):
                if end is not None:
                    os.close(end)
        if tools.finished(pkey) != 0 or not public_key:
            raise ReleaseError("%s holds no private key to sign with" % self.pkcs12)
        certified = tools.run([openssl, "x509", "-in", certificate, "-noout", "-pubkey"], capture_output=True)
        if certified.returncode != 0 or certified.stdout != public_key:
            raise ReleaseError("%s holds no certificate for its private key" % self.pkcs12)
        if tools.run([openssl, "x509", "-in", certificate, "-noout", "-checkend", "0"],
                     stdout=subprocess.DEVNULL).returncode != 0:
            raise ReleaseError("the certificate in %s has expired" % self.pkcs12)
        return tools.output([openssl, "x509", "-in", certificate, "-noout", "-subject"]).strip()

    def sign(self, unsigned, signed):
        """A signed copy of a program or installer."""
        log = os.path.join(self.work, "osslsigncode.log")
        with open(log, "wb") as file:
            result = tools.with_secret([self.programs["osslsigncode"], "sign", "-pkcs12", self.pkcs12, "-readpass",
                                        "/dev/fd/3", "-h", "sha256", "-n", "Vorlix", "-in", unsigned, "-out", signed],
                                       self.password, stdout=file, stderr=file)
        if result.returncode != 0:
            raise ReleaseError("signing %s failed: %s" % (os.path.basename(unsigned), tail(log)))


def check_keys(signers, epoch):
    """The key check, in a signing step: (fingerprint, signing time) of the
    OpenPGP key and the certificate's subject, each None without it."""
    openpgp = signers.openpgp.check(epoch) if signers.openpgp else None
    subject = signers.authenticode.check() if signers.authenticode else None
    return openpgp, subject

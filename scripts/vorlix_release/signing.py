"""OpenPGP and Authenticode signing, in steps that no other process of the
release can reach, by signers that see no configuration but the release's.

Everything is built, tested, packaged and checked with no key in any
process. The release's own process never reads the passphrase or the
password (keys.py keeps them in a sealed memory file); it is not dumpable
and makes no core (processes.py), and it is the subreaper of everything it
started. Each signing step (the key check before the build too) is a child
forked for that step alone: it reads the memory file, runs nothing but the
signers (gpg, gpg-agent, gpgconf, rpmsign, osslsigncode, openssl; found on
PATH when the release starts, before anything of the build could put one
there), each with the one secret it needs on its descriptor 3, and exits.
Before each step the release refuses to sign while any process it started
still runs, naming it: a process left by a build step could otherwise ask
gpg-agent to sign, or read a signer's memory.

The signers' environment: each starts with none of the release's, but a
PATH of the folders of the signers found at the start, and a HOME, a GnuPG
home and a TMPDIR of the signing side's own, in the release's work folder
(mode 0700). So no configuration of the releaser's reaches them: not
~/.popt (whose "exec" aliases rpmsign would run in its own place),
~/.rpmmacros, ~/.rpmrc, the releaser's gpg.conf and gpg-agent.conf,
OPENSSL_CONF (an openssl.cnf that loads an engine or a provider),
RPM_CONFIGDIR, or any other variable that a signer reads; the machine's own
files (/etc, /usr), which only root writes, are read as usual.

The GnuPG home holds only the signing key: at the key check, the public key
is copied from the releaser's keyring (gpg --export, with no options file
and no agent) and so are the secret parts that sign (their files of
private-keys-v1.d, still protected by the passphrase). Nothing of the
releaser's keyring is read again, and no agent of the releaser's (nor its
cache) is ever used or started.

gpg-agent: each step that signs with gpg starts one of its own for that
home, with options of the release's (it caches nothing, runs no scdaemon,
and reads no gpg-agent.conf; its command line names its options file, in
the work folder), and stops it when it ends. It refuses to sign where an
agent that it did not start answers for the home. An agent left by a
release that was killed serves that release's work folder alone, and ends
once its socket goes with that folder, which the next release removes. The
agent is spoken to over its socket, with no other program."""

import os
import pwd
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

# The release's own agent: it caches no passphrase and runs no scdaemon;
# its options file, in the work folder and on its command line, marks it as
# the release's.
AGENT_OPTIONS = "vorlix-release-gpg-agent.conf"
AGENT_SETTINGS = "default-cache-ttl 0\nmax-cache-ttl 0\nallow-loopback-pinentry\ndisable-scdaemon\n"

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
    """The release's gpg-agent, for the signing side's GnuPG home, at the
    socket that gpg uses for it."""

    def __init__(self, socket_path, program, signers):
        self.socket = socket_path
        self.program = program
        self.signers = signers
        self.options = os.path.join(signers.folder, AGENT_OPTIONS)

    def pid(self):
        try:
            answer = assuan(self.socket, "GETINFO pid")[0]
        except (AgentError, OSError):
            return None
        return int(answer) if answer.isdigit() else None

    def tell(self, command):
        try:
            assuan(self.socket, command)
        except (AgentError, OSError):
            pass

    def start(self):
        """An agent of the step's own, with the release's options, for the
        signing side's GnuPG home: its pid. Refused where another agent
        already answers for the home."""
        other = self.pid()
        if other:
            raise ReleaseError("a gpg-agent that the release did not start (pid %d) answers for its GnuPG home"
                               % other)
        with open(self.options, "w") as file:
            file.write(AGENT_SETTINGS)
        log = self.options + ".log"
        with open(log, "wb") as file:
            started = tools.run([self.program, "--homedir", self.signers.gnupg, "--options", self.options, "--daemon"],
                                env=self.signers.environment(), stdout=subprocess.DEVNULL, stderr=file).returncode == 0
        pid = self.pid()
        if not started or not pid:
            raise ReleaseError("gpg-agent does not start: %s" % tail(log))
        if not self.is_releases(pid):
            raise ReleaseError("the gpg-agent that answers for the release's GnuPG home (pid %d) is not the one it "
                               "started" % pid)
        return pid

    def is_releases(self, pid):
        """Whether the agent PID runs with the release's options file (its
        whole command line is read: the file's name may be long)."""
        process = processes.read_process(pid)
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as file:
                words = file.read().split(b"\0")
        except OSError:
            return False
        return process is not None and process.state != "Z" and os.fsencode(self.options) in words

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


def releasers_keyring(environment=os.environ):
    """The GnuPG home where gpg finds the releaser's keys."""
    return environment.get("GNUPGHOME") or os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".gnupg")


class Signing:
    """The keys and the signers, set up when the release starts, and the
    steps that sign."""

    def __init__(self, keys_given, work):
        self.keys = keys_given
        self.work = work
        self.keyring = releasers_keyring()
        self.folder = os.path.join(work, "signing")
        self.home, self.gnupg, self.tmp = (os.path.join(self.folder, name) for name in ("home", "gnupg", "tmp"))
        self.programs = {}
        self.path = ""
        self.agent = None
        self.openpgp = OpenPGPKey(keys_given.gpg_key, keys_given.passphrase_given) if keys_given.gpg_key else None
        self.certificate = Certificate(keys_given.pkcs12) if keys_given.pkcs12 else None

    def environment(self):
        """All that a signer's environment holds."""
        return {"PATH": self.path, "HOME": self.home, "GNUPGHOME": self.gnupg, "TMPDIR": self.tmp, "LC_ALL": "C"}

    def find_programs(self):
        """Each signer, by its path now, before anything is built; the
        signing side's home, GnuPG home and temporary folder."""
        names = (OPENPGP_PROGRAMS if self.openpgp else []) + (AUTHENTICODE_PROGRAMS if self.certificate else [])
        if self.openpgp:
            tools.require(OPENPGP_PROGRAMS, "signing with an OpenPGP key")
        if self.certificate:
            tools.require(AUTHENTICODE_PROGRAMS, "signing with an Authenticode certificate")
        self.programs = {name: os.path.abspath(shutil.which(name)) for name in names}
        self.path = os.pathsep.join(dict.fromkeys(os.path.dirname(path) for path in self.programs.values()))
        for folder in (self.folder, self.home, self.gnupg, self.tmp):
            os.makedirs(folder, 0o700, exist_ok=True)
            os.chmod(folder, 0o700)
        if self.openpgp:
            socket_path = tools.output([self.programs["gpgconf"], "--list-dirs", "agent-socket"],
                                       env=self.environment()).strip()
            # gpg-agent's sockets there, the longest named .browser, must
            # fit in a socket address (108 bytes).
            if len(os.fsencode(socket_path + ".browser")) > 107:
                raise ReleaseError("the socket of gpg-agent, %s, would have too long a name: give the release a "
                                   "TMPDIR of a shorter name" % socket_path)
            self.agent = Agent(socket_path, self.programs["gpg-agent"], self)

    def step(self, what, function, *arguments, gpg=True):
        """FUNCTION(signers, *ARGUMENTS) in a signing step of its own, for
        WHAT: refused while any process that the release started still runs;
        the agent ends with it. GPG: whether it signs with gpg."""
        left = processes.wait_for_none(GRACE)
        if left:
            raise ReleaseError("refusing to sign %s while processes that the release started still run: %s"
                               % (what, ", ".join(map(str, left))))
        result = processes.in_child(signing_step, self, gpg and bool(self.openpgp), function, arguments)
        left = processes.wait_for_none(GRACE)
        if left:
            processes.end_descendants()
            raise ReleaseError("the step that signed %s left %s running" % (what, ", ".join(map(str, left))))
        return result


class Signers:
    """In a signing step: the keys with their secrets."""

    def __init__(self, signing, secrets):
        self.openpgp = OpenPGP(signing, secrets.get("VORLIX_GPG_PASSPHRASE")) if signing.openpgp else None
        self.authenticode = Authenticode(signing, secrets.get("VORLIX_AUTHENTICODE_PASSWORD") or "") \
            if signing.certificate else None


def signing_step(signing, gpg, function, arguments):
    """The body of a signing step, in its child: the only process that
    reads the secrets."""
    signers = Signers(signing, keys.read_secrets(signing.keys))
    agent = signing.agent.start() if gpg else None
    try:
        return function(signers, *arguments)
    finally:
        if agent:
            signing.agent.stop(agent)


def signing_parts(colons):
    """The keygrips of the usable keys and subkeys that sign (not expired,
    revoked or disabled), in gpg --with-colons --with-keygrip listing."""
    grips, signs = [], False
    for line in colons.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sub", "sec", "ssb"):
            signs = len(fields) > 11 and not set(fields[1]) & set("erd") and "s" in fields[11]
        elif fields[0] == "grp" and len(fields) > 9 and signs:
            grips.append(fields[9])
            signs = False
    return grips


class OpenPGP:
    """The key of the signing side's GnuPG home, with its passphrase, in a
    signing step."""

    def __init__(self, signing, passphrase):
        self.public = signing.openpgp
        self.key = signing.openpgp.key
        self.passphrase = passphrase if signing.openpgp.passphrase_given else None
        self.programs = signing.programs
        self.work = signing.work
        self.signing = signing

    def options(self):
        """gpg reads no gpg.conf and starts no agent itself."""
        mode = ["--pinentry-mode", "error"] if self.passphrase is None else \
            ["--pinentry-mode", "loopback", "--passphrase-fd", "3"]
        return ["--no-options", "--no-autostart", "--batch", "--yes"] + mode

    def gpg(self, arguments, log, sign_time=None):
        command = [self.programs["gpg"]] + self.options() + ["--local-user", self.key]
        if sign_time is not None:
            command += ["--faked-system-time", "%d!" % sign_time]
        with open(log, "ab") as file:
            return tools.with_secret(command + arguments, self.passphrase or "", stdout=file, stderr=file,
                                     env=self.signing.environment()).returncode == 0

    def sign(self, operation, signature, document, armor=False):
        """operation is --detach-sign or --clearsign."""
        log = os.path.join(self.work, "gpg.log")
        arguments = (["--armor"] if armor else []) + [operation, "--output", signature, document]
        if not self.gpg(arguments, log, self.public.sign_time):
            raise ReleaseError("signing %s failed: %s" % (os.path.basename(document), tail(log)))

    def import_key(self):
        """The key, from the releaser's keyring into the signing side's
        GnuPG home: its public key and the secret parts that sign, as the
        files that hold them (still protected by the passphrase). gpg reads
        the keyring with no options file and no agent."""
        keyring = self.signing.keyring
        reader = [self.programs["gpg"], "--homedir", keyring, "--no-options", "--no-autostart", "--batch",
                  "--trust-model", "always"]
        environment = self.signing.environment()
        listed = tools.run(reader + ["--with-colons", "--with-keygrip", "--list-keys", self.key], capture_output=True,
                           text=True, env=environment)
        if listed.returncode != 0:
            raise ReleaseError("the OpenPGP key %s cannot sign: it is not in the keyring %s" % (self.key, keyring))
        parts = [os.path.join(keyring, "private-keys-v1.d", grip + ".key") for grip in signing_parts(listed.stdout)]
        parts = [path for path in parts if os.path.isfile(path)]
        if not parts:
            raise ReleaseError("the OpenPGP key %s cannot sign: the keyring %s holds no secret part of it that signs"
                               % (self.key, keyring))
        exported = tools.run(reader + ["--export", self.key], capture_output=True, env=environment)
        log = os.path.join(self.work, "gpg-import.log")
        with open(log, "wb") as file:
            imported = tools.run([self.programs["gpg"], "--no-options", "--no-autostart", "--batch", "--import"],
                                 input=exported.stdout, stdout=file, stderr=file, env=environment)
        if exported.returncode != 0 or not exported.stdout or imported.returncode != 0:
            raise ReleaseError("the OpenPGP key %s cannot be taken from the keyring %s: %s"
                               % (self.key, keyring, tail(log)))
        private = os.path.join(self.signing.gnupg, "private-keys-v1.d")
        os.makedirs(private, 0o700, exist_ok=True)
        for part in parts:
            copy = os.path.join(private, os.path.basename(part))
            with open(part, "rb") as source, open(os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                                                  "wb") as target:
                shutil.copyfileobj(source, target)

    def check(self, epoch):
        """Before anything is built: the key is taken from the releaser's
        keyring, and it signs, and every signature will carry the time of
        the commit, so that a release made again with the same key signs the
        same way, byte for byte (EdDSA and RSA signatures depend on nothing
        else). A key made after the commit signs at the time it was made,
        the earliest that gpg allows. Its fingerprint and that time."""
        self.import_key()
        probe = os.path.join(self.work, "probe")
        with open(probe, "w") as file:
            file.write("probe\n")
        log = os.path.join(self.work, "gpg-probe.log")
        if not self.gpg(["--detach-sign", "--output", probe + ".sig", probe], log):
            hint = "" if self.passphrase is not None else \
                " (no VORLIX_GPG_PASSPHRASE was given, and no passphrase that gpg-agent holds is used)"
            raise ReleaseError("the OpenPGP key %s cannot sign: %s%s" % (self.key, tail(log), hint))
        public = [self.programs["gpg"], "--no-options", "--no-autostart", "--batch", "--with-colons"]
        environment = self.signing.environment()
        listing = tools.output(public + ["--fingerprint", self.key], env=environment)
        fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        return fingerprint, signing_time(tools.output(public + ["--list-keys", self.key], env=environment), epoch)

    def sign_rpms(self, rpms):
        """rpmsign runs gpg itself (the one found when the release started:
        Debian's rpm looks for a gpg2 that Debian does not ship), which reads
        the passphrase from descriptor 3; with the signing side's HOME,
        rpmsign reads the machine's popt, rpmrc and macro files alone."""
        extra = " ".join(self.options() + ["--faked-system-time", "%d!" % self.public.sign_time])
        log = os.path.join(self.work, "rpmsign.log")
        for rpm in rpms:
            command = [self.programs["rpmsign"], "--addsign", "--define", "__gpg " + self.programs["gpg"],
                       "--define", "_gpg_name " + self.key, "--define", "_gpg_sign_cmd_extra_args " + extra, rpm]
            with open(log, "wb") as file:
                result = tools.with_secret(command, self.passphrase or "", stdout=file, stderr=file,
                                           env=self.signing.environment())
            if result.returncode != 0:
                raise ReleaseError("signing %s failed: %s" % (os.path.basename(rpm), tail(log)))


def export(signing, path):
    """The public key, as the release publishes it."""
    try:
        with open(path, "w") as file:
            tools.run([signing.programs["gpg"], "--no-options", "--no-autostart", "--batch", "--armor", "--export",
                       signing.openpgp.key], stdout=file, check=True, env=signing.environment())
    except subprocess.CalledProcessError:
        raise ReleaseError("cannot export the public key %s" % signing.openpgp.key)


def verify(signing, signature, document):
    if tools.run([signing.programs["gpg"], "--no-options", "--no-autostart", "--batch", "--trust-model", "always",
                  "--verify", signature, document], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 env=signing.environment()).returncode != 0:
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
        self.environment = signing.environment()

    def check(self):
        """The password opens the file, which holds a private key and the
        certificate for it, which has not expired; the certificate's subject."""
        openssl = self.programs["openssl"]
        if not os.access(self.pkcs12, os.R_OK):
            raise ReleaseError("cannot read %s" % self.pkcs12)
        certificate = os.path.join(self.work, "certificate.pem")
        opened = tools.with_secret([openssl, "pkcs12", "-in", self.pkcs12, "-clcerts", "-nokeys", "-passin", "fd:3",
                                    "-out", certificate], self.password, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=self.environment)
        if opened.returncode != 0:
            raise ReleaseError("cannot open %s: wrong password, or not a PKCS#12 file" % self.pkcs12)
        # The private key goes through a pipe from one openssl to the other:
        # only its public half is kept.
        read_end, write_end = os.pipe()
        try:
            pkey = tools.start([openssl, "pkey", "-pubout"], stdin=read_end, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self.environment)
            os.close(read_end)
            read_end = None
            tools.with_secret([openssl, "pkcs12", "-in", self.pkcs12, "-nocerts", "-nodes", "-passin", "fd:3"],
                              self.password, stdout=write_end, stderr=subprocess.DEVNULL,
                              env=self.environment)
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
        certified = tools.run([openssl, "x509", "-in", certificate, "-noout", "-pubkey"], capture_output=True,
                              env=self.environment)
        if certified.returncode != 0 or certified.stdout != public_key:
            raise ReleaseError("%s holds no certificate for its private key" % self.pkcs12)
        if tools.run([openssl, "x509", "-in", certificate, "-noout", "-checkend", "0"],
                     stdout=subprocess.DEVNULL, env=self.environment).returncode != 0:
            raise ReleaseError("the certificate in %s has expired" % self.pkcs12)
        return tools.output([openssl, "x509", "-in", certificate, "-noout", "-subject"], env=self.environment).strip()

    def sign(self, unsigned, signed):
        """A signed copy of a program or installer."""
        log = os.path.join(self.work, "osslsigncode.log")
        with open(log, "wb") as file:
            result = tools.with_secret([self.programs["osslsigncode"], "sign", "-pkcs12", self.pkcs12, "-readpass",
                                        "/dev/fd/3", "-h", "sha256", "-n", "Vorlix", "-in", unsigned, "-out", signed],
                                       self.password, stdout=file, stderr=file, env=self.environment)
        if result.returncode != 0:
            raise ReleaseError("signing %s failed: %s" % (os.path.basename(unsigned), tail(log)))


def check_keys(signers, epoch):
    """The key check, in a signing step: (fingerprint, signing time) of the
    OpenPGP key and the certificate's subject, each None without it."""
    openpgp = signers.openpgp.check(epoch) if signers.openpgp else None
    subject = signers.authenticode.check() if signers.authenticode else None
    return openpgp, subject

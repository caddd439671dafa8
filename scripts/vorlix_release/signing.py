"""OpenPGP and Authenticode signing. Each secret reaches only the command
that signs, on its descriptor 3 (tools.with_secret)."""

import os
import shutil
import subprocess
import time

from . import tools
from .errors import ReleaseError, tail
from .tools import output, require, with_secret


class OpenPGP:
    """A key of gpg's keyring. gpg-agent forgets the passphrase before and
    after every signing step, so that no passphrase given before (or wrongly
    cached) can sign in its place, and no process of the build can sign with
    it; an agent that the release started is stopped at its end."""

    def __init__(self, key, passphrase, work):
        self.key = key
        self.passphrase = passphrase
        self.work = work
        self.sign_time = None
        self.fingerprint = None
        self.agent_started = False

    @staticmethod
    def agent_running():
        # gpg-connect-agent exits 0 whether an agent answers or not; its pid tells.
        result = tools.run(["gpg-connect-agent", "--no-autostart", "GETINFO pid", "/bye"],
                           capture_output=True, text=True)
        return any(line.startswith("D ") and line[2:].strip().isdigit() for line in result.stdout.splitlines())

    @staticmethod
    def forget():
        tools.run(["gpg-connect-agent", "--no-autostart", "reloadagent", "/bye"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_agent(self):
        tools.run(["gpgconf", "--kill", "gpg-agent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if not self.agent_running():
                return
            time.sleep(0.1)

    def loopback_options(self):
        if self.passphrase is None:
            return []
        return ["--pinentry-mode", "loopback", "--passphrase-fd", "3"]

    def gpg(self, arguments, log):
        command = ["gpg", "--batch", "--yes"] + self.loopback_options() + ["--local-user", self.key]
        if self.sign_time is not None:
            command += ["--faked-system-time", "%d!" % self.sign_time]
        command += arguments
        with open(log, "ab") as file:
            if self.passphrase is None:
                return tools.run(command, stdout=file, stderr=file).returncode == 0
            return with_secret(command, self.passphrase, stdout=file, stderr=file).returncode == 0

    def sign(self, operation, signature, document, armor=False):
        """operation is --detach-sign or --clearsign."""
        log = os.path.join(self.work, "gpg.log")
        arguments = (["--armor"] if armor else []) + [operation, "--output", signature, document]
        if not self.gpg(arguments, log):
            raise ReleaseError("signing %s failed: %s" % (os.path.basename(document), tail(log)))

    class Step:
        def __init__(self, openpgp):
            self.openpgp = openpgp

        def __enter__(self):
            self.openpgp.forget()

        def __exit__(self, *_):
            self.openpgp.forget()

    def step(self):
        """A signing step: the agent forgets the passphrase before and after."""
        return OpenPGP.Step(self)

    def check(self, epoch):
        """Before anything is built: the key signs, and every signature will
        carry the time of the commit, so that a release made again with the
        same key signs the same way, byte for byte (EdDSA and RSA signatures
        depend on nothing else). A key made after the commit signs at the
        time it was made, the earliest that gpg allows."""
        require(["gpg", "gpgconf", "gpg-connect-agent", "rpmsign"], "signing with an OpenPGP key")
        self.agent_started = not self.agent_running()
        probe = os.path.join(self.work, "probe")
        with open(probe, "w") as file:
            file.write("probe\n")
        log = os.path.join(self.work, "gpg-probe.log")
        with self.step():
            if not self.gpg(["--detach-sign", "--output", probe + ".sig", probe], log):
                raise ReleaseError("the OpenPGP key %s cannot sign: %s" % (self.key, tail(log)))
        # An agent of our own need not wait through the build.
        if self.agent_started:
            self.stop_agent()
        listing = output(["gpg", "--batch", "--with-colons", "--fingerprint", self.key])
        self.fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        self.sign_time = signing_time(output(["gpg", "--batch", "--with-colons", "--list-keys", self.key]), epoch)

    def sign_rpms(self, rpms):
        """rpmsign runs gpg itself (the one on PATH: Debian's rpm looks for a
        gpg2 that Debian does not ship), which reads the passphrase from
        descriptor 3."""
        extra = "--batch --pinentry-mode loopback --faked-system-time %d!" % self.sign_time
        if self.passphrase is not None:
            extra += " --passphrase-fd 3"
        log = os.path.join(self.work, "rpmsign.log")
        for rpm in rpms:
            command = ["rpmsign", "--addsign", "--define", "__gpg " + shutil.which("gpg"),
                       "--define", "_gpg_name " + self.key, "--define", "_gpg_sign_cmd_extra_args " + extra, rpm]
            with self.step(), open(log, "wb") as file:
                result = with_secret(command, self.passphrase or "", stdout=file, stderr=file)
            if result.returncode != 0:
                raise ReleaseError("signing %s failed: %s" % (os.path.basename(rpm), tail(log)))

    def export(self, path):
        try:
            with open(path, "w") as file:
                tools.run(["gpg", "--batch", "--armor", "--export", self.key], stdout=file, check=True)
        except subprocess.CalledProcessError:
            raise ReleaseError("cannot export the public key %s" % self.key)

    def verify(self, signature, document):
        if tools.run(["gpg", "--batch", "--verify", signature, document],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise ReleaseError("%s does not verify with %s" % (os.path.basename(signature), self.key))

    def finish(self):
        if self.agent_started:
            self.stop_agent()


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
    """A code-signing certificate and its key in a PKCS#12 file; the password
    goes to openssl and osslsigncode through a pipe."""

    def __init__(self, pkcs12, password, work):
        self.pkcs12 = pkcs12
        self.password = password
        self.work = work
        self.subject = None

    def check(self):
        require(["openssl", "osslsigncode", "msiextract", "unzip"], "signing with an Authenticode certificate")
        if not os.access(self.pkcs12, os.R_OK):
            raise ReleaseError("cannot read %s" % self.pkcs12)
        certificate = os.path.join(self.work, "certificate.pem")
        opened = with_secret(["openssl", "pkcs12", "-in", self.pkcs12, "-clcerts", "-nokeys", "-passin", "fd:3",
                              "-out", certificate], self.password, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        if opened.returncode != 0:
            raise ReleaseError("cannot open %s: wrong password, or not a PKCS#12 file" % self.pkcs12)
        # The private key goes through a pipe from one openssl to the other:
        # only its public half is kept.
        read_end, write_end = os.pipe()
        try:
            pkey = tools.start(["openssl", "pkey", "-pubout"], stdin=read_end, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
            os.close(read_end)
            read_end = None
            with_secret(["openssl", "pkcs12", "-in", self.pkcs12, "-nocerts", "-nodes", "-passin", "fd:3"],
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
        certified = tools.run(["openssl", "x509", "-in", certificate, "-noout", "-pubkey"], capture_output=True)
        if certified.returncode != 0 or certified.stdout != public_key:
            raise ReleaseError("%s holds no certificate for its private key" % self.pkcs12)
        if tools.run(["openssl", "x509", "-in", certificate, "-noout", "-checkend", "0"],
                     stdout=subprocess.DEVNULL).returncode != 0:
            raise ReleaseError("the certificate in %s has expired" % self.pkcs12)
        self.subject = output(["openssl", "x509", "-in", certificate, "-noout", "-subject"]).strip()

    def sign(self, unsigned, signed):
        """A signed copy of a program or installer."""
        log = os.path.join(self.work, "osslsigncode.log")
        with open(log, "wb") as file:
            result = with_secret(["osslsigncode", "sign", "-pkcs12", self.pkcs12, "-readpass", "/dev/fd/3",
                                  "-h", "sha256", "-n", "Vorlix", "-in", unsigned, "-out", signed],
                                 self.password, stdout=file, stderr=file)
        if result.returncode != 0:
            raise ReleaseError("signing %s failed: %s" % (os.path.basename(unsigned), tail(log)))

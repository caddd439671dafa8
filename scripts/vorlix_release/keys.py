"""The keys of a signed release, and how the release keeps them out of every
process but the signing steps.

The person making the release gives them in the environment:

    VORLIX_GPG_KEY               OpenPGP key (id or fingerprint) of gpg's keyring
                                 (GNUPGHOME), which the key check copies into a
                                 GnuPG home of the signing side's own (signing.py):
                                 signs every .rpm, the repositories and
                                 SHA256SUMS.asc, and is published as
                                 vorlix-release-key.asc
    VORLIX_GPG_PASSPHRASE        its passphrase; a key that has none needs none
                                 (no cache of gpg-agent's is ever used)
    VORLIX_AUTHENTICODE_PKCS12   PKCS#12 file with the code-signing certificate
                                 and key: signs Vorlix.exe and the .msi
    VORLIX_AUTHENTICODE_PASSWORD its password

A variable that a process drops stays in /proc/PID/environ, which shows the
environment the process started with, and every tool of the build runs as
the same user. So the release starts itself again at once, with an
environment that holds none of them: what names the keys (the key's id, the
PKCS#12 file) goes in one anonymous memory file, which the new process reads
and closes; the passphrase and the password go in another, sealed, which it
keeps, closed on exec, and never reads. Only a signing step, a child forked
for that step alone, reads it (signing.py).
"""

import fcntl
import json
import os
import sys
from dataclasses import dataclass

from .errors import ReleaseError

NAMES = ("VORLIX_GPG_KEY", "VORLIX_GPG_PASSPHRASE", "VORLIX_AUTHENTICODE_PKCS12", "VORLIX_AUTHENTICODE_PASSWORD")
SECRETS = ("VORLIX_GPG_PASSPHRASE", "VORLIX_AUTHENTICODE_PASSWORD")
HANDOFF = "VORLIX_RELEASE_KEYS_FD"
SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


@dataclass(frozen=True)
class Keys:
    """What names the keys; the secrets stay in the memory file SECRETS."""
    gpg_key: str = ""
    passphrase_given: bool = False   # VORLIX_GPG_PASSPHRASE was given, empty or not
    pkcs12: str = ""
    secrets: int = -1                # the sealed memory file's descriptor, or -1

    @property
    def signs(self):
        return bool(self.gpg_key or self.pkcs12)


def from_values(values, called_from, secrets=-1):
    """Keys from what names them; a relative PKCS#12 path is the caller's."""
    pkcs12 = values.get("VORLIX_AUTHENTICODE_PKCS12") or ""
    if pkcs12:
        pkcs12 = os.path.join(called_from, pkcs12)
    return Keys(gpg_key=values.get("VORLIX_GPG_KEY") or "", passphrase_given=bool(values.get("passphrase given")),
                pkcs12=pkcs12, secrets=secrets)


def clean_environment(environment):
    """The environment less the keys and the hand-off."""
    return {name: value for name, value in environment.items() if name not in NAMES + (HANDOFF,)}


def sealed_file(name, values):
    """An anonymous memory file that holds VALUES and can no longer change."""
    descriptor = os.memfd_create(name, os.MFD_ALLOW_SEALING)
    data = json.dumps(values).encode()
    while data:
        data = data[os.write(descriptor, data):]
    fcntl.fcntl(descriptor, fcntl.F_ADD_SEALS, SEALS)
    return descriptor


def restart_without_keys():
    """Starts the release again with the keys in two memory files, when the
    environment holds any; returns only when it holds none."""
    values = {name: os.environ[name] for name in NAMES if name in os.environ}
    if not values:
        return
    named = {name: value for name, value in values.items() if name not in SECRETS}
    named["passphrase given"] = "VORLIX_GPG_PASSPHRASE" in values
    public = sealed_file("vorlix-release-keys", named)
    secret = sealed_file("vorlix-release-secrets", {name: values[name] for name in SECRETS if name in values})
    environment = clean_environment(os.environ)
    environment[HANDOFF] = "%d,%d" % (public, secret)
    # The same interpreter, with the same options, on the same code.
    os.execve(sys.executable, sys.orig_argv, environment)


def is_sealed(descriptor):
    try:
        return fcntl.fcntl(descriptor, fcntl.F_GET_SEALS) & SEALS == SEALS
    except OSError:
        return False


def take(called_from):
    """What names the keys, read once, and the descriptor of the secrets,
    closed on exec from now on; the hand-off variable is dropped, so that
    nothing the release starts can find them."""
    value = os.environ.pop(HANDOFF, "")
    if not value:
        return Keys()
    try:
        public, secret = (int(number) for number in value.split(","))
        if not (is_sealed(public) and is_sealed(secret)):
            raise ValueError(value)
        os.set_inheritable(secret, False)
        values = json.loads(os.pread(public, 1 << 20, 0).decode())
        os.close(public)
    except (OSError, ValueError):
        raise ReleaseError("%s=%s is no hand-off of the keys" % (HANDOFF, value))
    return from_values(values, called_from, secret)


def read_secrets(keys):
    """The passphrase and the password, by variable name: for a signing
    step alone, never the release's own process."""
    if keys.secrets < 0:
        return {}
    try:
        return json.loads(os.pread(keys.secrets, 1 << 20, 0).decode())
    except (OSError, ValueError):
        raise ReleaseError("the keys' memory file cannot be read")

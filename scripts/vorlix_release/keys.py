"""The keys of a signed release, and how the release keeps them out of every
process's environment.

The person making the release gives them in the environment:

    VORLIX_GPG_KEY               OpenPGP key (id or fingerprint) of gpg's keyring
                                 (GNUPGHOME): signs every .rpm, the repositories
                                 and SHA256SUMS.asc, and is published as
                                 vorlix-release-key.asc
    VORLIX_GPG_PASSPHRASE        its passphrase, if gpg-agent does not have it
    VORLIX_AUTHENTICODE_PKCS12   PKCS#12 file with the code-signing certificate
                                 and key: signs Vorlix.exe and the .msi
    VORLIX_AUTHENTICODE_PASSWORD its password

A variable that a process drops stays in /proc/PID/environ, which shows the
environment the process started with, and every tool of the build runs as
the same user. So the release starts itself again: the keys go into an
anonymous memory file that only the new process reads (and closes), and the
new process starts with an environment that holds none of them.
"""

import json
import os
import sys
from dataclasses import dataclass
from typing import Optional

from .errors import ReleaseError

NAMES = ("VORLIX_GPG_KEY", "VORLIX_GPG_PASSPHRASE", "VORLIX_AUTHENTICODE_PKCS12", "VORLIX_AUTHENTICODE_PASSWORD")
HANDOFF = "VORLIX_RELEASE_KEYS_FD"


@dataclass(frozen=True)
class Keys:
    gpg_key: str = ""
    gpg_passphrase: Optional[str] = None  # None: not given, so gpg-agent must have it
    pkcs12: str = ""
    code_password: str = ""

    @property
    def signs(self):
        return bool(self.gpg_key or self.pkcs12)


def from_values(values, called_from):
    """Keys from the variables' values; a relative PKCS#12 path is the caller's."""
    pkcs12 = values.get("VORLIX_AUTHENTICODE_PKCS12") or ""
    if pkcs12:
        pkcs12 = os.path.join(called_from, pkcs12)
    return Keys(gpg_key=values.get("VORLIX_GPG_KEY") or "",
                gpg_passphrase=values.get("VORLIX_GPG_PASSPHRASE"),
                pkcs12=pkcs12,
                code_password=values.get("VORLIX_AUTHENTICODE_PASSWORD") or "")


def clean_environment(environment):
    """The environment less the keys and the hand-off."""
    return {name: value for name, value in environment.items() if name not in NAMES + (HANDOFF,)}


def restart_without_keys(argv):
    """Starts the release again with the keys on a descriptor, when the
    environment holds any; returns only when it holds none."""
    values = {name: os.environ[name] for name in NAMES if name in os.environ}
    if not values:
        return
    handoff = os.memfd_create("vorlix-release-keys", 0)
    os.write(handoff, json.dumps(values).encode())
    os.lseek(handoff, 0, os.SEEK_SET)
    environment = clean_environment(os.environ)
    environment[HANDOFF] = str(handoff)
    os.execve(sys.executable, [sys.executable, os.path.abspath(argv[0])] + argv[1:], environment)


def take(called_from):
    """The keys handed to this process, read once; the descriptor is closed
    and the hand-off variable dropped, so that nothing the release starts
    can read them."""
    number = os.environ.pop(HANDOFF, "")
    if not number:
        return Keys()
    try:
        with os.fdopen(int(number), "rb") as handoff:
            values = json.loads(handoff.read().decode())
    except (OSError, ValueError):
        raise ReleaseError("%s=%s is no hand-off of the keys" % (HANDOFF, number))
    return from_values(values, called_from)

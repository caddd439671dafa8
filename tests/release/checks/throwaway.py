"""Throwaway keys for the checks that sign."""

import os
import secrets
import subprocess


def openpgp_key(scratch, user_id):
    """An ed25519 signing key with a passphrase, valid for two days, in a
    GnuPG home of its own in SCRATCH: the home, gpg's environment for it,
    the passphrase and the key's fingerprint."""
    home = os.path.join(scratch, "gnupg")
    os.mkdir(home, 0o700)
    environment = dict(os.environ, GNUPGHOME=home)
    passphrase = "gpg-" + secrets.token_hex(8)
    made = subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--quick-gen-key",
                           user_id, "ed25519", "sign", "2d"], input=passphrase, capture_output=True, text=True,
                          env=environment)
    assert made.returncode == 0, made.stderr
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, env=environment).stdout
    key = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))
    return home, environment, passphrase, key

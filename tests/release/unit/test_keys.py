"""The keys never stay in the environment of any process the release runs,
nor in the release's own."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from vorlix_release import keys

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")

# A stand-in release: it takes its keys as the release does, then runs a
# stand-in workflow that reads /proc/PID/environ of itself and of each
# ancestor up to the release's own process.
RELEASE = textwrap.dedent("""\
    import os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    from vorlix_release import keys
    keys.restart_without_keys(sys.argv)
    taken = keys.take("/caller")
    print("taken", taken.gpg_key, taken.gpg_passphrase, taken.pkcs12, taken.code_password, flush=True)
    workflow = '''
    import os, sys
    pid, seen = os.getpid(), []
    while True:
        with open("/proc/%d/environ" % pid, "rb") as file:
            seen.append(file.read())
        if pid == int(sys.argv[1]):
            break
        with open("/proc/%d/stat" % pid) as file:
            pid = int(file.read().rsplit(")", 1)[1].split()[1])
    print("read", len(seen), "environments")
    names = [b"VORLIX_GPG_KEY=", b"VORLIX_GPG_PASSPHRASE=", b"VORLIX_AUTHENTICODE_PKCS12=",
             b"VORLIX_AUTHENTICODE_PASSWORD=", b"secret-"]
    print("found" if any(name in environ for name in names for environ in seen) else "none")
    '''
    subprocess.run(["sh", "-c", '"$0" -c "$1" "$2"; exit $?', sys.executable, workflow, str(os.getpid())], check=True)
    """)


class Keys(unittest.TestCase):
    def test_a_stand_in_workflow_finds_no_key_in_itself_or_its_ancestors(self):
        with tempfile.TemporaryDirectory() as scratch:
            script = os.path.join(scratch, "release")
            with open(script, "w") as file:
                file.write(RELEASE)
            environment = dict(os.environ, VORLIX_GPG_KEY="secret-key", VORLIX_GPG_PASSPHRASE="secret-pass",
                               VORLIX_AUTHENTICODE_PKCS12="code.p12", VORLIX_AUTHENTICODE_PASSWORD="secret-code")
            result = subprocess.run([sys.executable, script, SCRIPTS], env=environment, capture_output=True, text=True,
                                    check=True)
        self.assertEqual(result.stdout.splitlines(), [
            "taken secret-key secret-pass /caller/code.p12 secret-code", "read 3 environments", "none"])

    def test_without_keys_nothing_is_restarted(self):
        self.assertEqual(keys.take("/caller"), keys.Keys())
        self.assertFalse(keys.Keys().signs)

    def test_a_passphrase_that_is_not_given_differs_from_an_empty_one(self):
        self.assertIsNone(keys.from_values({"VORLIX_GPG_KEY": "k"}, "/").gpg_passphrase)
        self.assertEqual(keys.from_values({"VORLIX_GPG_PASSPHRASE": ""}, "/").gpg_passphrase, "")
        self.assertEqual(keys.from_values({"VORLIX_AUTHENTICODE_PKCS12": "/abs.p12"}, "/c").pkcs12, "/abs.p12")


if __name__ == "__main__":
    unittest.main()

"""The keys never stay in the environment of any process the release runs,
nor in the release's own; the secrets are read by a signing step alone,
from a memory file that no process can change; and the release's process
is out of reach of the others of its user."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

from vorlix_release import keys

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")

# A stand-in release: it guards its memory and takes its keys as the release
# does, reads the secrets in a step of its own, then runs a stand-in
# workflow that reads /proc/PID/environ of itself and of each ancestor up to
# the release's own process, and tries what a process of the same user can
# do to the release: read its memory and its descriptors, raise its core
# limit, write the secrets' memory file.
RELEASE = textwrap.dedent("""\
    import json, os, resource, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    from vorlix_release import keys, processes
    processes.guard_memory()
    keys.restart_without_keys()
    processes.guard_memory()
    taken = keys.take("/caller")
    secrets = processes.in_child(keys.read_secrets, taken)
    print("taken", taken.gpg_key, secrets["VORLIX_GPG_PASSPHRASE"], taken.pkcs12,
          secrets["VORLIX_AUTHENTICODE_PASSWORD"], flush=True)
    print("dumpable", processes.dumpable(), "core", resource.getrlimit(resource.RLIMIT_CORE), flush=True)
    workflow = '''
    import json, os, resource, sys
    pid, seen, reached = os.getpid(), [], 0
    while True:
        reached += 1
        try:
            with open("/proc/%d/environ" % pid, "rb") as file:
                seen.append(file.read())
        except PermissionError:
            # Only the release's own, which is not dumpable, is refused.
            assert pid == int(sys.argv[1])
        if pid == int(sys.argv[1]):
            break
        with open("/proc/%d/stat" % pid) as file:
            pid = int(file.read().rsplit(")", 1)[1].split()[1])
    print("reached", reached, "processes")
    names = [b"VORLIX_GPG_KEY=", b"VORLIX_GPG_PASSPHRASE=", b"VORLIX_AUTHENTICODE_PKCS12=",
             b"VORLIX_AUTHENTICODE_PASSWORD=", b"secret-"]
    print("found" if any(name in environ for name in names for environ in seen) else "none")
    release, secrets = int(sys.argv[1]), int(sys.argv[2])
    tried = {}
    for name, attempt in [("mem", lambda: open("/proc/%d/mem" % release, "rb").close()),
                          ("environ", lambda: open("/proc/%d/environ" % release, "rb").read()),
                          ("fd", lambda: open("/proc/%d/fd/%d" % (release, secrets), "rb").read()),
                          ("core", lambda: resource.prlimit(release, resource.RLIMIT_CORE, (-1, -1)))]:
        try:
            attempt()
            tried[name] = "done"
        except OSError as error:
            tried[name] = type(error).__name__
    print(json.dumps(tried))
    '''
    subprocess.run(["sh", "-c", '"$0" -c "$1" "$2" "$3"; exit $?', sys.executable, workflow, str(os.getpid()),
                    str(taken.secrets)], check=True)
    try:
        os.pwrite(taken.secrets, b"changed", 0)
        print("the secrets were changed")
    except OSError as error:
        print("the secrets cannot be changed:", type(error).__name__)
    """)


class Keys(unittest.TestCase):
    def release(self):
        with tempfile.TemporaryDirectory() as scratch:
            script = os.path.join(scratch, "release")
            with open(script, "w") as file:
                file.write(RELEASE)
            environment = dict(os.environ, VORLIX_GPG_KEY="secret-key", VORLIX_GPG_PASSPHRASE="secret-pass",
                               VORLIX_AUTHENTICODE_PKCS12="code.p12", VORLIX_AUTHENTICODE_PASSWORD="secret-code")
            result = subprocess.run([sys.executable, script, SCRIPTS], env=environment, capture_output=True,
                                    text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_a_stand_in_workflow_finds_no_key_in_itself_or_its_ancestors(self):
        lines = self.release()
        self.assertEqual(lines[:1] + lines[2:4], [
            "taken secret-key secret-pass /caller/code.p12 secret-code", "reached 3 processes", "none"])
        self.assertEqual(lines[-1], "the secrets cannot be changed: PermissionError")

    def test_the_release_is_not_dumpable_and_makes_no_core(self):
        self.assertEqual(self.release()[1], "dumpable False core (0, 0)")

    @unittest.skipIf(os.getuid() == 0, "root reads any process")
    def test_a_process_of_the_same_user_cannot_read_the_release_or_raise_its_core_limit(self):
        tried = json.loads(self.release()[4])
        self.assertEqual(tried, {"mem": "PermissionError", "environ": "PermissionError", "fd": "PermissionError",
                                 "core": "PermissionError"})

    def test_without_keys_nothing_is_restarted(self):
        self.assertEqual(keys.take("/caller"), keys.Keys())
        self.assertFalse(keys.Keys().signs)
        self.assertEqual(keys.read_secrets(keys.Keys()), {})

    def test_a_passphrase_that_is_not_given_differs_from_an_empty_one(self):
        self.assertFalse(keys.from_values({"VORLIX_GPG_KEY": "k"}, "/").passphrase_given)
        self.assertTrue(keys.from_values({"passphrase given": True}, "/").passphrase_given)
        self.assertEqual(keys.from_values({"VORLIX_AUTHENTICODE_PKCS12": "/abs.p12"}, "/c").pkcs12, "/abs.p12")

    def test_a_hand_off_that_is_not_two_sealed_memory_files_is_refused(self):
        unsealed = os.memfd_create("not-sealed")
        try:
            for value in ("x", "%d,%d" % (unsealed, unsealed), "1"):
                with self.subTest(value), mock.patch.dict(os.environ, {keys.HANDOFF: value}), \
                        self.assertRaisesRegex(keys.ReleaseError, "is no hand-off of the keys"):
                    keys.take("/")
        finally:
            os.close(unsealed)

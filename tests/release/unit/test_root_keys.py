"""The release's own process never holds the passphrase or the password:
root, who reads any process's memory, finds the key's id in it and neither
secret. Run alone, the module exits 77 where it is not root."""

import os
import re
import secrets
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
ROOT = os.getuid() == 0

# A stand-in release that takes its keys as scripts/release does, says it
# is ready, and waits to be read.
RELEASE = textwrap.dedent("""\
    import os, sys, time
    sys.path.insert(0, sys.argv[1])
    from vorlix_release import keys, processes
    processes.guard_memory()
    keys.restart_without_keys()
    processes.guard_memory()
    taken = keys.take("/caller")
    open(sys.argv[2], "w").close()
    time.sleep(60)
    """)


def memory_holds(pid, needles):
    """Which of NEEDLES the readable memory of the process PID holds."""
    found = set()
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as memory:
        for line in maps:
            match = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (r)", line)
            if not match:
                continue
            start, end = int(match.group(1), 16), int(match.group(2), 16)
            try:
                memory.seek(start)
                data = memory.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue
            found |= {needle for needle in needles if needle in data}
    return found


@unittest.skipUnless(ROOT, "missing tool: root, to read another process's memory")
class Memory(unittest.TestCase):
    def test_the_release_holds_the_keys_id_and_no_secret(self):
        values = {name: "%s-%s" % (name.lower(), secrets.token_hex(16)) for name in
                  ("VORLIX_GPG_KEY", "VORLIX_GPG_PASSPHRASE", "VORLIX_AUTHENTICODE_PASSWORD")}
        with tempfile.TemporaryDirectory() as scratch:
            script, ready = os.path.join(scratch, "release"), os.path.join(scratch, "ready")
            with open(script, "w") as file:
                file.write(RELEASE)
            release = subprocess.Popen([sys.executable, script, SCRIPTS, ready], env=dict(os.environ, **values))
            try:
                for _ in range(500):
                    if os.path.exists(ready):
                        break
                    time.sleep(0.01)
                found = memory_holds(release.pid, {value.encode() for value in values.values()})
            finally:
                release.kill()
                release.wait()
        self.assertEqual(found, {values["VORLIX_GPG_KEY"].encode()})

"""When the release's signatures are made, and the signing steps: each one
refuses to sign while a process that the release started still runs, or
while an agent that it did not start answers for its GnuPG home; it signs
with an agent of its own that caches nothing and ends with it, never with
the user's, whatever that one holds; an agent that a killed release left
ends once that release's work folder goes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from vorlix_release import signing
from vorlix_release.signing import signing_time

UNIT = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(UNIT, "..", "..", "..", "scripts")

# gpg --with-colons --list-keys: a primary key that certifies, a signing
# subkey made after the commit, an expired signing subkey made later still.
COLONS = """tru::1:1797000000:0:3:1:5
pub:u:255:22:AAAA:1765000000:::u:::cC:::::ed25519:::0:
fpr:::::::::AAAA:
sub:u:255:22:BBBB:1766000000::::::s:::::ed25519::
sub:e:255:22:CCCC:1767000000::::::s:::::ed25519::
"""

LONG_NAME = "a-work-folder-of-a-name-of-fifty-six-characters-in-all-"

# A stand-in release: a subreaper with a guarded memory, as the release is,
# and the keys in a sealed memory file; it runs one scenario of signing
# steps and prints what it saw, as JSON.
RELEASE = textwrap.dedent("""\
    import json, os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    from vorlix_release import keys, processes, signing, tools
    from vorlix_release.errors import ReleaseError
    scenario, key, passphrase, work = sys.argv[2:6]
    processes.guard_memory()
    processes.become_subreaper()
    signing.GRACE = 0.5
    secrets = keys.sealed_file("secrets", {"VORLIX_GPG_PASSPHRASE": passphrase})
    given = keys.Keys(gpg_key=key, passphrase_given=True, secrets=secrets)
    steps = signing.Signing(given, work)
    steps.find_programs()
    seen = {}

    def probe(signers):
        # In the step's own process: what it saw goes back as its result.
        pid = steps.agent.pid()
        return {"agent in the step": pid, "the release's agent": steps.agent.is_releases(pid),
                "fingerprint": signing.check_keys(signers, 0)[0][0]}

    try:
        if scenario == "orphan":
            tools.run(["sh", "-c", "setsid sleep 100 >/dev/null 2>&1 &"])
        if scenario == "killed":
            # A release killed in a step: its agent is left running.
            processes.in_child(lambda: steps.agent.start())
            seen["left"] = steps.agent.pid()
            seen["the release's agent"] = steps.agent.is_releases(seen["left"])
            print(json.dumps(seen), flush=True)
            os._exit(0)
        seen.update(steps.step("the probe", probe))
    except ReleaseError as error:
        seen["refused"] = str(error)
    seen["agent after"] = steps.agent.pid()
    processes.end_descendants(1)
    print(json.dumps(seen))
    """)


class SigningTime(unittest.TestCase):
    def test_the_commits_time_or_the_newest_usable_signing_key(self):
        self.assertEqual(signing_time(COLONS, 1765500000), 1766000000)
        self.assertEqual(signing_time(COLONS, 1768000000), 1768000000)
        self.assertEqual(signing_time(COLONS.replace("sub:u:255:22:BBBB", "sub:r:255:22:BBBB"), 1765500000),
                         1765500000)

    def test_the_parts_taken_from_the_keyring_are_the_usable_ones_that_sign(self):
        grips = COLONS.replace("fpr:::::::::AAAA:\n", "fpr:::::::::AAAA:\ngrp:::::::::GRIP-A:\n").replace(
            "ed25519::\n", "ed25519::\ngrp:::::::::GRIP-%s:\n")
        self.assertEqual(signing.signing_parts(grips % ("B", "C")), ["GRIP-B"])
        # A primary key that signs itself is taken too.
        self.assertEqual(signing.signing_parts(grips.replace(":cC:", ":scSC:") % ("B", "C")), ["GRIP-A", "GRIP-B"])


@unittest.skipUnless(all(shutil.which(tool) for tool in ("gpg", "gpg-agent", "gpgconf", "rpmsign")),
                     "missing tool: gpg, gpg-agent, gpgconf or rpmsign")
class Steps(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.scratch.name, "gnupg")
        os.mkdir(self.home, 0o700)
        self.environment = dict(os.environ, GNUPGHOME=self.home)
        self.gpg("--passphrase", "secret-pass", "--quick-gen-key", "Step <step@example.org>", "ed25519", "sign", "0")
        listing = self.gpg("--with-colons", "--list-keys").stdout
        self.key = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        self.gpgconf("--kill", "gpg-agent")

    def tearDown(self):
        self.gpgconf("--kill", "gpg-agent")
        self.scratch.cleanup()

    def gpg(self, *arguments, check=True):
        return subprocess.run(["gpg", "--batch", "--yes", "--pinentry-mode", "loopback"] + list(arguments),
                              env=self.environment, capture_output=True, text=True, check=check)

    def gpgconf(self, *arguments):
        return subprocess.run(["gpgconf"] + list(arguments), env=self.environment, capture_output=True, text=True)

    def agent(self):
        """The pid of the agent that answers for the home, or None."""
        answer = subprocess.run(["gpg-connect-agent", "--no-autostart", "GETINFO pid", "/bye"],
                                env=self.environment, capture_output=True, text=True).stdout
        return next((int(line[2:]) for line in answer.splitlines() if line[2:].strip().isdigit()), None)

    def signs_without_a_passphrase(self):
        """Whether the agent signs for anyone, without being given one."""
        document = os.path.join(self.scratch.name, "document")
        with open(document, "w") as file:
            file.write("document\n")
        return subprocess.run(["gpg", "--batch", "--yes", "--no-autostart", "--pinentry-mode", "error",
                               "--detach-sign", document], env=self.environment, capture_output=True).returncode == 0

    def release(self, scenario, passphrase="secret-pass", work=None):
        script = os.path.join(self.scratch.name, "release.py")
        with open(script, "w") as file:
            file.write(RELEASE)
        # A work folder in /tmp, as the release's is, of a name short enough
        # for gpg-agent's sockets, but long enough that the agent's command
        # line is longer than what a process listing shows.
        work = work or tempfile.mkdtemp(dir="/tmp", prefix=LONG_NAME)
        try:
            result = subprocess.run([sys.executable, script, SCRIPTS, scenario, self.key, passphrase, work],
                                    env=self.environment, capture_output=True, text=True)
        finally:
            if scenario != "killed":
                shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_a_step_signs_with_an_agent_of_its_own_that_caches_nothing_and_ends_with_it(self):
        seen = self.release("sign")
        self.assertEqual(seen["fingerprint"], self.key)
        self.assertTrue(seen["agent in the step"])
        self.assertTrue(seen["the release's agent"])
        self.assertIsNone(seen["agent after"])
        self.assertIsNone(self.agent(), "no agent of the user's keyring was started")

    def test_a_step_never_signs_with_the_users_agent_whatever_it_holds(self):
        self.gpgconf("--launch", "gpg-agent")
        users = self.agent()
        # The user's agent holds the passphrase, as after a signature of the user's.
        self.gpg("--passphrase", "secret-pass", "--detach-sign", "--output", os.devnull, os.devnull, check=False)
        self.assertTrue(self.signs_without_a_passphrase())
        seen = self.release("sign", "not-the-passphrase")
        self.assertIn("cannot sign", seen.get("refused", ""), "a wrong passphrase fails while the agent holds it")
        seen = self.release("sign")
        self.assertTrue(seen.get("the release's agent"), seen)
        self.assertNotEqual(seen.get("agent in the step"), users, seen)
        self.assertEqual(self.agent(), users, "the user's agent goes on")
        self.assertTrue(self.signs_without_a_passphrase(), "the release never spoke to it")

    def test_a_step_refuses_to_sign_while_a_process_that_the_release_started_runs(self):
        seen = self.release("orphan")
        self.assertRegex(seen.get("refused", ""), r"^refusing to sign the probe while processes that the release "
                                                  r"started still run: [0-9]+ \(sleep 100\)$")
        self.assertNotIn("agent in the step", seen)

    def test_a_step_refuses_to_sign_while_an_agent_that_it_did_not_start_answers_for_its_gnupg_home(self):
        work = tempfile.mkdtemp(dir="/tmp")
        home = os.path.join(work, "signing", "gnupg")
        os.makedirs(home, 0o700)
        other = subprocess.run(["gpg-agent", "--homedir", home, "--daemon"], env=self.environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(other.returncode, 0)
        try:
            seen = self.release("sign", work=work)
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], env=self.environment)
        self.assertRegex(seen.get("refused", ""), r"^a gpg-agent that the release did not start \(pid [0-9]+\) "
                                                  r"answers for its GnuPG home$")
        self.assertNotIn("fingerprint", seen)

    def test_an_agent_that_a_killed_release_left_ends_when_its_work_folder_goes(self):
        work = tempfile.mkdtemp(dir="/tmp")
        try:
            seen = self.release("killed", work=work)
            self.assertTrue(seen["the release's agent"], seen)
            self.assertTrue(os.path.exists("/proc/%d" % seen["left"]))
        finally:
            shutil.rmtree(work)
        for _ in range(100):
            if not os.path.exists("/proc/%d" % seen["left"]):
                break
            time.sleep(0.1)
        self.assertFalse(os.path.exists("/proc/%d" % seen["left"]), "the agent outlives the work folder")

"""Each tool runs in a group of its own with only the descriptors meant for
it; a secret reaches the one command that uses it, on its descriptor 3."""

import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from vorlix_release import processes, tools
from vorlix_release.tools import with_secret

SHOW = 'cat <&3; printf "|"; cat /proc/self/cmdline /proc/self/environ | tr "\\0" " "'
# Which of the descriptors 0 to 9 and STRAY a shell has; test is built in,
# so no other process opens one.
STRAY = 57
OPEN = 'for fd in 0 1 2 3 4 5 6 7 8 9 %d; do if [ -e /proc/$$/fd/$fd ]; then echo $fd; fi; done' % STRAY


class Secrets(unittest.TestCase):
    def test_on_descriptor_3_and_nowhere_else_whichever_descriptors_are_open(self):
        for occupied in (False, True):
            with self.subTest(descriptor_3_open_before=occupied):
                held = os.open(os.devnull, os.O_RDONLY) if occupied else None
                try:
                    result = with_secret(["sh", "-c", SHOW], "secret-passphrase", capture_output=True, text=True)
                    if occupied:
                        self.assertEqual(os.readlink("/proc/self/fd/%d" % held), os.devnull,
                                         "the descriptor that was there is given back")
                finally:
                    if held is not None:
                        os.close(held)
                read, rest = result.stdout.split("|", 1)
                self.assertEqual(read, "secret-passphrase")
                self.assertNotIn("secret-passphrase", rest)


class Orphans(unittest.TestCase):
    def test_an_orphan_that_ends_while_a_tool_runs_is_reaped_soon(self):
        # In a process that, as the release is, is the subreaper of its tools.
        script = textwrap.dedent("""
            import sys
            from vorlix_release import processes, tools
            processes.become_subreaper()
            sys.exit(tools.run(["sh", "-c", sys.argv[1], "-", sys.argv[2]]).returncode)
        """)
        tool = '(sleep 0.2 & echo $! >"$1"); sleep 3; ! grep -q " Z " "/proc/$(cat "$1")/stat" 2>/dev/null'
        with tempfile.TemporaryDirectory() as scratch:
            result = subprocess.run([sys.executable, "-c", script, tool, os.path.join(scratch, "pid")],
                                    env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=60)
        self.assertEqual(result.returncode, 0, "the orphan was no zombie when the tool looked")


class Groups(unittest.TestCase):
    def test_a_tool_leads_a_session_and_a_group_of_its_own(self):
        stat = tools.output(["sh", "-c", 'echo $$; cat /proc/$$/stat'])
        pid, line = stat.split("\n", 1)
        fields = line.rsplit(")", 1)[1].split()
        self.assertEqual((fields[2], fields[3]), (pid, pid), "its process group and session are its own")
        self.assertNotEqual(os.getpgrp(), int(pid))

    def test_a_tool_gets_its_standard_streams_and_nothing_else(self):
        # A descriptor that is not closed on exec, as a caller's shell may
        # leave one open, on a number of its own.
        stray = os.open(os.devnull, os.O_RDONLY)
        os.dup2(stray, STRAY)
        os.close(stray)
        try:
            for name, runs, wanted in [
                    ("a tool", lambda command: tools.output(command), "0 1 2"),
                    ("a signer", lambda command: with_secret(command, "s", capture_output=True, text=True).stdout,
                     "0 1 2 3")]:
                with self.subTest(name):
                    self.assertEqual(runs(["sh", "-c", OPEN]).split(), wanted.split())
        finally:
            os.close(STRAY)

    def test_a_stop_ends_a_tool_and_what_it_started_in_its_group(self):
        process = tools.start(["sh", "-c", 'sleep 100 & echo $!; sleep 100'], stdout=subprocess.PIPE, text=True)
        grandchild = int(process.stdout.readline())
        process.stdout.close()
        self.assertTrue(processes.running(grandchild))
        started = time.monotonic()
        tools.end_all(grace=5)
        self.assertLess(time.monotonic() - started, 4, "SIGTERM ends them, without waiting for SIGKILL")
        self.assertEqual(tools.RUNNING, {})
        self.assertIsNotNone(process.returncode)
        for _ in range(50):
            if not processes.running(grandchild):
                break
            time.sleep(0.05)
        self.assertFalse(processes.running(grandchild), "the tool's own child is ended with it")

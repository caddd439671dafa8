"""The testbed that every test and CI step runs in: what a check there can
and cannot reach, and what is left of it when it ends."""

import importlib.util
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import suite

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testbed.py")
BINFMT = "/proc/sys/fs/binfmt_misc"


def in_testbed(script, *options, user=None):
    """SCRIPT (sh) in a testbed; its exit code and what it printed."""
    command = [sys.executable, LAUNCHER, "--name", "probe"] + list(options) + ["--", "sh", "-c", script]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def launcher_module():
    """The launcher, as a module, for what it tells of the machine."""
    found = importlib.util.spec_from_file_location("testbed", LAUNCHER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Testbed(unittest.TestCase):
    def setUp(self):
        # In the folder the test runs in, which is writable where the test
        # runs (its build tree): the testbed under test must make it
        # read-only all the same, but for the tree it is given.
        self.scratch = tempfile.mkdtemp(prefix="testbed-test.", dir=os.getcwd())
        self.tree = os.path.join(self.scratch, "tree")
        os.mkdir(self.tree)
        os.chmod(self.scratch, 0o755)
        os.chmod(self.tree, 0o777)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_the_check_exit_code_is_the_verdict(self):
        for script, code in (("exit 0", 0), ("exit 3", 3), ("exit 77", 77), ("kill -TERM $$", 128 + 15)):
            with self.subTest(script=script):
                self.assertEqual(in_testbed(script)[0], code)

    def test_a_process_left_running_is_named_ended_and_fails_a_passing_check(self):
        for code, wanted in ((0, 1), (77, 1), (4, 4)):
            with self.subTest(code=code):
                status, _, said = in_testbed("setsid sleep 31.5 </dev/null >/dev/null 2>&1 & exit %d" % code)
                self.assertEqual(status, wanted)
                self.assertIn("left processes running", said)
                self.assertIn("sleep 31.5", said)
                self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 31.5"], capture_output=True).returncode, 1,
                                 "the process outlived its testbed")

    def test_an_agent_left_running_is_named(self):
        suite.needs("gpg", "gpgconf")
        status, _, said = in_testbed("gpg --list-keys >/dev/null 2>&1; gpgconf --launch gpg-agent")
        self.assertEqual(status, 1, said)
        self.assertIn("gpg-agent", said)

    def test_the_machine_is_read_only_but_for_the_tree(self):
        script = ("for path in /etc/vorlix-probe /usr/vorlix-probe /root/vorlix-probe /run/vorlix-probe "
                  "/var/lib/vorlix-probe; do touch $path 2>/dev/null && echo wrote $path; done; "
                  "touch %s/beside 2>/dev/null; "
                  "touch %s/in-tree /tmp/own /var/tmp/own /dev/shm/own $HOME/own && echo wrote own"
                  % (self.scratch, self.tree))
        status, said, errors = in_testbed(script, "--tree", self.tree)
        self.assertEqual((status, said, errors), (0, "wrote own\n", ""))
        self.assertTrue(os.path.exists(os.path.join(self.tree, "in-tree")))
        # Beside the tree, a write fails (or, where the folder is in this
        # test's own /tmp, lands in the testbed's own): it never gets here.
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "beside")))
        for path in ("/etc/vorlix-probe", "/root/vorlix-probe", "/run/vorlix-probe"):
            self.assertFalse(os.path.exists(path))

    @unittest.skipUnless(os.getuid() == 0, "an ordinary user can set no host name, in a testbed or not")
    def test_the_host_name_is_the_testbeds_own(self):
        hostname = socket.gethostname()
        status, said, errors = in_testbed("hostname vorlix-testbed-probe && hostname")
        self.assertEqual((status, said), (0, "vorlix-testbed-probe\n"), errors)
        self.assertEqual(socket.gethostname(), hostname)

    def test_a_write_outside_names_its_path(self):
        status, _, said = in_testbed("echo x >/etc/vorlix-probe")
        self.assertNotEqual(status, 0)
        self.assertIn("/etc/vorlix-probe", said)
        self.assertIn("Read-only file system", said)

    def test_its_own_folders_start_empty_and_go_with_it(self):
        marker = "vorlix-testbed-probe-%d" % os.getpid()
        if os.environ.get("VORLIX_TESTBED"):
            # This test's own folders, in its testbed: the testbed under test
            # must not show them.
            for folder in ("/tmp", "/var/tmp", "/dev/shm", "/run/user"):
                with open(os.path.join(folder, "outer-" + marker), "w"):
                    pass
        script = ('for folder in /tmp /var/tmp /dev/shm /run/user "$HOME" "$GNUPGHOME" "$XDG_RUNTIME_DIR"; do '
                  'ls -A "$folder" | grep -v "^home$\\|^run$\\|^.gnupg$" | sed "s|^|$folder: |"; done; '
                  'echo "$TMPDIR $HOME $GNUPGHOME $XDG_RUNTIME_DIR"; touch /tmp/%s /var/tmp/%s') % (marker, marker)
        for path in ("/tmp/" + marker, "/var/tmp/" + marker):
            self.assertFalse(os.path.exists(path))
        status, said, _ = in_testbed(script)
        self.assertEqual((status, said), (0, "/tmp /tmp/home /tmp/home/.gnupg /tmp/run\n"))
        self.assertFalse(os.path.exists("/tmp/" + marker) or os.path.exists("/var/tmp/" + marker))

    def test_a_check_that_deletes_dev_null_deletes_its_own(self):
        status, said, _ = in_testbed("umount -l /dev/null 2>/dev/null; rm -f /dev/null; "
                                     "test -e /dev/null || echo gone")
        if os.getuid() == 0:
            self.assertEqual(said, "gone\n")
        self.assertEqual(status, 0)
        mode = os.stat("/dev/null")
        self.assertTrue(stat.S_ISCHR(mode.st_mode))
        self.assertEqual((os.major(mode.st_rdev), os.minor(mode.st_rdev)), (1, 3))
        # ... and the next check has its /dev/null.
        self.assertEqual(in_testbed("echo x >/dev/null && echo ok")[1], "ok\n")

    def test_a_machine_place_a_check_declares_is_its_own(self):
        status, said, _ = in_testbed("touch /run/systemd/vorlix-probe/x /var/lib/vorlix-probe/y && ls -A /var/lib | "
                                     "grep -c .", "--own", "/run/systemd/vorlix-probe", "--own",
                                     "/var/lib/vorlix-probe")
        self.assertEqual(status, 0)
        self.assertGreater(int(said), 1, "the machine's /var/lib is still seen beside the place")
        self.assertFalse(os.path.exists("/var/lib/vorlix-probe"))

    def test_scratch_folders_on_disk_are_its_own_and_go_with_it(self):
        base = os.path.join(self.scratch, "testbeds")
        status, said, _ = in_testbed('touch /tmp/mine /var/tmp/mine && ls -A %s | wc -l && df --output=fstype /tmp '
                                     '| tail -n 1' % base, "--tree", self.scratch, "--scratch", base)
        self.assertEqual(status, 0)
        # Other testbeds' scratch folders are out of its sight, and its own
        # is gone when it ends.
        self.assertEqual(said.split()[0], "0")
        self.assertNotEqual(said.split()[1], "tmpfs")
        self.assertEqual(os.listdir(base), [])

    def test_a_scratch_folder_of_any_depth_and_mode_goes_with_it(self):
        base = os.path.join(self.scratch, "testbeds")
        os.makedirs(base)
        os.chmod(base, 0o1777)
        deep = ("cd /tmp && i=0 && while [ $i -lt 1500 ]; do mkdir d && cd d || exit 1; i=$((i + 1)); done; "
                "mkdir /tmp/locked && chmod 0 /tmp/locked")
        status, _, said = in_testbed(deep, "--scratch", base)
        self.assertEqual(status, 0, said)
        self.assertEqual(os.listdir(base), [])

    def test_what_the_tree_holds_is_read_only_and_stays_in_place(self):
        # The held folder is a place of its own: it cannot be moved either,
        # nor a link put where it was.
        code = os.path.join(self.tree, "code")
        os.mkdir(code)
        status, said, errors = in_testbed(
            "cd %s; { echo x >code/new; } 2>&1; mv code elsewhere 2>&1 || echo kept; touch beside && echo wrote"
            % self.tree, "--tree", self.tree, "--hold", code, "--hold", os.path.join(self.tree, "missing"))
        self.assertEqual(status, 0, errors)
        self.assertIn("code/new: Read-only file system", said)
        self.assertIn("kept", said)
        self.assertTrue(said.endswith("wrote\n"), said)
        self.assertEqual(os.listdir(code), [])

    def test_it_reaches_nothing_of_its_caller_but_its_streams(self):
        # A folder open outside, and a signal to its process group.
        outside = os.open(self.scratch, os.O_RDONLY)
        try:
            done = subprocess.run([sys.executable, LAUNCHER, "--", "sh", "-c",
                                   "ls /proc/self/fd | tr '\\n' ' '; trap '' USR1; kill -s USR1 0; echo sent"],
                                  pass_fds=(outside,), capture_output=True, text=True, timeout=60,
                                  start_new_session=True)
        finally:
            os.close(outside)
        self.assertEqual((done.returncode, done.stdout.split()), (0, ["0", "1", "2", "3", "sent"]))

    def test_testbeds_made_at_once_each_pass_alone(self):
        # What one testbed does while it is made and ended (its look at the
        # binfmt table among it) is no verdict on another's.
        launchers = [subprocess.Popen([sys.executable, LAUNCHER, "--", "true"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                     for _ in range(24)]
        said = [(launcher.wait(timeout=60), launcher.stdout.read()) for launcher in launchers]
        for launcher in launchers:
            launcher.stdout.close()
        self.assertEqual([entry for entry in said if entry != (0, "")], [])

    def test_a_check_stopped_from_outside_ends_with_all_it_started(self):
        launcher = subprocess.Popen([sys.executable, LAUNCHER, "--", "sh", "-c",
                                     "setsid sleep 31.7 </dev/null >/dev/null 2>&1 & sleep 30"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        launcher.terminate()
        self.assertEqual(launcher.wait(timeout=30), 128 + 15)
        time.sleep(0.5)
        self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 31.7"], capture_output=True).returncode, 1)

    @unittest.skipUnless(os.getuid() == 0, "an ordinary user is the testbed's own case")
    def test_an_ordinary_user_gets_the_same_testbed(self):
        status, said, errors = in_testbed("id -u; touch /etc/vorlix-probe 2>/dev/null || echo refused; "
                                          "touch %s/mine && setsid sleep 31.5 </dev/null >/dev/null 2>&1 &"
                                          % self.tree, "--tree", self.tree, user=65534)
        self.assertEqual((status, said), (1, "65534\nrefused\n"))
        self.assertIn("sleep 31.5", errors)
        self.assertTrue(os.path.exists(os.path.join(self.tree, "mine")))


class BinfmtHandlers(unittest.TestCase):
    """The binfmt handlers that checks register, which only root can."""

    def test_a_binfmt_handler_is_declared_and_taken_away(self):
        if os.getuid() != 0 or not os.path.exists(BINFMT + "/register"):
            suite.lacks("root and binfmt_misc, to register a handler")
        handler = "vorlix-testbed-probe-%s" % os.urandom(4).hex()
        register = "echo ':%s:M::VORLIXPROBE::/bin/true:' >%s/register" % (handler, BINFMT)
        # Undeclared, the table is read-only: the write fails and names it.
        status, said, errors = in_testbed("{ %s; } 2>&1 || echo refused" % register)
        self.assertEqual(status, 0, errors)
        self.assertIn("Read-only file system", said)
        self.assertFalse(os.path.exists(os.path.join(BINFMT, handler)), "an undeclared check registered a handler")
        # Declared, the check registers it and the launcher takes it away.
        status, _, said = in_testbed(register, "--binfmt", handler)
        self.assertEqual(status, 0, said)
        self.assertFalse(os.path.exists(os.path.join(BINFMT, handler)), "the handler was left")
        # Declared, a handler of another name that it registers fails it, named.
        other = handler + "-other"
        status, _, said = in_testbed(register.replace(handler, other), "--binfmt", handler)
        self.assertEqual(status, 1, said)
        self.assertIn("registered the binfmt handler %s, which it does not declare" % other, said)
        self.assertFalse(os.path.exists(os.path.join(BINFMT, other)), "the undeclared handler was left")

    def test_a_declaration_answers_every_probe_and_only_roots_count(self):
        if os.getuid() != 0 or not os.path.exists(BINFMT + "/register"):
            suite.lacks("root and binfmt_misc, to register a handler")
        handler = "vorlix-testbed-held-%s" % os.urandom(4).hex()
        holder = subprocess.Popen([sys.executable, LAUNCHER, "--binfmt", handler, "--", "sh", "-c",
                                   "echo ':%s:M::VORLIXHELD::/bin/true:' >%s/register && sleep 4" % (handler, BINFMT)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1)
            # More probes than the queue of a socket holds: each is
            # answered, and each finds the declaration.
            launcher = launcher_module()
            self.assertEqual([launcher.declared_elsewhere(handler) for _ in range(5000)], [True] * 5000)
            status, _, said = in_testbed("true")
            self.assertEqual(status, 0, said)
        finally:
            holder.communicate(timeout=60)
        self.assertEqual(holder.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(BINFMT, handler)), "the handler was left")
        # A name that a user without root takes declares nothing: the
        # handler that a root check registers under it fails that check.
        squatter = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                     "-c", "import socket, sys, time\ns = socket.socket(socket.AF_UNIX)\n"
                                     "s.bind('\\0vorlix-testbed-binfmt-' + sys.argv[1])\ns.listen(1)\n"
                                     "print(flush=True)\ntime.sleep(20)", handler + "-other"],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            squatter.stdout.readline()
            other = handler + "-other"
            status, _, said = in_testbed("echo ':%s:M::VORLIXOTHER::/bin/true:' >%s/register" % (other, BINFMT),
                                         "--binfmt", handler)
            self.assertEqual(status, 1, said)
            self.assertIn("registered the binfmt handler %s, which it does not declare" % other, said)
            self.assertFalse(os.path.exists(os.path.join(BINFMT, other)), "the undeclared handler was left")
        finally:
            squatter.kill()
            squatter.wait()

    def test_a_change_of_the_table_beside_a_check_is_no_verdict_on_it(self):
        if os.getuid() != 0 or not os.path.exists(BINFMT + "/register"):
            suite.lacks("root and binfmt_misc, to register a handler")
        handler = "vorlix-testbed-beside-%s" % os.urandom(4).hex()
        check = subprocess.Popen([sys.executable, LAUNCHER, "--name", "quiet", "--", "sleep", "2"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        # Another check registers a handler and holds it past the first's end.
        status, _, said = in_testbed("echo ':%s:M::VORLIXBESIDE::/bin/true:' >%s/register && sleep 4"
                                     % (handler, BINFMT), "--binfmt", handler)
        out, errors = check.communicate(timeout=60)
        self.assertEqual(status, 0, said)
        self.assertEqual(check.returncode, 0, errors)
        self.assertIn("quiet: the binfmt handler %s changed beside the check" % handler, errors)
        self.assertFalse(os.path.exists(os.path.join(BINFMT, handler)), "the handler was left")

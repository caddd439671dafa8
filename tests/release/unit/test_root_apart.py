"""The build side against what a hostile build step can do, as root
releases with a build user that exists only in this case's own copies of
/etc/passwd and /etc/group (a mount namespace of the case's own, so the
machine never changes), and as a user without root with subordinate ids in
copies of /etc/subuid and /etc/subgid. A step runs as another user, with no
group and no capability of the releaser's, sees none of the releaser's
processes, cannot read its files or write anything but its own folders,
which come back to the releaser; nothing it started outlives it, not even
a process whose main thread has ended while another runs; a folder on the
way that others cannot enter is passable in the step's own sight only; and
the release reads what a step made without following a link it made."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
from vorlix_release import apart  # noqa: E402

ROOT = os.getuid() == 0
HAS_TOOLS = all(os.access(path, os.X_OK) for path in ("/usr/bin/bwrap", "/usr/bin/newuidmap", "/usr/bin/newgidmap"))
RELEASER, BUILDER, RELEASER_GROUP = 61234, 61235, 61236

# A releaser's side of a case: runs one step, with what the case gives, and
# prints what came of it as JSON.
STEP = textwrap.dedent("""\
    import ctypes, json, os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    from vorlix_release import apart
    case = json.loads(sys.argv[2])
    # A key in the releaser's session keyring, which no step may read.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.syscall(248, b"user", b"vorlix-apart-test", b"the-key", 7, -3) >= 0  # add_key(2)
    try:
        user = apart.find_build_user()
    except apart.Refusal as refusal:
        print(json.dumps({"refused": str(refusal)}))
        sys.exit(0)
    done = subprocess.run(user.command(["sh", "-c", case["script"]], case["cwd"], fresh=case["fresh"],
                                       readable=case["readable"], writable=case["writable"]), cwd=case["cwd"],
                          capture_output=True, text=True)
    print(json.dumps({"code": done.returncode, "out": done.stdout, "errors": done.stderr,
                      "releaser": os.getuid(), "build_user": user.uid}))
    """)

# Left running by a step: a process whose main thread ends while another
# thread goes on, writing its pid and then a mark every 50 ms.
ZOMBIE_LEADER = textwrap.dedent("""\
    import ctypes, os, sys, threading, time
    marks = open(sys.argv[1], "a", buffering=1)
    def go():
        while True:
            marks.write("%d\\n" % os.getpid())
            time.sleep(0.05)
    threading.Thread(target=go, daemon=False).start()
    time.sleep(0.2)
    ctypes.CDLL(None).syscall(60, 0)
    """)


# Run in a step: looks for the releaser's key in the session keyring.
SEARCH_KEY = ("import ctypes; libc = ctypes.CDLL(None, use_errno=True); "
              "found = libc.syscall(250, 10, -3, b'user', b'vorlix-apart-test', 0); "
              "print('found the key' if found >= 0 else 'no key found')")


@unittest.skipUnless(ROOT and HAS_TOOLS, "missing tool: root, bubblewrap and uidmap, to make users in a namespace")
class BuildSide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="apart-test.")
        os.chmod(cls.folder, 0o755)
        copies = os.path.join(cls.folder, "etc")
        os.mkdir(copies)
        for name in ("passwd", "group"):
            with open("/etc/" + name) as file:
                text = file.read()
            with open(os.path.join(copies, name), "w") as file:
                file.write(text)
        with open(os.path.join(copies, "passwd"), "a") as file:
            file.write("vorlix-build:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (BUILDER, BUILDER))
            file.write("apart-releaser:x:%d:%d::%s/home:/bin/sh\n" % (RELEASER, RELEASER, cls.folder))
        with open(os.path.join(copies, "group"), "a") as file:
            file.write("vorlix-build:x:%d:\napart-releaser:x:%d:\n" % (BUILDER, RELEASER))
        for name in ("subuid", "subgid"):
            with open(os.path.join(copies, name), "w") as file:
                file.write("apart-releaser:300000:65536\n")
        cls.copies = copies
        # The releaser's home, which no one else may enter, holds a secret
        # and the tree.
        cls.home = os.path.join(cls.folder, "home")
        cls.tree = os.path.join(cls.home, "tree")
        os.makedirs(os.path.join(cls.tree, "build"))
        with open(os.path.join(cls.home, "secret"), "w") as file:
            file.write("the secret\n")
        os.chmod(os.path.join(cls.home, "secret"), 0o600)
        with open(os.path.join(cls.tree, "source"), "w") as file:
            file.write("the source\n")
        with open(os.path.join(cls.folder, "zombie-leader.py"), "w") as file:
            file.write(ZOMBIE_LEADER)
        for where, folders, names in os.walk(cls.home):
            for name in [where] + [os.path.join(where, entry) for entry in folders + names]:
                os.lchown(name, RELEASER, RELEASER)
        os.chmod(cls.home, 0o700)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder])

    def step(self, script, as_root, fresh=(), readable=(), without=(), writable=()):
        """SCRIPT as a step of the build side, for root or the releaser
        without root; WITHOUT: copies left out (no build user then)."""
        case = json.dumps({"script": script, "cwd": self.tree, "fresh": list(fresh), "readable": list(readable),
                           "writable": list(writable)})
        binds = " ".join('mount --bind "%s/%s" /etc/%s;' % (self.copies, name, name)
                         for name in ("passwd", "group", "subuid", "subgid") if name not in without
                         and (name in ("passwd", "group") or os.path.exists("/etc/" + name)))
        missing = " ".join("mount --bind /dev/null /etc/%s;" % name for name in without
                           if os.path.exists("/etc/" + name))
        if as_root:
            releaser = []
        else:
            # ... with a group beside its own, which the build must not keep.
            releaser = ["setpriv", "--reuid=%d" % RELEASER, "--regid=%d" % RELEASER, "--groups=%d" % RELEASER_GROUP]
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   binds + missing + ' exec "$@"', "-"] + releaser + \
                  ["env", "-i", "PATH=/usr/bin:/bin", "HOME=" + self.home, "RELEASERS_TOKEN=the-token",
                   "/usr/bin/python3", "-I", "-c", STEP, SCRIPTS, case]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_a_step_runs_as_another_user_with_nothing_of_the_releasers(self):
        script = ('id -u; id -G; grep -E "^Cap(Eff|Prm|Bnd):" /proc/self/status; '
                  'ls /proc | grep -c "^[0-9]"; cat "%s/secret" 2>&1; cat source; '
                  'touch "%s/new" 2>&1; touch /etc/new 2>&1; env; python3 -c "%s"; true'
                  % (self.home, self.tree, SEARCH_KEY))
        # The releaser without root first: what root hands back is root's.
        for as_root in (False, True):
            with self.subTest(as_root=as_root):
                seen = self.step(script, as_root, readable=[self.tree])
                self.assertEqual(seen["code"], 0, seen)
                lines = seen["out"].splitlines()
                self.assertNotEqual(seen["build_user"], seen["releaser"])
                self.assertEqual(lines[0], str(seen["build_user"]))
                groups = lines[1].split()
                self.assertEqual(len(groups), 1, groups)
                self.assertNotIn(groups[0], ("0", str(RELEASER)))
                for capability in lines[2:4]:
                    self.assertTrue(capability.endswith("0000000000000000"), capability)
                # Its own namespace's processes alone: the shell, grep, ls.
                self.assertLessEqual(int(lines[5]), 5, lines)
                self.assertNotIn("the secret", seen["out"])
                self.assertIn("the source", seen["out"])
                self.assertIn("Read-only file system", seen["out"])
                self.assertFalse(os.path.exists(os.path.join(self.tree, "new")))
                # Nothing of the releaser's environment but what a build reads,
                # and no key of its session keyring.
                self.assertNotIn("RELEASERS_TOKEN", seen["out"])
                self.assertIn("no key found", seen["out"])

    def test_a_steps_folders_are_made_anew_for_it_and_come_back_to_the_releaser(self):
        out = os.path.join(self.tree, "build", "out")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "old"), "w") as file:
            file.write("left by a run before\n")
        for path in (out, os.path.join(out, "old")):
            os.chown(path, RELEASER, RELEASER)
        # The releaser without root first: what root hands back is root's.
        for as_root in (False, True):
            with self.subTest(as_root=as_root):
                seen = self.step('ls build/out; mkdir -p build/out/a && echo made >build/out/a/file && '
                                 'chmod 6755 build/out/a/file && ln -s "%s/secret" build/out/link && '
                                 'mkdir build/out/open && chmod 2777 build/out/open && echo x >build/out/open/file && '
                                 'chmod 0666 build/out/open/file' % self.home,
                                 as_root, fresh=[out], readable=[self.tree])
                self.assertEqual(seen["code"], 0, seen)
                self.assertEqual(seen["out"], "", "the folder was not made anew")
                owner = 0 if as_root else RELEASER
                for path in ("", "a", "a/file", "link"):
                    status = os.lstat(os.path.join(out, path))
                    self.assertEqual((status.st_uid, status.st_gid), (owner, owner), path)
                # Set-id bits, and modes that let others write, do not come back.
                self.assertEqual(os.stat(os.path.join(out, "a", "file")).st_mode & 0o7777, 0o755)
                self.assertEqual(os.stat(os.path.join(out, "open")).st_mode & 0o7777, 0o755)
                self.assertEqual(os.stat(os.path.join(out, "open", "file")).st_mode & 0o7777, 0o644)
                # ... and what the release takes, it takes as the step's own file.
                self.assertEqual(apart.read_output(out, "a/file"), b"made\n")
                with self.assertRaises(OSError):
                    apart.read_output(out, "link")

    def test_a_file_linked_from_outside_its_folder_is_not_the_steps_to_write(self):
        out = os.path.join(self.tree, "build", "linked")
        outside = os.path.join(self.home, "outside")
        os.makedirs(out, exist_ok=True)
        with open(outside, "w") as file:
            file.write("the releaser's\n")
        for as_root in (False, True):
            with self.subTest(as_root=as_root):
                if os.path.lexists(os.path.join(out, "linked")):
                    os.remove(os.path.join(out, "linked"))
                os.link(outside, os.path.join(out, "linked"))
                for path in (out, outside):
                    os.chown(path, RELEASER, RELEASER)
                seen = self.step('echo "the build\'s" >>build/linked/linked 2>&1; true', as_root, writable=[out],
                                 readable=[self.tree])
                self.assertEqual(seen["code"], 0, seen)
                with open(outside) as file:
                    self.assertEqual(file.read(), "the releaser's\n")

    def test_nothing_a_step_started_outlives_it(self):
        out = os.path.join(self.tree, "build", "left")
        marks = os.path.join(out, "marks")
        # The releaser without root first: what root hands back is root's.
        for as_root in (False, True):
            with self.subTest(as_root=as_root):
                # The marks file stays open in the process it starts: were it
                # still running, its marks would go on once the folder is the
                # releaser's again.
                seen = self.step('cp "%s/zombie-leader.py" /tmp/z.py; (setsid python3 /tmp/z.py "%s" &); '
                                 '(sleep 1000 &); sleep 0.5; grep -c "" "%s"'
                                 % (self.folder, marks, marks), as_root, fresh=[out], readable=[self.folder])
                self.assertEqual(seen["code"], 0, seen)
                self.assertGreater(int(seen["out"].split()[-1]), 0, "the left process never ran")
                with open(marks) as file:
                    before = file.read()
                # Whatever ran is gone once the step returned: no new mark.
                subprocess.run(["sleep", "0.3"])
                with open(marks) as file:
                    self.assertEqual(file.read(), before)

    def test_without_a_build_user_the_release_is_told_why(self):
        for as_root, without, said in ((True, ("passwd",), "vorlix-build"),
                                       (False, ("subuid", "subgid"), "subordinate")):
            with self.subTest(as_root=as_root):
                if as_root:
                    case = self.step_without_user()
                else:
                    case = self.step("true", as_root, without=without)
                self.assertIn(said, case["refused"])

    def step_without_user(self):
        """A root release on a machine without vorlix-build."""
        case = json.dumps({"script": "true", "cwd": self.tree, "fresh": [], "readable": [], "writable": []})
        done = subprocess.run(["/usr/bin/python3", "-I", "-c", STEP, SCRIPTS, case], capture_output=True, text=True,
                              timeout=60)
        return json.loads(done.stdout)


class Outputs(unittest.TestCase):
    """What the release takes of a step's folder: a regular file below it,
    never through a link, never a FIFO."""

    def test_links_fifos_and_ways_out_are_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            os.makedirs(os.path.join(out, "below"))
            with open(os.path.join(folder, "outside"), "w") as file:
                file.write("outside\n")
            with open(os.path.join(out, "below", "file"), "w") as file:
                file.write("inside\n")
            os.symlink(os.path.join(folder, "outside"), os.path.join(out, "link"))
            os.symlink(folder, os.path.join(out, "folder-link"))
            os.mkfifo(os.path.join(out, "fifo"))
            self.assertEqual(apart.read_output(out, "below/file"), b"inside\n")
            for relative in ("link", "folder-link/outside", "fifo", "../outside", "below"):
                with self.subTest(relative=relative), self.assertRaises(OSError):
                    apart.read_output(out, relative)


if __name__ == "__main__":
    unittest.main()

"""The release's apt for glibc's source reads none of the machine's apt
configuration, settings and hooks included; the key of the test's archives
leaves no agent when root's runtime folder appears while it signs. Each is
shown in a mount namespace of the test's own, which only root can make."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from vorlix_release import glibc_source

SOURCES = """\
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""


class MachineConfiguration(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def test_the_machines_apt_configuration_and_hooks_are_not_read(self):
        etc = os.path.join(self.scratch.name, "etc-apt")
        os.makedirs(os.path.join(etc, "sources.list.d"))
        with open(os.path.join(etc, "sources.list.d", "debian.sources"), "w") as file:
            file.write(SOURCES)
        configuration = glibc_source.prepare(os.path.join(self.scratch.name, "apt"), etc)
        # A copy of the machine's /etc/apt, with a hook and a setting added,
        # takes its place in a mount namespace of the test's own.
        machine = os.path.join(self.scratch.name, "machine")
        shutil.copytree("/etc/apt", machine, symlinks=True)
        os.makedirs(os.path.join(machine, "apt.conf.d"), exist_ok=True)
        with open(os.path.join(machine, "apt.conf.d", "99hook"), "w") as file:
            file.write('DPkg::Post-Invoke { "touch %s/hook-ran"; };\nAPT::Update::Post-Invoke { "true"; };\n'
                       % self.scratch.name)
        with open(os.path.join(machine, "apt.conf"), "a") as file:
            file.write('Acquire::http::Proxy "http://127.0.0.1:9/";\n')
        script = ('mount --bind "$1" /etc/apt && apt-config dump | grep -c Post-Invoke; '
                  'APT_CONFIG="$2" apt-config dump')
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "-", machine,
                                 configuration], capture_output=True, text=True)
        lines = result.stdout.splitlines()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(lines[0], "0", "the machine's hook is not seen without the release's configuration")
        dump = "\n".join(lines[1:])
        self.assertFalse("Post-Invoke" in dump, "the machine's hooks reach the release's apt")
        self.assertFalse("127.0.0.1:9" in dump, "the machine's apt.conf reaches the release's apt")
        self.assertIn('Dir::State "%s/apt/state"' % self.scratch.name, dump)


# Run in a /run/user of its own: the key is made while root has no runtime
# folder there, so that its agent's socket is in its home; then the folder
# appears, and the signature after it starts a second agent there, which
# the first one's socket does not reach. Prints the agents of the home
# before and after the key is closed.
TWO_AGENTS = """
import os, sys
sys.path.insert(0, sys.argv[2])
import local_archive
key = local_archive.ThrowawayKey(sys.argv[1])
os.mkdir("/run/user/%d" % os.getuid(), 0o700)
document = os.path.join(sys.argv[1], "document")
with open(document, "w") as file:
    file.write("document\\n")
key.clearsign(document, document + ".asc")
running = key.agents()
key.close()
print(len(running), len(key.agents()))
"""


class ArchiveKey(unittest.TestCase):
    def test_no_agent_is_left_when_roots_runtime_folder_appears_while_it_signs(self):
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 # A machine without /run/user gets a /run of the test's own.
                 'hidden=/run/user; [ -d "$hidden" ] || hidden=/run; '
                 'mount -n -t tmpfs tmpfs "$hidden" && mkdir -p /run/user && exec "$@"',
                 "-", sys.executable, "-c", TWO_AGENTS, folder,
                 os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["2", "0"])


if __name__ == "__main__":
    # Run on its own, it is skipped (77) where it cannot run at all.
    if os.getuid() != 0 or not (shutil.which("unshare") and shutil.which("apt-config")):
        print("missing tool: root, unshare and apt-config, for a mount namespace")
        sys.exit(77)
    unittest.main()

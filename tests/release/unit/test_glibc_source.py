"""glibc's source is fetched through an apt of the release's own, which
reads none of the machine's apt configuration."""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from debian import deb822

from vorlix_release import glibc_source
from vorlix_release.errors import ReleaseError

SOURCES = textwrap.dedent("""\
    Types: deb
    URIs: http://deb.debian.org/debian
    Suites: bookworm bookworm-updates
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

    Types: deb
    URIs: http://example.org/other
    Suites: stable
    Components: main
    Signed-By: /etc/apt/keyrings/other.gpg
    """)


class Sources(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.etc = os.path.join(self.scratch.name, "etc-apt")
        os.makedirs(os.path.join(self.etc, "sources.list.d"))

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.etc, name), "w") as file:
            file.write(text)

    def test_debians_stanzas_and_lines_become_source_stanzas(self):
        self.write("sources.list.d/debian.sources", SOURCES)
        self.write("sources.list", "deb http://deb.debian.org/debian bookworm main\n"
                                   "deb [arch=amd64,arm64] http://security.debian.org/debian-security bookworm-security main\n"
                                   "deb http://example.org/other stable main\n# deb http://deb.debian.org/debian sid main\n")
        root = os.path.join(self.scratch.name, "apt")
        glibc_source.prepare(root, self.etc)
        with open(os.path.join(root, "sources", "debian.sources")) as file:
            stanzas = [dict(stanza) for stanza in deb822.Deb822.iter_paragraphs(file)]
        keyring = glibc_source.KEYRING
        self.assertEqual(stanzas, [
            {"Types": "deb-src", "URIs": "http://deb.debian.org/debian", "Suites": "bookworm bookworm-updates",
             "Components": "main", "Signed-By": keyring},
            {"Types": "deb-src", "URIs": "http://deb.debian.org/debian", "Suites": "bookworm", "Components": "main",
             "Signed-By": keyring},
            {"Types": "deb-src", "URIs": "http://security.debian.org/debian-security", "Suites": "bookworm-security",
             "Components": "main", "Architectures": "amd64 arm64", "Signed-By": keyring}])

    def test_a_machine_without_debians_sources(self):
        self.write("sources.list", "deb http://example.org/other stable main\n")
        with self.assertRaisesRegex(ReleaseError, "no Debian source list"):
            glibc_source.prepare(os.path.join(self.scratch.name, "apt"), self.etc)

    @unittest.skipUnless(shutil.which("apt-config") and shutil.which("unshare") and os.getuid() == 0,
                         "missing tool: apt-config, or root for a mount namespace")
    def test_the_machines_apt_configuration_and_hooks_are_not_read(self):
        self.write("sources.list.d/debian.sources", SOURCES)
        configuration = glibc_source.prepare(os.path.join(self.scratch.name, "apt"), self.etc)
        # A copy of the machine's /etc/apt, with a hook and a setting added,
        # takes its place in a mount namespace of the test's own.
        machine = os.path.join(self.scratch.name, "machine")
        shutil.copytree("/etc/apt", machine, symlinks=True)
        os.makedirs(os.path.join(machine, "apt.conf.d"), exist_ok=True)
        with open(os.path.join(machine, "apt.conf.d", "99hook"), "w") as file:
            file.write('DPkg::Post-Invoke { "touch /tmp/vorlix-hook"; };\nAPT::Update::Post-Invoke { "true"; };\n')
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


if __name__ == "__main__":
    unittest.main()

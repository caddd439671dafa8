"""glibc's source is fetched through an apt of the release's own, which
reads none of the machine's apt configuration, from sources that a caller
may give; what it fetches matches its .dsc."""

import os
import tempfile
import textwrap
import unittest

from debian import deb822

import local_archive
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

    def test_given_sources_take_the_place_of_the_machines(self):
        # The machine's folder names no Debian source: it is not read.
        given = {"Types": "deb-src", "URIs": "http://127.0.0.1:9/archive", "Suites": "bookworm",
                 "Components": "main", "Signed-By": "/somewhere/archive-keyring.gpg"}
        root = os.path.join(self.scratch.name, "apt")
        glibc_source.prepare(root, self.etc, sources=[given])
        with open(os.path.join(root, "sources", "debian.sources")) as file:
            self.assertEqual([dict(stanza) for stanza in deb822.Deb822.iter_paragraphs(file)], [given])


VERSION = "2.36-9+deb12u15"
DSC = "glibc_%s.dsc" % VERSION
ORIG = "glibc_2.36.orig.tar.xz"


def other_orig(pool):
    """Another upstream tarball in the place of POOL's, of the same size."""
    local_archive.tar_xz(os.path.join(pool, ORIG), "glibc-2.36/README", "glibc 2.99\n")


class FetchFromALocalArchive(unittest.TestCase):
    """The release's fetch, pointed at archives of the test's own on
    127.0.0.1 and at their keyring: the one that serves glibc=VERSION gives
    its files, every other is refused."""

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(scratch.cleanup)
        cls.scratch = scratch.name
        cls.archives = local_archive.Archives(cls.scratch)
        cls.addClassCleanup(cls.archives.close)
        archives = cls.archives
        # As Debian's archive has it: the version before beside the one asked for.
        for version in ("2.36-9+deb12u14", VERSION):
            local_archive.source_package(archives.pool("matching"), "glibc", version)
        archives.index("matching")
        local_archive.source_package(archives.pool("another-version"), "glibc", "2.36-9+deb12u14")
        archives.index("another-version")
        # Its index names the version, and the pool has lost its .dsc and its
        # Debian part.
        made = local_archive.source_package(archives.pool("files-gone"), "glibc", VERSION)
        archives.index("files-gone")
        for name in (made[0], made[2]):
            os.remove(os.path.join(archives.pool("files-gone"), name))
        local_archive.source_package(archives.pool("unsigned"), "glibc", VERSION)
        archives.index("unsigned")
        os.remove(os.path.join(archives.served, "unsigned", "dists", local_archive.SUITE, "InRelease"))
        # A signed index that lists the files as they are, one unlike what
        # the .dsc says of it.
        local_archive.source_package(archives.pool("unlike-dsc"), "glibc", VERSION)
        other_orig(archives.pool("unlike-dsc"))
        archives.index("unlike-dsc", files_as_they_are=True)
        local_archive.source_package(archives.pool("changed-after-index"), "glibc", VERSION)
        archives.index("changed-after-index")
        other_orig(archives.pool("changed-after-index"))

    def fetch(self, sources):
        work = tempfile.mkdtemp(dir=self.scratch)
        into = os.path.join(work, "source")
        return into, glibc_source.fetch(VERSION, into, work, sources=sources)

    def test_a_matching_dsc_gives_its_files_each_as_served(self):
        into, names = self.fetch(self.archives.sources("matching"))
        self.assertEqual(names, [DSC, ORIG, "glibc_%s.debian.tar.xz" % VERSION])
        self.assertEqual(sorted(os.listdir(into)), sorted(names))
        for name in names:
            with open(os.path.join(into, name), "rb") as fetched, \
                    open(os.path.join(self.archives.pool("matching"), name), "rb") as served:
                self.assertEqual(fetched.read(), served.read(), name)

    def test_an_archive_without_a_matching_source_is_refused_naming_why(self):
        pattern = r"^cannot fetch the source of glibc 2\.36-9\+deb12u15 from Debian's archive .*"
        archives = self.archives
        other_key = local_archive.ThrowawayKey(tempfile.mkdtemp(dir=self.scratch))
        other_key.close()
        signed_by_another = [dict(archives.sources("matching")[0], **{"Signed-By": other_key.keyring})]
        for name, sources, says in [
                ("another-version", archives.sources("another-version"),
                 pattern + r"E: Can not find version '2\.36-9\+deb12u15' of package 'glibc'"),
                ("files-gone", archives.sources("files-gone"),
                 pattern + r"E: Failed to fetch \S*/files-gone/pool/main/g/glibc/glibc_2\.36-9%2bdeb12u15\.dsc +404 "),
                ("unsigned", archives.sources("unsigned"),
                 pattern + r"E: The repository '\S*/unsigned bookworm Release' is not signed\."),
                ("signed by a key that Signed-By does not name", signed_by_another,
                 pattern + r"W: GPG error: \S* bookworm InRelease: The following signatures couldn't be verified "
                           r"because the public key is not available: NO_PUBKEY [0-9A-F]+"),
                ("a file changed after its index was made", archives.sources("changed-after-index"),
                 pattern + r"E: Failed to fetch \S*/%s +(Hash Sum mismatch|File has unexpected size)" % ORIG),
                ("an index that lists a file unlike its .dsc", archives.sources("unlike-dsc"),
                 r"^source/glibc_2\.36\.orig\.tar\.xz does not match its \.dsc: it has \d+ bytes, SHA-256 "
                 r"[0-9a-f]{64}; the \.dsc gives \d+ bytes, SHA-256 [0-9a-f]{64}$")]:
            with self.subTest(name):
                with self.assertRaisesRegex(ReleaseError, says):
                    self.fetch(sources)

if __name__ == "__main__":
    unittest.main()

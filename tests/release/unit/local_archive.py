"""Debian archives of a test's own, served over HTTP on 127.0.0.1: each a
suite of source packages indexed by apt-ftparchive, whose Release a
throwaway OpenPGP key signs. Everything lives below one folder; the key's
gpg-agent is stopped, and the server stopped and waited for, on close."""

import functools
import hashlib
import http.server
import io
import os
import signal
import subprocess
import tarfile
import threading
import time

SUITE = "bookworm"


def tar_xz(path, member, text):
    """A .tar.xz at PATH with one file, MEMBER, holding TEXT."""
    data = text.encode()
    info = tarfile.TarInfo(member)
    info.size = len(data)
    with tarfile.open(path, "w:xz") as archive:
        archive.addfile(info, io.BytesIO(data))


def checksum_lines(algorithm, folder, names):
    lines = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as file:
            data = file.read()
        lines.append(" %s %d %s" % (hashlib.new(algorithm, data).hexdigest(), len(data), name))
    return "\n".join(lines)


def source_package(folder, name, version):
    """A source package NAME=VERSION (3.0 (quilt), without an epoch) in
    FOLDER: its .orig.tar.xz, its .debian.tar.xz and the .dsc that lists
    them; the names of the three, the .dsc first."""
    upstream = version.rsplit("-", 1)[0]
    parts = ["%s_%s.orig.tar.xz" % (name, upstream), "%s_%s.debian.tar.xz" % (name, version)]
    os.makedirs(folder, exist_ok=True)
    tar_xz(os.path.join(folder, parts[0]), "%s-%s/README" % (name, upstream), "%s %s\n" % (name, upstream))
    tar_xz(os.path.join(folder, parts[1]), "debian/changelog", "%s (%s) unstable\n" % (name, version))
    dsc = "%s_%s.dsc" % (name, version)
    with open(os.path.join(folder, dsc), "w") as file:
        file.write("Format: 3.0 (quilt)\nSource: %s\nBinary: %s\nArchitecture: any\nVersion: %s\n"
                   "Maintainer: Nobody <nobody@example.org>\nChecksums-Sha256:\n%s\nFiles:\n%s\n"
                   % (name, name, version, checksum_lines("sha256", folder, parts),
                      checksum_lines("md5", folder, parts)))
    return [dsc] + parts


# The fields of a Sources stanza that list files, and their hash.
FILE_LISTS = {"Files": "md5", "Checksums-Sha1": "sha1", "Checksums-Sha256": "sha256", "Checksums-Sha512": "sha512"}


def as_files_are(sources, pool):
    """The text of an index SOURCES that lists every file of POOL with its
    own size and hashes, whatever its .dsc says of it (apt-ftparchive takes
    them from the .dsc)."""
    lines = []
    algorithm = None
    for line in sources.splitlines():
        if not line.startswith(" "):
            algorithm = FILE_LISTS.get(line.split(":", 1)[0])
        elif algorithm:
            line = checksum_lines(algorithm, pool, [line.split()[2]])
        lines.append(line)
    return "\n".join(lines) + "\n"


def run(command, **options):
    """A command that must succeed; its output is in the error when not."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(command), result.returncode, result.stderr[-2000:]))
    return result.stdout


class ThrowawayKey:
    """An ed25519 key in a GnuPG home of its own, FOLDER/gnupg, and its
    public key as a keyring that apt's Signed-By can name."""

    def __init__(self, folder):
        self.home = os.path.join(folder, "gnupg")
        self.keyring = os.path.join(folder, "archive-keyring.gpg")
        os.mkdir(self.home, 0o700)
        try:
            self.gpg(["--passphrase", "", "--quick-gen-key", "Vorlix archive test <archive-test@example.org>",
                      "ed25519", "sign", "0"])
            self.gpg(["--output", self.keyring, "--export"])
        except BaseException:
            # The agent that gpg started goes with the key that failed.
            self.close()
            raise

    def gpg(self, arguments):
        return run(["gpg", "--homedir", self.home, "--batch", "--yes"] + arguments)

    def clearsign(self, document, signed):
        self.gpg(["--clearsign", "--output", signed, document])

    def agents(self):
        """The pids of the gpg-agents of this home, by the --homedir that gpg
        starts each with: one started where another runtime folder was in
        use is not reached through its socket."""
        pids = []
        for entry in os.listdir("/proc"):
            try:
                with open(os.path.join("/proc", entry, "cmdline"), "rb") as file:
                    words = file.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if os.path.basename(words[0]) == "gpg-agent" and any(
                    word == "--homedir" and following == self.home for word, following in zip(words, words[1:])):
                pids.append(int(entry))
        return pids

    def close(self):
        """Stops its agents, each told to, then by SIGTERM (one that gpgconf
        cannot reach is not told), waited for; and removes the socket folder
        that gpg may have made for the home."""
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for tenth in range(100):
            pids = self.agents()
            if not pids:
                break
            if tenth == 10:
                for pid in pids:
                    os.kill(pid, signal.SIGTERM)
            time.sleep(0.1)
        else:
            raise RuntimeError("the gpg-agents %s of %s do not stop" % (pids, self.home))
        subprocess.run(["gpgconf", "--homedir", self.home, "--remove-socketdir"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


class Server:
    """FOLDER over HTTP on a free port of 127.0.0.1, from a thread."""

    def __init__(self, folder):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                     functools.partial(QuietHandler, directory=folder))
        # Requests in progress are waited for when it closes.
        self.httpd.daemon_threads = False
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.thread.join()
        self.httpd.server_close()


class Archives:
    """Archives below FOLDER/served, NAME/dists/bookworm and NAME/pool, all
    signed by one throwaway key and served by one server."""

    def __init__(self, folder):
        self.folder = folder
        self.served = os.path.join(folder, "served")
        self.key = None
        self.server = None
        try:
            self.key = ThrowawayKey(folder)
            self.server = Server(self.served)
        except BaseException:
            self.close()
            raise

    def pool(self, name):
        """The folder of the archive NAME's source packages (made as needed)."""
        path = os.path.join(self.served, name, "pool", "main", "g", "glibc")
        os.makedirs(path, exist_ok=True)
        return path

    def index(self, name, files_as_they_are=False):
        """The archive NAME's Sources and its signed Release, of what its
        pool holds now: each file as its .dsc lists it, or as it is."""
        top = os.path.join(self.served, name)
        suite = os.path.join(top, "dists", SUITE)
        os.makedirs(os.path.join(suite, "main", "source"), exist_ok=True)
        sources = run(["apt-ftparchive", "sources", "pool"], cwd=top)
        if files_as_they_are:
            sources = as_files_are(sources, self.pool(name))
        with open(os.path.join(suite, "main", "source", "Sources"), "w") as file:
            file.write(sources)
        release = run(["apt-ftparchive", "-o", "APT::FTPArchive::Release::Suite=stable",
                       "-o", "APT::FTPArchive::Release::Codename=" + SUITE,
                       "-o", "APT::FTPArchive::Release::Components=main", "release", "."], cwd=suite)
        with open(os.path.join(suite, "Release"), "w") as file:
            file.write(release)
        self.key.clearsign(os.path.join(suite, "Release"), os.path.join(suite, "InRelease"))

    def sources(self, name):
        """The deb822 stanza that names the archive NAME, under the key."""
        return [{"Types": "deb-src", "URIs": "%s/%s" % (self.server.url, name), "Suites": SUITE,
                 "Components": "main", "Signed-By": self.key.keyring}]

    def close(self):
        try:
            if self.server:
                self.server.close()
        finally:
            if self.key:
                self.key.close()

"""The release folder: which folder a release may take the place of, the
folder beside it where the new one is put together, and the swap.

A release writes only what it owns. The folder it is given is made when
missing and used when empty; one that holds files is replaced only when it
proves to be a previous Vorlix release:
- its SHA256SUMS names every file in it (besides itself and its signature),
  and every file's checksum is right;
- every name is one that a release makes (contents.py lists them);
- a SHA256SUMS.asc in it verifies against its SHA256SUMS with the key that
  its vorlix-release-key.asc holds, so that it is the release's signature;
- it holds a source release, and each file that has a bill of materials
  beside it has one that a release made for exactly that file: the
  document's serial number is derived from the file's name and checksum.
A folder of downloads with their own SHA256SUMS, or one that imitates a
release's names, is refused before anything is built, and nothing in it is
touched.

The new release is put together in DIR/../.DIR.new.XXXXXX/release, a folder
that the release made and marked as its own, and changes places with DIR in
one step (renameat2 with RENAME_EXCHANGE; RENAME_NOREPLACE for a DIR that is
new): at every moment DIR holds either the previous release or the new one,
whole. What a stopped run left beside DIR is told apart by the mark: the
folder the mark names (by device and inode) is either still beside DIR, an
unfinished release that the run made, which goes; or it is DIR, and what is
beside it is the previous release, which is kept for the user to remove.
"""

import base64
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import uuid

from . import contents, processes, tools
from .errors import ReleaseError

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
LIBC = ctypes.CDLL(None, use_errno=True)

# FS_IOC_GETFLAGS, and the flags that keep a folder from being renamed.
GET_FLAGS = 0x80086601
IMMUTABLE = 0x10
APPEND_ONLY = 0x20

# The mark in a folder beside DIR that says which run made it, and which of
# its folders is the release it put together.
MARK = "made-by-scripts-release.json"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def serial_number(name, digest):
    """The serial number of the bill of materials of the file NAME."""
    return "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "vorlix:%s:%s" % (name, digest))


def unreadable(error):
    raise error


def files_below(folder):
    """Every entry below a folder, relative to it: (files, folders, others).
    A folder that cannot be read raises OSError: what it holds is unknown."""
    files, folders, others = [], [], []
    for where, subfolders, names in os.walk(folder, onerror=unreadable):
        for name in subfolders + names:
            path = os.path.join(where, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path) or not (os.path.isfile(path) or os.path.isdir(path)):
                others.append(relative)
            elif os.path.isdir(path):
                folders.append(relative)
            else:
                files.append(relative)
    return sorted(files), sorted(folders), sorted(others)


def set_modes(folder):
    """Every folder below FOLDER 0755 and every file 0644, whatever modes
    the tools that made them gave them (or the releaser's umask did)."""
    os.chmod(folder, 0o755)
    files, folders, _ = files_below(folder)
    for name in files:
        os.chmod(os.path.join(folder, name), 0o644)
    for name in folders:
        os.chmod(os.path.join(folder, name), 0o755)


def read_checksums(path):
    sums = {}
    with open(path, errors="replace") as file:
        for line in file:
            match = re.match(r"^([0-9a-f]{64}) [ *](.+)$", line.rstrip("\n"))
            if not match:
                return None
            sums[match.group(2)] = match.group(1)
    return sums


def why_not_a_release(folder, scratch):
    """None when FOLDER is empty or holds a previous release and nothing
    else; else what gives it away. SCRATCH is a folder of the release's own
    for the keyring that checks a signature."""
    if os.path.islink(folder) or not os.path.isdir(folder):
        return "it is not a folder"
    try:
        files, folders, others = files_below(folder)
    except OSError as error:
        return "%s cannot be read" % (error.filename or folder)
    if others:
        return "it holds %s, which is neither a file nor a folder" % others[0]
    if not files and not folders:
        return None
    if contents.CHECKSUMS not in files:
        return "it has no SHA256SUMS"
    sums = read_checksums(os.path.join(folder, contents.CHECKSUMS))
    if not sums:
        return "its SHA256SUMS is not a list of checksums"
    for name in files:
        if not contents.checksummed(name):
            continue
        if name not in sums:
            return "its SHA256SUMS does not name %s" % name
    for name in folders:
        if not any(listed.startswith(name + "/") for listed in sums):
            return "its folder %s holds no file of the release" % name
    for name, digest in sums.items():
        if name not in files:
            return "its SHA256SUMS names %s, which it does not hold" % name
        if not contents.is_release_name(name):
            return "%s is not a name that a Vorlix release gives a file" % name
        if sha256(os.path.join(folder, name)) != digest:
            return "%s does not have the checksum that its SHA256SUMS gives" % name
    if contents.CHECKSUM_SIGNATURE in files:
        problem = signature_problem(folder, sums, scratch)
        if problem:
            return problem
    tarballs = contents.source_releases(sums)
    if not tarballs:
        return "it holds no source release"
    for name in sums:
        document = name + ".cdx.json"
        if document not in sums:
            # A release makes one for each of its released files.
            if name in tarballs:
                return "its source release has no bill of materials"
            continue
        try:
            with open(os.path.join(folder, document)) as file:
                serial = json.load(file).get("serialNumber")
        except (OSError, ValueError, AttributeError):
            serial = None
        if serial != serial_number(os.path.basename(name), sums[name]):
            return "%s is not the bill of materials that a release makes for %s" % (document, name)
    return None



def dearmor(text):
    """The packets of an ASCII-armoured OpenPGP public key block."""
    lines = text.splitlines()
    try:
        start = lines.index("-----BEGIN PGP PUBLIC KEY BLOCK-----")
        start = lines.index("", start)
    except ValueError:
        return None
    body = []
    for line in lines[start + 1:]:
        if line.startswith(("=", "-----END")):
            break
        body.append(line.strip())
    try:
        return base64.b64decode("".join(body), validate=True)
    except ValueError:
        return None


def signature_problem(folder, sums, scratch):
    """None when SHA256SUMS.asc is the release's own signature: it verifies
    against SHA256SUMS with the key of the release's vorlix-release-key.asc."""
    if contents.PUBLIC_KEY not in sums:
        return "its SHA256SUMS.asc comes with no vorlix-release-key.asc to verify it with"
    if tools.missing(["gpgv"]):
        return "its SHA256SUMS.asc cannot be verified without gpgv"
    try:
        with open(os.path.join(folder, contents.PUBLIC_KEY), errors="replace") as file:
            packets = dearmor(file.read())
    except OSError:
        packets = None
    if not packets:
        return "its vorlix-release-key.asc holds no public key"
    keys = tempfile.mkdtemp(prefix="previous-release-key.", dir=scratch)
    try:
        keyring = os.path.join(keys, "keyring.gpg")
        with open(keyring, "wb") as file:
            file.write(packets)
        verified = tools.run(["gpgv", "--homedir", keys, "--keyring", keyring,
                              os.path.join(folder, contents.CHECKSUM_SIGNATURE),
                              os.path.join(folder, contents.CHECKSUMS)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    finally:
        shutil.rmtree(keys, ignore_errors=True)
    if not verified:
        return "its SHA256SUMS.asc does not verify against its SHA256SUMS with the key in its vorlix-release-key.asc"
    return None


def renameat2(old, new, flags):
    try:
        call = LIBC.renameat2
    except AttributeError:
        raise OSError(errno.ENOSYS, "this C library has no renameat2")
    if call(AT_FDCWD, os.fsencode(old), AT_FDCWD, os.fsencode(new), ctypes.c_uint(flags)) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), old, None, new)


def identity(path):
    status = os.lstat(path)
    return [status.st_dev, status.st_ino]


def flags_of(path):
    """The inode flags of PATH (chattr), 0 where its file system keeps none."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return 0
    try:
        return struct.unpack("l", fcntl.ioctl(descriptor, GET_FLAGS, struct.pack("l", 0)))[0]
    except OSError:
        return 0
    finally:
        os.close(descriptor)


def mount_points():
    """Every mount point of this process's mount namespace."""
    try:
        with open("/proc/self/mountinfo") as file:
            lines = file.read().splitlines()
    except OSError:
        return set()
    # The fifth field, with space, tab, newline and backslash as octal escapes.
    return {re.sub(r"\\([0-7]{3})", lambda match: chr(int(match.group(1), 8)), line.split()[4]) for line in lines}


def is_mount_point(path):
    """A bind mount of a folder of the same file system is one too, which
    os.path.ismount does not see."""
    return os.path.ismount(path) or os.path.realpath(path) in mount_points()


def read_mark(folder):
    try:
        with open(os.path.join(folder, MARK)) as file:
            mark = json.load(file)
        return mark if isinstance(mark, dict) and isinstance(mark.get("release"), list) else None
    except (OSError, ValueError):
        return None


def still_running(mark):
    process = processes.read_process(mark.get("pid", 0)) if isinstance(mark.get("pid"), int) else None
    return process is not None and process.started == mark.get("started")


class ReleaseFolder:
    """DIR, the folder beside it where the release is put together, and the
    swap that puts it in place whole or not at all."""

    def __init__(self, path):
        path = path.rstrip("/")
        if not path:
            raise ReleaseError("--dist cannot be the root folder")
        name = os.path.basename(path)
        if name in (".", ".."):
            raise ReleaseError("--dist must name a folder of its own, not %s" % name)
        # The parents are made only for a release that goes on.
        self.parent = os.path.realpath(os.path.dirname(path) or ".")
        self.name = name
        self.path = os.path.join(self.parent, name)
        self.beside = None       # .DIR.new.XXXXXX, which this run made
        self.staging = None      # the release it puts together there
        self.made_parents = []

    def check_replaceable(self, scratch, when="before"):
        if not os.path.lexists(self.path):
            return
        reason = why_not_a_release(self.path, scratch)
        if reason:
            if when == "before":
                raise ReleaseError("%s holds files that are not a Vorlix release (%s); it is left as it is: give a "
                                   "new or empty folder, or a previous release's" % (self.path, reason))
            raise ReleaseError("%s changed during the release and is no longer a Vorlix release (%s); it is left "
                               "as it is" % (self.path, reason))

    def leftovers(self, scratch):
        """What stopped runs left beside DIR, settled: an unfinished release
        of theirs goes, a previous release that they replaced is kept, and
        one they had taken out of DIR's place is put back. What it said,
        one line each."""
        if not os.path.isdir(self.parent):
            return []
        said = []
        for entry in sorted(os.listdir(self.parent)):
            if entry.startswith((".%s.new." % self.name, ".%s.old." % self.name)):
                said.append(self.settle(os.path.join(self.parent, entry), scratch))
        return said

    def settle(self, beside, scratch):
        if os.path.islink(beside) or not os.path.isdir(beside):
            return "%s is not a folder that a release made; it is kept" % beside
        mark = read_mark(beside)
        release = os.path.join(beside, "release")
        if mark is None:
            return self.settle_unmarked(beside, release, scratch)
        if still_running(mark):
            raise ReleaseError("another release (pid %d) is making %s now" % (mark["pid"], self.path))
        if os.path.isdir(release) and identity(release) == mark["release"]:
            shutil.rmtree(beside)
            return "removed %s, the unfinished release of a run that was stopped" % beside
        if os.path.lexists(self.path) and identity(self.path) == mark["release"]:
            if not os.path.lexists(release):
                os.remove(os.path.join(beside, MARK))
                os.rmdir(beside)
                return "removed %s, which a run that was stopped had emptied" % beside
            return ("kept %s: the release that %s replaced when a run was stopped before it removed it; remove it "
                    "once it is no longer needed" % (release, self.path))
        return "kept %s, which a run that was stopped left: it is not known what it holds" % beside

    def settle_unmarked(self, beside, release, scratch):
        """A folder of an earlier release program, which took DIR away before
        it put the new one in its place: the previous release, when DIR is
        missing and the folder holds one, goes back."""
        if beside.startswith(os.path.join(self.parent, ".%s.old." % self.name)) and not os.path.lexists(self.path) \
                and os.path.isdir(release) and why_not_a_release(release, scratch) is None:
            renameat2(release, self.path, RENAME_NOREPLACE)
            os.rmdir(beside)
            return "put the previous release back in %s from %s, where a run that was stopped had left it" \
                % (self.path, beside)
        return "kept %s, which is not known to be a release's: look at it, and remove it if it is not needed" \
            % beside

    def check_swappable(self):
        """DIR can change places with another folder: it is no mount point,
        nothing keeps it or its parent from being renamed, and it can be
        moved into the folder beside it (which writes its '..')."""
        if not os.path.lexists(self.path):
            return
        if os.path.islink(self.path) or not os.path.isdir(self.path):
            raise ReleaseError("%s is not a folder" % self.path)
        if is_mount_point(self.path):
            raise ReleaseError("%s is a mount point, which cannot change places with the new release: give a folder "
                               "inside it, or another" % self.path)
        for path in (self.path, self.parent):
            if flags_of(path) & (IMMUTABLE | APPEND_ONLY):
                raise ReleaseError("%s is immutable or append-only (chattr), so %s cannot change places with the new "
                                   "release" % (path, self.path))
        if not os.access(self.path, os.W_OK) or not os.access(self.parent, os.W_OK | os.X_OK):
            raise ReleaseError("%s cannot change places with the new release: it or %s is not writable"
                               % (self.path, self.parent))
        parent = os.stat(self.parent)
        if parent.st_mode & stat.S_ISVTX and os.geteuid() not in (0, parent.st_uid, os.lstat(self.path).st_uid):
            raise ReleaseError("%s is in a sticky folder and is not yours, so it cannot be renamed" % self.path)

    def make_staging(self):
        """The folder beside DIR, marked as this run's, with the release's
        folder in it; the file system is shown to exchange two folders."""
        missing = []
        folder = self.parent
        while not os.path.lexists(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        os.makedirs(self.parent, exist_ok=True)
        self.made_parents = missing
        self.beside = tempfile.mkdtemp(prefix=".%s.new." % self.name, dir=self.parent)
        os.chmod(self.beside, 0o755)
        staging = os.path.join(self.beside, "release")
        os.mkdir(staging, 0o755)
        os.chmod(staging, 0o755)
        me = processes.read_process(os.getpid())
        with open(os.path.join(self.beside, MARK), "w") as file:
            json.dump({"made by": "scripts/release", "pid": me.pid, "started": me.started,
                       "release": identity(staging)}, file)
        self.staging = staging
        self.probe_exchange()
        return self.staging

    def probe_exchange(self):
        one, other = os.path.join(self.beside, "probe-one"), os.path.join(self.beside, "probe-other")
        os.mkdir(one)
        os.mkdir(other)
        try:
            renameat2(one, other, RENAME_EXCHANGE)
            renameat2(one, os.path.join(self.beside, "probe-new"), RENAME_NOREPLACE)
        except OSError as error:
            raise ReleaseError("the file system of %s cannot exchange two folders in one step (%s), which the "
                               "release needs to take DIR's place whole" % (self.parent, error.strerror))
        finally:
            for probe in ("probe-one", "probe-other", "probe-new"):
                if os.path.isdir(os.path.join(self.beside, probe)):
                    os.rmdir(os.path.join(self.beside, probe))

    def check_whole(self, expected):
        """Exactly the files that the targets and keys must give."""
        made, _, others = files_below(self.staging)
        made, wanted = set(made) | set(others), set(expected)
        if made != wanted:
            raise ReleaseError("the release is not whole; missing: %s; extra: %s"
                               % (" ".join(sorted(wanted - made)) or "nothing",
                                  " ".join(sorted(made - wanted)) or "nothing"))

    def swap(self, scratch, moment=lambda name: None):
        """Puts the staged release in DIR's place in one step. Once it is
        there, nothing can fail the release: the previous release goes only
        when it is still a release, and is kept when it cannot go. What it
        has to say, one line each. MOMENT is called at each step, by name."""
        if not os.path.lexists(self.path):
            moment("before the rename")
            try:
                renameat2(self.staging, self.path, RENAME_NOREPLACE)
            except OSError as error:
                raise ReleaseError("cannot move the release into %s: %s" % (self.path, error.strerror))
            self.staging = None
            moment("after the rename")
            return self.drop_beside()
        self.check_replaceable(scratch, when="during")
        moment("before the exchange")
        try:
            renameat2(self.staging, self.path, RENAME_EXCHANGE)
        except OSError as error:
            raise ReleaseError("cannot put the release in %s's place: %s" % (self.path, error.strerror))
        self.staging = None
        moment("after the exchange")
        return self.remove_previous(scratch, moment)

    def remove_previous(self, scratch, moment):
        old = os.path.join(self.parent, os.path.basename(self.beside).replace(".%s.new." % self.name,
                                                                             ".%s.old." % self.name, 1))
        try:
            os.rename(self.beside, old)
            self.beside = old
        except OSError:
            pass
        previous = os.path.join(self.beside, "release")
        reason = why_not_a_release(previous, scratch)
        if reason:
            return ["kept the previous release in %s: it changed while it was replaced (%s)" % (previous, reason)]
        moment("before the removal")
        try:
            shutil.rmtree(previous)
        except OSError as error:
            return ["kept what is left of the previous release in %s: %s" % (previous, error.strerror or error)]
        moment("after the removal")
        return self.drop_beside()

    def drop_beside(self):
        try:
            os.remove(os.path.join(self.beside, MARK))
            os.rmdir(self.beside)
        except OSError as error:
            return ["kept %s: %s" % (self.beside, error.strerror)]
        self.beside = None
        return []

    def discard(self):
        """What this run made beside DIR, and the parents it made, go: the
        unfinished release, before it took DIR's place."""
        if self.beside and self.staging:
            shutil.rmtree(self.beside, ignore_errors=True)
            self.beside = self.staging = None
            for parent in self.made_parents:
                try:
                    os.rmdir(parent)
                except OSError:
                    break

"""The release folder: which folder a release may take the place of, the
folder beside it where the new one is put together, and the swap.

A release writes only what it owns. The folder it is given is made when
missing and used when empty; one that holds files is replaced only when it
proves to be a previous Vorlix release:
- its SHA256SUMS names every file in it (besides itself and its signature),
  and every file's checksum is right;
- every name is one that a release makes (its packages, source release,
  image, repositories, glibc's source, bills of materials and key);
- it holds a source release, and each file that has a bill of materials
  beside it has one that a release made for exactly that file: the
  document's serial number is derived from the file's name and checksum.
A folder of downloads with their own SHA256SUMS, or one that imitates a
release's names, is refused before anything is built, and nothing in it is
touched.
"""

import hashlib
import json
import os
import re
import shutil
import tempfile
import uuid

from . import contents
from .errors import ReleaseError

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


def read_checksums(path):
    sums = {}
    with open(path, errors="replace") as file:
        for line in file:
            match = re.match(r"^([0-9a-f]{64}) [ *](.+)$", line.rstrip("\n"))
            if not match:
                return None
            sums[match.group(2)] = match.group(1)
    return sums


def why_not_a_release(folder):
    """None when FOLDER is empty or holds a previous release and nothing
    else; else what gives it away."""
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
        parent = os.path.dirname(path) or "."
        os.makedirs(parent, exist_ok=True)
        self.parent = os.path.realpath(parent)
        self.name = name
        self.path = os.path.join(self.parent, name)
        self.staging = None

    def check_replaceable(self, when="before"):
        if not os.path.lexists(self.path):
            return
        reason = why_not_a_release(self.path)
        if reason:
            if when == "before":
                raise ReleaseError("%s holds files that are not a Vorlix release (%s); it is left as it is: give a "
                                   "new or empty folder, or a previous release's" % (self.path, reason))
            raise ReleaseError("%s changed during the release and is no longer a Vorlix release (%s); it is left "
                               "as it is" % (self.path, reason))

    def make_staging(self):
        self.staging = tempfile.mkdtemp(prefix=".%s.new." % self.name, dir=self.parent)
        os.chmod(self.staging, 0o755)
        return self.staging

    def check_whole(self, expected):
        """Exactly the files that the targets and keys must give."""
        made, _, others = files_below(self.staging)
        made, wanted = set(made) | set(others), set(expected)
        if made != wanted:
            raise ReleaseError("the release is not whole; missing: %s; extra: %s"
                               % (" ".join(sorted(wanted - made)) or "nothing",
                                  " ".join(sorted(made - wanted)) or "nothing"))

    def swap(self):
        """Puts the staged release in DIR's place; a previous release that
        was there goes only once the new one is in place."""
        old = None
        if os.path.lexists(self.path):
            self.check_replaceable(when="during")
            old = tempfile.mkdtemp(prefix=".%s.old." % self.name, dir=self.parent)
            os.rename(self.path, os.path.join(old, "release"))
        try:
            os.rename(self.staging, self.path)
        except OSError as error:
            if old:
                os.rename(os.path.join(old, "release"), self.path)
                os.rmdir(old)
            raise ReleaseError("cannot move the release into %s: %s" % (self.path, error.strerror))
        self.staging = None
        if old:
            shutil.rmtree(old)

    def discard(self):
        if self.staging:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = None

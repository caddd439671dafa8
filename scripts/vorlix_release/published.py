"""The release's own reading of what the build side makes from the checked
packages: the apt and dnf repositories and the container image. Their
tools (apt-ftparchive, gzip, xz, createrepo_c, buildah) run as a user whose
output the release does not trust, so before the repositories' metadata is
signed and before SHA256SUMS lists anything, these functions read every
file themselves and hold it to what those tools must have made from the
packages that were checked: the same packages, byte for byte, and metadata
that says of them only what the packages themselves say. Each raises a
ReleaseError naming the file and what is wrong with it."""

import gzip
import hashlib
import io
import json
import lzma
import os
import re
import stat
import tarfile
import xml.etree.ElementTree as ElementTree

from debian import deb822, debfile

from . import contents
from .errors import ReleaseError

try:
    import rpm
except ImportError:  # the dnf repository's check says so when it runs
    rpm = None

# What apt-ftparchive adds to a package's control fields in Packages.
APT_FILE_FIELDS = {"Filename": None, "Size": None, "MD5sum": hashlib.md5, "SHA1": hashlib.sha1,
                   "SHA256": hashlib.sha256, "SHA512": hashlib.sha512}
# Release's lists of its indexes, each with the hash that it gives.
RELEASE_LISTS = {"MD5Sum": ("md5sum", hashlib.md5), "SHA1": ("sha1", hashlib.sha1),
                 "SHA256": ("sha256", hashlib.sha256), "SHA512": ("sha512", hashlib.sha512)}
# Release's other fields, as the release has apt-ftparchive write them.
RELEASE_FIELDS = {"Origin", "Label", "Suite", "Codename", "Components", "Architectures", "Description", "Date"}

# The files a zone file layer is made of: tzdata's, as channels.zone_files() copies them.
ZONE_PREFIX = "/usr/share/zoneinfo/"
ZONE_COPYRIGHT = "/usr/share/doc/tzdata/copyright"
ENTRYPOINT = ["/usr/bin/Vorlix"]
# The only keys of an image's runtime configuration that the release sets.
IMAGE_CONFIG_KEYS = {"Entrypoint", "Labels"}
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYERS = {"application/vnd.oci.image.layer.v1.tar+gzip": gzip.decompress,
              "application/vnd.oci.image.layer.v1.tar": lambda data: data}
# What a layer's tar may say of a file beyond its name, type, mode, owner and time.
PAX_KEYS = {"path", "linkpath", "size", "mtime", "atime", "ctime", "uid", "gid", "uname", "gname"}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path, name):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise ReleaseError("%s cannot be read: %s" % (name, error.strerror))


def decompressed(data, opener, name):
    try:
        return opener(data)
    except (OSError, EOFError, lzma.LZMAError, ValueError) as error:
        raise ReleaseError("%s is not what its name says: %s" % (name, error))


def check_files(folder, name, expected):
    """FOLDER (named NAME in messages) holds the regular files EXPECTED
    (paths relative to it), the folders that hold them, and nothing else:
    no other file, no link, no other folder."""
    folders = {os.path.dirname(path) for path in expected}
    for path in list(folders):
        while path:
            path = os.path.dirname(path)
            folders.add(path)
    found = set()
    for where, subfolders, files in os.walk(folder):
        relative = os.path.relpath(where, folder)
        relative = "" if relative == "." else relative
        for entry in subfolders + files:
            path = os.path.join(relative, entry)
            mode = os.lstat(os.path.join(folder, path)).st_mode
            if stat.S_ISDIR(mode) and path in folders:
                continue
            if stat.S_ISREG(mode) and path in expected:
                found.add(path)
                continue
            raise ReleaseError("%s/%s should not be there: the repository holds only %s" % (
                name, path, ", ".join(sorted(expected))))
    missing = sorted(set(expected) - found)
    if missing:
        raise ReleaseError("%s lacks %s" % (name, ", ".join("%s/%s" % (name, path) for path in missing)))


def round_trip(paragraphs, text, name):
    """Deb822 text that says just what its paragraphs say: no field twice, no
    comment, no line that a parser may read otherwise."""
    if "".join(paragraph.dump() + "\n" for paragraph in paragraphs) not in (text, text + "\n"):
        raise ReleaseError("%s is not plain deb822: it says more than its fields (a field twice, a comment, "
                           "a stray line)" % name)


def check_apt_repository(folder, debs):
    """FOLDER, the release's apt/, as apt-ftparchive, gzip and xz must have
    made it from the checked .deb files DEBS (their paths): its pool those
    files, byte for byte; each architecture's Packages, Packages.gz and
    Packages.xz (the same text) a stanza of each of that architecture's
    packages, with their own control fields, file name, size and hashes;
    and a Release that lists each index with its size and hashes."""
    name = contents.APT
    dists = os.path.relpath(contents.APT_DISTS, contents.APT)
    pool = {}
    indexes = {}
    for path in debs:
        deb = os.path.basename(path)
        data = read(path, deb)
        try:
            control = debfile.DebFile(path).debcontrol()
        except (debfile.DebError, OSError, ValueError, KeyError) as error:
            raise ReleaseError("%s cannot be read as a .deb: %s" % (deb, error))
        architecture = control.get("Architecture", "")
        if contents.debian_architecture(deb) != architecture:
            raise ReleaseError("%s says its architecture is %s" % (deb, architecture or "none"))
        filename = os.path.relpath(contents.apt_pool_name(deb), contents.APT)
        if filename in pool:
            raise ReleaseError("%s is given twice" % deb)
        pool[filename] = (data, control)
        indexes.setdefault(architecture, []).append(filename)
    release_path = os.path.relpath(contents.APT_RELEASE, contents.APT)
    listed = {os.path.relpath("%s/%s" % (contents.apt_index_folder(architecture), index), contents.APT_DISTS)
              for architecture in indexes for index in contents.APT_INDEXES}
    check_files(folder, name, set(pool) | {release_path} | {os.path.join(dists, index) for index in listed})

    for filename, (data, _) in pool.items():
        if read(os.path.join(folder, filename), "%s/%s" % (name, filename)) != data:
            raise ReleaseError("%s/%s is not the checked %s" % (name, filename, os.path.basename(filename)))

    for architecture, filenames in indexes.items():
        index = os.path.relpath(contents.apt_index_folder(architecture), contents.APT)
        packages = read(os.path.join(folder, index, "Packages"), "%s/%s/Packages" % (name, index))
        for suffix, opener in ((".gz", gzip.decompress), (".xz", lzma.decompress)):
            shown = "%s/%s/Packages%s" % (name, index, suffix)
            if decompressed(read(os.path.join(folder, index, "Packages" + suffix), shown), opener, shown) != packages:
                raise ReleaseError("%s is not Packages compressed" % shown)
        shown = "%s/%s/Packages" % (name, index)
        try:
            text = packages.decode("utf-8")
        except UnicodeDecodeError:
            raise ReleaseError("%s is not UTF-8 text" % shown)
        stanzas = list(deb822.Packages.iter_paragraphs(text, use_apt_pkg=False))
        round_trip(stanzas, text, shown)
        named = []
        for stanza in stanzas:
            filename = stanza.get("Filename", "")
            if filename not in filenames:
                raise ReleaseError("%s has a stanza of %s, which is not a checked %s package" % (
                    shown, filename or "no file", architecture))
            if filename in named:
                raise ReleaseError("%s has two stanzas of %s" % (shown, filename))
            named.append(filename)
            data, control = pool[filename]
            for field, hashing in APT_FILE_FIELDS.items():
                right = str(len(data)) if field == "Size" else filename if field == "Filename" \
                    else hashing(data).hexdigest()
                if stanza.get(field) != right:
                    raise ReleaseError("%s gives %s a %s of %s, not its own %s" % (
                        shown, filename, field, stanza.get(field, "none"), right))
            fields = {key: value for key, value in stanza.items() if key not in APT_FILE_FIELDS}
            if fields != dict(control.items()):
                wrong = sorted(key for key in set(fields) | set(control) if fields.get(key) != control.get(key))
                raise ReleaseError("%s gives %s control fields that are not the package's own: %s" % (
                    shown, filename, ", ".join(wrong)))
        if sorted(named) != sorted(filenames):
            raise ReleaseError("%s has no stanza of %s" % (shown, ", ".join(sorted(set(filenames) - set(named)))))

    shown = "%s/%s" % (name, release_path)
    try:
        text = read(os.path.join(folder, release_path), shown).decode("utf-8")
    except UnicodeDecodeError:
        raise ReleaseError("%s is not UTF-8 text" % shown)
    paragraphs = list(deb822.Release.iter_paragraphs(text, use_apt_pkg=False))
    round_trip(paragraphs, text, shown)
    if len(paragraphs) != 1:
        raise ReleaseError("%s has %d paragraphs, not one" % (shown, len(paragraphs)))
    release = paragraphs[0]
    if set(release) != RELEASE_FIELDS | set(RELEASE_LISTS):
        raise ReleaseError("%s has the fields %s, not %s" % (shown, ", ".join(release),
                                                             ", ".join(sorted(RELEASE_FIELDS | set(RELEASE_LISTS)))))
    for field, right in (("Origin", "Vorlix"), ("Label", "Vorlix"), ("Suite", contents.SUITE),
                         ("Codename", contents.SUITE), ("Components", contents.COMPONENT)):
        if release[field] != right:
            raise ReleaseError("%s says %s: %s, not %s" % (shown, field, release[field], right))
    if sorted(release["Architectures"].split()) != sorted(indexes):
        raise ReleaseError("%s names the architectures %s, not those of the packages, %s" % (
            shown, release["Architectures"], " ".join(sorted(indexes))))
    files = {index: read(os.path.join(folder, dists, index), "%s/%s/%s" % (name, dists, index)) for index in listed}
    for field, (key, hashing) in RELEASE_LISTS.items():
        lines = release[field]
        if sorted(line.get("name", "") for line in lines) != sorted(listed):
            raise ReleaseError("%s's %s lists %s, not %s" % (shown, field, ", ".join(line.get("name", "")
                                                                                     for line in lines),
                                                             ", ".join(sorted(listed))))
        for line in lines:
            data = files[line["name"]]
            if line.get("size") != str(len(data)) or line.get(key) != hashing(data).hexdigest():
                raise ReleaseError("%s's %s gives %s the size %s and hash %s, not its own %d and %s" % (
                    shown, field, line["name"], line.get("size"), line.get(key), len(data),
                    hashing(data).hexdigest()))


REPO = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"
RPM_NS = "{http://linux.duke.edu/metadata/rpm}"
FILELISTS = "{http://linux.duke.edu/metadata/filelists}"
OTHER = "{http://linux.duke.edu/metadata/other}"
# The dependencies that primary.xml gives, with the header tags they come from.
DEPENDENCIES = ("provides", "requires", "conflicts", "obsoletes", "recommends", "suggests", "supplements",
                "enhances")
SENSES = {"LT": 0x02, "GT": 0x04, "EQ": 0x08, "LE": 0x0a, "GE": 0x0c}


def parse_xml(data, name):
    if b"<!DOCTYPE" in data or b"<!ENTITY" in data:
        raise ReleaseError("%s declares a document type or entities" % name)
    try:
        return ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        raise ReleaseError("%s is not XML: %s" % (name, error))


def rpm_header(path, name):
    if rpm is None:
        raise ReleaseError("rpm's Python binding (python3-rpm) is missing: it reads %s" % name)
    transactions = rpm.TransactionSet()
    # The packages' signatures are the release's own, checked elsewhere;
    # their digests are checked here, as the header is read.
    transactions.setVSFlags(rpm._RPMVSF_NOSIGNATURES)
    try:
        with open(path, "rb") as file:
            return transactions.hdrFromFdno(file.fileno())
    except (rpm.error, OSError) as error:
        raise ReleaseError("%s cannot be read as an .rpm: %s" % (name, error))


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value if value is not None else "")


def header_dependencies(header, kind):
    """The dependencies of one kind that a header gives: name, sense, version."""
    tag = kind[:-1].upper() if kind.endswith("s") else kind.upper()
    names = header[getattr(rpm, "RPMTAG_%sNAME" % tag)] or []
    flags = header[getattr(rpm, "RPMTAG_%sFLAGS" % tag)] or []
    versions = header[getattr(rpm, "RPMTAG_%sVERSION" % tag)] or []
    found = set()
    for name, flag, version in zip(names, flags, versions):
        version = text(version)
        if version and ":" not in version:
            version = "0:" + version
        found.add((text(name), flag & 0x0e, version))
    return found


def primary_dependency(entry):
    sense = SENSES.get(entry.get("flags", ""), 0)
    version = ""
    if entry.get("ver") is not None:
        version = "%s:%s" % (entry.get("epoch") or "0", entry.get("ver"))
        if entry.get("rel"):
            version += "-" + entry.get("rel")
    return entry.get("name", ""), sense, version


def check_rpm_repository(folder, rpms):
    """FOLDER, the release's rpm/, as createrepo_c must have made it from the
    checked .rpm files RPMS (their paths): those files, byte for byte, and a
    repomd.xml whose primary, filelists and other are the files it gives the
    checksums and sizes of, primary listing each package (its name, version,
    architecture, location, checksum and size, and only dependencies that
    its header gives) and no other."""
    name = contents.RPM
    packages = {}
    for path in rpms:
        package = os.path.basename(path)
        if package in packages:
            raise ReleaseError("%s is given twice" % package)
        packages[package] = (read(path, package), rpm_header(path, package))
    indexes = {index: "%s/%s" % (os.path.relpath(contents.RPM_REPODATA, contents.RPM), index)
               for index in contents.RPM_INDEXES}
    check_files(folder, name, set(packages) | set(indexes.values()))
    for package, (data, _) in packages.items():
        if read(os.path.join(folder, package), "%s/%s" % (name, package)) != data:
            raise ReleaseError("%s/%s is not the checked %s" % (name, package, package))

    shown = "%s/%s" % (name, indexes["repomd.xml"])
    repomd = parse_xml(read(os.path.join(folder, indexes["repomd.xml"]), shown), shown)
    if repomd.tag != REPO + "repomd":
        raise ReleaseError("%s is not a repomd document" % shown)
    opened = {}
    for element in repomd:
        if element.tag == REPO + "revision":
            continue
        kind = element.get("type", "")
        location = element.find(REPO + "location")
        expected = "repodata/%s.xml.gz" % kind
        if element.tag != REPO + "data" or expected not in indexes.values() or kind in opened:
            raise ReleaseError("%s has an entry that createrepo_c does not make: %s %s" % (
                shown, element.tag.replace(REPO, ""), kind))
        if location is None or dict(location.attrib) != {"href": expected}:
            raise ReleaseError("%s gives %s another location than %s" % (shown, kind, expected))
        data = read(os.path.join(folder, expected), "%s/%s" % (name, expected))
        whole = decompressed(data, gzip.decompress, "%s/%s" % (name, expected))
        for field, right in (("checksum", sha256(data)), ("open-checksum", sha256(whole)),
                             ("size", str(len(data))), ("open-size", str(len(whole)))):
            value = element.find(REPO + field)
            if value is None or (value.text or "").strip() != right \
                    or (field.endswith("checksum") and value.get("type") != "sha256"):
                raise ReleaseError("%s gives %s the %s %s, not its own sha256 %s" % (
                    shown, expected, field, None if value is None else value.text, right))
        opened[kind] = whole
    missing = sorted({index[:-len(".xml.gz")] for index in contents.RPM_INDEXES if index.endswith(".xml.gz")}
                     - set(opened))
    if missing:
        raise ReleaseError("%s does not list %s" % (shown, ", ".join(missing)))

    digests = {sha256(data): package for package, (data, _) in packages.items()}
    shown = "%s/%s" % (name, indexes["primary.xml.gz"])
    primary = parse_xml(opened["primary"], shown)
    listed = set()
    for element in primary:
        location = element.find(COMMON + "location")
        package = None if location is None else location.get("href")
        if element.tag != COMMON + "package" or element.get("type") != "rpm" or package not in packages:
            raise ReleaseError("%s lists %s, which is not a checked package" % (shown, package or element.tag))
        if dict(location.attrib) != {"href": package}:
            raise ReleaseError("%s gives %s a location of its own: %s" % (shown, package, dict(location.attrib)))
        if package in listed:
            raise ReleaseError("%s lists %s twice" % (shown, package))
        listed.add(package)
        data, header = packages[package]
        checksum = element.find(COMMON + "checksum")
        size = element.find(COMMON + "size")
        version = element.find(COMMON + "version")
        facts = [("checksum", None if checksum is None else (checksum.get("type"), (checksum.text or "").strip()),
                  ("sha256", sha256(data))),
                 ("size", None if size is None else size.get("package"), str(len(data))),
                 ("name", element.findtext(COMMON + "name"), text(header[rpm.RPMTAG_NAME])),
                 ("architecture", element.findtext(COMMON + "arch"), text(header[rpm.RPMTAG_ARCH])),
                 ("version", None if version is None else (version.get("epoch"), version.get("ver"), version.get("rel")),
                  (text(header[rpm.RPMTAG_EPOCH] or 0), text(header[rpm.RPMTAG_VERSION]),
                   text(header[rpm.RPMTAG_RELEASE])))]
        for what, said, right in facts:
            if said != right:
                raise ReleaseError("%s gives %s the %s %s, not its own %s" % (shown, package, what, said, right))
        form = element.find(COMMON + "format")
        for kind in DEPENDENCIES:
            entries = [] if form is None else form.findall("%s%s/%sentry" % (RPM_NS, kind, RPM_NS))
            own = header_dependencies(header, kind)
            for entry in entries:
                if primary_dependency(entry) not in own:
                    raise ReleaseError("%s gives %s a dependency that its header does not: %s %s" % (
                        shown, package, kind, " ".join("%s=%s" % item for item in entry.attrib.items())))
        own_files = {text(path) for path in header[rpm.RPMTAG_FILENAMES] or []}
        for path in [] if form is None else form.findall(COMMON + "file"):
            if path.text not in own_files:
                raise ReleaseError("%s gives %s a file that it does not hold: %s" % (shown, package, path.text))
    if listed != set(packages):
        raise ReleaseError("%s does not list %s" % (shown, ", ".join(sorted(set(packages) - listed))))
    if primary.get("packages") != str(len(packages)):
        raise ReleaseError("%s says it lists %s packages, not %d" % (shown, primary.get("packages"), len(packages)))
    for kind, namespace in (("filelists", FILELISTS), ("other", OTHER)):
        shown = "%s/%s" % (name, indexes["%s.xml.gz" % kind])
        document = parse_xml(opened[kind], shown)
        ids = [element.get("pkgid") for element in document]
        if any(element.tag != namespace + "package" for element in document) or sorted(ids) != sorted(digests) \
                or document.get("packages") != str(len(packages)):
            raise ReleaseError("%s does not list exactly the checked packages (by their sha256)" % shown)
        for element in document:
            header = packages[digests[element.get("pkgid")]][1]
            if (element.get("name"), element.get("arch")) != (text(header[rpm.RPMTAG_NAME]),
                                                               text(header[rpm.RPMTAG_ARCH])):
                raise ReleaseError("%s names %s otherwise than its header does" % (shown, digests[element.get("pkgid")]))


def zone_paths():
    """The machine's zone files as channels.zone_files() takes them: those
    that tzdata's list of files gives under /usr/share/zoneinfo/, and its
    copyright."""
    lists = ["/var/lib/dpkg/info/%s" % entry for entry in sorted(os.listdir("/var/lib/dpkg/info"))
             if re.fullmatch(r"tzdata(?::[a-z0-9]+)?\.list", entry)]
    if not lists:
        raise ReleaseError("tzdata is not installed: the image takes its zone files from it")
    with open(lists[0]) as file:
        return [line for line in file.read().splitlines() if line.startswith(ZONE_PREFIX) or line == ZONE_COPYRIGHT]


def entry_name(name):
    """A tar entry's path, without ./ or the trailing slash of a folder."""
    parts = [part for part in name.split("/") if part not in ("", ".")]
    if ".." in parts or name.startswith("/"):
        return None
    return "/".join(parts)


def expected_machine_files(paths):
    """What a layer of the machine's files PATHS holds: its path -> (type,
    mode, bytes or link target); the folders above them are implied."""
    files = {}
    for path in paths:
        try:
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as file:
                    what = ("file", file.read())
            elif stat.S_ISLNK(status.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(status.st_mode):
                what = ("folder", None)
            else:
                raise ReleaseError("%s is not a file, a link or a folder" % path)
        except OSError as error:
            raise ReleaseError("%s cannot be read: %s" % (path, error.strerror))
        files[path.lstrip("/")] = (what[0], stat.S_IMODE(status.st_mode), what[1])
    return files


def expected_deb_files(path):
    """What a layer of a .deb's files holds, as expected_machine_files()."""
    files = {}
    try:
        data = debfile.DebFile(path).data.tgz()
        for member in data.getmembers():
            name = entry_name(member.name)
            if name is None:
                raise ReleaseError("%s holds %s, outside its root" % (os.path.basename(path), member.name))
            if not name:
                continue
            if member.isreg():
                what = ("file", data.extractfile(member).read())
            elif member.issym():
                what = ("link", member.linkname)
            elif member.isdir():
                what = ("folder", None)
            else:
                raise ReleaseError("%s holds %s, which is not a file, a link or a folder" % (
                    os.path.basename(path), member.name))
            files[name] = (what[0], member.mode & 0o7777, what[1])
    except (debfile.DebError, tarfile.TarError, OSError, KeyError) as error:
        raise ReleaseError("%s cannot be read as a .deb: %s" % (os.path.basename(path), error))
    return files


def members(tar, data, name):
    """A tar's members, and nothing after them but the zeros that end it:
    Python's tarfile stops at the first header it cannot read, where another
    reader may read on."""
    found = tar.getmembers()
    if data[tar.offset:].strip(b"\0"):
        raise ReleaseError("%s holds more than its members: bytes after them that are not the end of a tar" % name)
    return found


def layer_files(data, name):
    """A layer's tar: its path -> (type, mode, bytes or link target). Every
    entry is root's, a file, a link or a folder, once, with nothing else said
    of it (no extended attribute, which could give a program capabilities)."""
    files = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for member in members(tar, data, name):
                path = entry_name(member.name)
                if path is None or not path:
                    raise ReleaseError("%s holds %r, outside its root" % (name, member.name))
                if path in files:
                    raise ReleaseError("%s holds %s twice" % (name, path))
                if member.uid != 0 or member.gid != 0:
                    raise ReleaseError("%s gives %s the owner %d:%d, not root" % (name, path, member.uid, member.gid))
                if set(member.pax_headers) - PAX_KEYS:
                    raise ReleaseError("%s says more of %s than its name, type, mode, owner and time: %s" % (
                        name, path, ", ".join(sorted(set(member.pax_headers) - PAX_KEYS))))
                if member.isreg():
                    what = ("file", tar.extractfile(member).read())
                elif member.islnk():
                    target = entry_name(member.linkname)
                    if target not in files or files[target][0] != "file":
                        raise ReleaseError("%s links %s to %s, which it does not hold before" % (
                            name, path, member.linkname))
                    what = files[target][::2]
                elif member.issym():
                    what = ("link", member.linkname)
                elif member.isdir():
                    what = ("folder", None)
                else:
                    raise ReleaseError("%s holds %s, which is not a file, a link or a folder" % (name, path))
                files[path] = (what[0], member.mode & 0o7777, what[1])
    except (tarfile.TarError, EOFError, OSError) as error:
        raise ReleaseError("%s is not a tar archive: %s" % (name, error))
    return files


def check_layer(files, expected, name, of):
    """A layer's FILES are EXPECTED (of OF), each of the same type, mode and
    bytes, and the folders above them, root's and not writable by others."""
    for path, (kind, mode, content) in files.items():
        if path in expected:
            right = expected[path]
            if kind != right[0]:
                raise ReleaseError("%s holds %s as a %s, not as the %s of %s" % (name, path, kind, right[0], of))
            if mode != right[1]:
                raise ReleaseError("%s gives %s the mode %o, not that of %s, %o" % (name, path, mode, of, right[1]))
            if content != right[2]:
                raise ReleaseError("%s holds %s with other %s than %s" % (
                    name, path, "bytes" if kind == "file" else "a target", of))
        elif kind == "folder" and any(other.startswith(path + "/") for other in expected) and not mode & 0o7022:
            continue
        else:
            raise ReleaseError("%s holds %s, which is not one of %s" % (name, path, of))
    missing = sorted(set(expected) - set(files))
    if missing:
        raise ReleaseError("%s lacks %s of %s" % (name, ", ".join(missing[:5]), of))


def platform_of(description):
    platform = description if isinstance(description, dict) else {}
    parts = [platform.get("os", ""), platform.get("architecture", "")]
    if platform.get("variant"):
        parts.append(platform["variant"])
    return "/".join(parts)


def check_image(archive, debs, zoneinfo):
    """ARCHIVE, the release's OCI archive, as buildah (and tar) must have
    made it: an index.json of one image index, which lists one image of each
    platform of DEBS (a platform, as linux/arm/v7 -> the path of its checked
    .deb), each a manifest, a configuration whose entrypoint is the program
    and two layers: the machine's zone files ZONEINFO (their paths, as
    zone_paths() gives them) and the files of that platform's .deb, with
    their bytes and modes, owned by root, and nothing else. Every digest and
    size is that of what it names, and every blob is named."""
    name = os.path.basename(archive)
    blobs = {}
    top = {}
    data = read(archive, name)
    try:
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for member in members(tar, data, name):
                path = entry_name(member.name)
                if path in ("", "blobs", "blobs/sha256") and member.isdir():
                    continue
                digest = path[len("blobs/sha256/"):] if path and path.startswith("blobs/sha256/") else None
                if not member.isreg() or not (path in ("index.json", "oci-layout")
                                              or (digest and re.fullmatch("[0-9a-f]{64}", digest))):
                    raise ReleaseError("%s holds %s, which is not part of an OCI layout" % (name, member.name))
                content = tar.extractfile(member).read()
                if path in top or digest in blobs:
                    raise ReleaseError("%s holds %s twice" % (name, path))
                if digest:
                    if sha256(content) != digest:
                        raise ReleaseError("%s holds %s, whose digest is sha256:%s" % (name, path, sha256(content)))
                    blobs[digest] = content
                else:
                    top[path] = content
    except (tarfile.TarError, EOFError, OSError) as error:
        raise ReleaseError("%s is not a tar archive: %s" % (name, error))
    used = set()

    def blob(descriptor, media_types, what):
        """The blob that DESCRIPTOR names, of its size and one of MEDIA_TYPES."""
        if not isinstance(descriptor, dict) or descriptor.get("mediaType") not in media_types:
            raise ReleaseError("%s names as %s something of another kind: %s" % (name, what, descriptor))
        digest = descriptor.get("digest", "")
        data = blobs.get(digest[len("sha256:"):]) if digest.startswith("sha256:") else None
        if data is None:
            raise ReleaseError("%s names as %s %s, which it does not hold" % (name, what, digest))
        if descriptor.get("size") != len(data):
            raise ReleaseError("%s gives %s (%s) the size %s, not its own %d" % (
                name, what, digest, descriptor.get("size"), len(data)))
        used.add(digest[len("sha256:"):])
        return data

    def document(data, what):
        try:
            return json.loads(data)
        except ValueError as error:
            raise ReleaseError("%s's %s is not JSON: %s" % (name, what, error))

    if set(top) != {"index.json", "oci-layout"}:
        raise ReleaseError("%s lacks %s" % (name, " and ".join(sorted({"index.json", "oci-layout"} - set(top)))))
    if document(top["oci-layout"], "oci-layout") != {"imageLayoutVersion": "1.0.0"}:
        raise ReleaseError("%s's oci-layout is not that of an OCI layout 1.0.0" % name)
    index = document(top["index.json"], "index.json")
    if not isinstance(index, dict) or index.get("schemaVersion") != 2 or len(index.get("manifests") or []) != 1:
        raise ReleaseError("%s's index.json does not name one image index" % name)
    images = document(blob(index["manifests"][0], [OCI_INDEX], "the image index"), "image index")
    if not isinstance(images, dict) or images.get("schemaVersion") != 2 or images.get("mediaType") != OCI_INDEX:
        raise ReleaseError("%s's image index is not an OCI image index" % name)
    platforms = [platform_of(entry.get("platform")) if isinstance(entry, dict) else ""
                 for entry in images.get("manifests") or []]
    if sorted(platforms) != sorted(debs):
        raise ReleaseError("%s has images of %s, not one of each of %s" % (name, ", ".join(platforms) or "nothing",
                                                                          ", ".join(sorted(debs))))
    zone = expected_machine_files(zoneinfo)
    for entry, platform in zip(images["manifests"], platforms):
        what = "the %s image" % platform
        manifest = document(blob(entry, [OCI_MANIFEST], what), what)
        if not isinstance(manifest, dict) or manifest.get("schemaVersion") != 2 \
                or manifest.get("mediaType") != OCI_MANIFEST:
            raise ReleaseError("%s's %s is not an OCI image manifest" % (name, what))
        config = document(blob(manifest.get("config"), [OCI_CONFIG], "the configuration of " + what),
                          "configuration of " + what)
        if not isinstance(config, dict) or platform_of(config) != platform:
            raise ReleaseError("%s's configuration of %s is of the platform %s" % (
                name, what, platform_of(config) if isinstance(config, dict) else "none"))
        runtime = config.get("config") or {}
        # A newer buildah (Debian 13's) names the working folder, the root.
        if runtime.get("WorkingDir") in ("/", ""):
            runtime = {key: value for key, value in runtime.items() if key != "WorkingDir"}
        if runtime.get("Entrypoint") != ENTRYPOINT or set(runtime) - IMAGE_CONFIG_KEYS:
            raise ReleaseError("%s's %s runs %s, with %s set: not only its entrypoint, %s" % (
                name, what, runtime.get("Entrypoint"), ", ".join(sorted(set(runtime) - IMAGE_CONFIG_KEYS)) or "nothing else",
                json.dumps(ENTRYPOINT)))
        layers = manifest.get("layers") or []
        if len(layers) != 2:
            raise ReleaseError("%s's %s has %d layers, not two (the zone files, then the package's files)" % (
                name, what, len(layers)))
        tars = []
        for number, (layer, of) in enumerate(zip(layers, ("the zone files", os.path.basename(debs[platform])))):
            shown = "%s's layer %d of %s (%s)" % (name, number + 1, what, layer.get("digest")
                                                  if isinstance(layer, dict) else layer)
            data = blob(layer, OCI_LAYERS, "layer %d of %s" % (number + 1, what))
            tars.append(decompressed(data, OCI_LAYERS[layer["mediaType"]], shown))
            expected = zone if number == 0 else expected_deb_files(debs[platform])
            check_layer(layer_files(tars[-1], shown), expected, shown, of)
        rootfs = config.get("rootfs") or {}
        if rootfs.get("type") != "layers" or rootfs.get("diff_ids") != ["sha256:" + sha256(data) for data in tars]:
            raise ReleaseError("%s's configuration of %s gives its layers other digests than theirs" % (name, what))
    unused = sorted(set(blobs) - used)
    if unused:
        raise ReleaseError("%s holds blobs that nothing names: %s" % (name, ", ".join(unused)))

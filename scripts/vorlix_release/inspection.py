"""The release's own checks of the files a target makes, run before any of
them is signed: each is read by this code alone (python3-debian for a
.deb, rpm's own Python binding for an .rpm, zipfile for a .zip, msi.py for
an .msi), never by a tool, and has to be exactly what the target packages:
the package's name, machine and version, every file it installs with its
type, mode and owner, no script that runs when it is installed or removed,
and, for Windows, one Vorlix.exe in the .zip and the .msi alike.

    inspection.check(target, paths, version, epoch, expected_program=None)

A file that is not what its target makes stops the release, named with
what is wrong with it, as a ReleaseError.
"""

import hashlib
import os
import posixpath
import re
import stat
import tarfile
import time
import zipfile

from . import msi
from .errors import ReleaseError

PACKAGE = "vorlix"
PROGRAM = "Vorlix"
WINDOWS_PROGRAM = "Vorlix.exe"
DIRECTORY, FILE, LINK = "folder", "file", "link"

# What every package for a POSIX system installs: (type, mode or link target).
POSIX_FILES = {
    "/usr/bin/Vorlix": (FILE, 0o755),
    "/usr/bin/vorlix": (LINK, "Vorlix"),
    "/usr/share/man/man1/Vorlix.1.gz": (FILE, 0o644),
    "/usr/share/man/man1/vorlix.1.gz": (LINK, "Vorlix.1.gz"),
}
DEB_FILES = dict(POSIX_FILES, **{
    "/usr/share/doc/vorlix/copyright": (FILE, 0o644),
    "/usr/share/doc/vorlix/changelog.gz": (FILE, 0o644),
    "/usr/share/doc/vorlix/THIRD-PARTY-NOTICES.txt": (FILE, 0o644),
    "/usr/share/lintian/overrides/vorlix": (FILE, 0o644),
})
RPM_FILES = dict(POSIX_FILES, **{
    "/usr/share/licenses/vorlix": (DIRECTORY, 0o755),
    "/usr/share/licenses/vorlix/LICENSE": (FILE, 0o644),
    "/usr/share/licenses/vorlix/THIRD-PARTY-NOTICES.txt": (FILE, 0o644),
})
WINDOWS_FILES = {
    WINDOWS_PROGRAM: 0o755,
    "Vorlix-help.txt": 0o644,
    "LICENSE.txt": 0o644,
    "THIRD-PARTY-NOTICES.txt": 0o644,
}

# The fields of a .deb's control file, and nothing else: no Pre-Depends,
# Conflicts, Breaks, Replaces, Provides or Essential, which would reach
# other packages of the system it is installed on.
DEB_FIELDS = {"Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Depends", "Built-Using",
              "Section", "Priority", "Description"}
# A .deb's control archive: its control file and the digests of its files;
# no maintainer script, conffiles, triggers or anything else dpkg acts on.
DEB_CONTROL_MEMBERS = {"control", "md5sums"}

# What each package architecture's executable says in its ELF header:
# class (32 or 64 bits), byte order and machine number. Hard and soft
# float share one header.
ELF_MACHINES = {
    "amd64": (64, "little", 62), "x86_64": (64, "little", 62),
    "i386": (32, "little", 3),
    "arm64": (64, "little", 183), "aarch64": (64, "little", 183),
    "armhf": (32, "little", 40), "armel": (32, "little", 40), "armv7hl": (32, "little", 40),
    "ppc64el": (64, "little", 21), "ppc64le": (64, "little", 21),
    "s390x": (64, "big", 22),
    "riscv64": (64, "little", 243),
    "mips64el": (64, "little", 8),
    "mipsel": (32, "little", 8),
}
PE_X64 = 0x8664
# OpenPGP's number for SHA-256, which rpm's headers use for their digests.
SHA256_ALGORITHM = 8

# The streams of the installer: its tables that hold rows, its string
# pool, its summary and its cabinet. A custom action, a binary it runs, a
# service or a registry key would each add a table's stream; a signature
# adds the last two.
MSI_STREAMS = {"!_Columns", "!_StringData", "!_StringPool", "!_Tables", "!LaunchCondition",
               "!AdminExecuteSequence", "!AdminUISequence", "!AdvtExecuteSequence", "!FeatureComponents",
               "!Feature", "!Media", "!Directory", "!File", "!Environment", "!InstallExecuteSequence",
               "!InstallUISequence", "!Component", "!Upgrade", "!Property", "!MsiFileHash",
               "\x05SummaryInformation", "vorlix.cab"}
MSI_SIGNATURE_STREAMS = {"\x05DigitalSignature", "\x05MsiDigitalSignatureEx"}


def fail(path, what):
    raise ReleaseError("%s is not what its target packages: %s" % (os.path.basename(path), what))


def check(target, paths, version, epoch, expected_program=None):
    """Checks every file of TARGET (targets.Target), at PATHS, which are
    named as target.files names them, against what that target makes at
    VERSION from a commit of time EPOCH. EXPECTED_PROGRAM, where given, is
    the path of the Vorlix.exe that the Windows packages must both hold
    (the one about to be signed, or the signed one packed again); without
    it, the two must hold the same one."""
    names = sorted(os.path.basename(path) for path in paths)
    if names != sorted(target.files):
        raise ReleaseError("the %s target makes %s; the files to check are %s"
                           % (target.name, ", ".join(sorted(target.files)), ", ".join(names) or "none"))
    programs = {}
    for path in paths:
        name = os.path.basename(path)
        if name.endswith(".deb"):
            check_deb(path, name, version, epoch)
        elif name.endswith(".rpm"):
            check_rpm(path, name, version, epoch)
        elif name.endswith(".zip"):
            programs[path] = check_zip(path, version, epoch)
        elif name.endswith(".msi"):
            programs[path] = check_msi(path, version, epoch)
        else:
            fail(path, "no kind of package that the release knows")
    if expected_program is not None:
        with open(expected_program, "rb") as file:
            expected = {WINDOWS_PROGRAM: file.read()}
        for path, held in programs.items():
            if held[WINDOWS_PROGRAM] != expected[WINDOWS_PROGRAM]:
                fail(path, "its Vorlix.exe (sha256 %s) is not %s (sha256 %s)"
                     % (sha256(held[WINDOWS_PROGRAM]), expected_program, sha256(expected[WINDOWS_PROGRAM])))
    zips = [path for path in programs if path.endswith(".zip")]
    for path in programs:
        if path.endswith(".msi") and zips:
            for member in sorted(WINDOWS_FILES):
                if programs[path][member] != programs[zips[0]][member]:
                    fail(path, "its %s (sha256 %s) is not the one in %s (sha256 %s)"
                         % (member, sha256(programs[path][member]), os.path.basename(zips[0]),
                            sha256(programs[zips[0]][member])))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_architecture(name, pattern):
    match = re.fullmatch(pattern, name)
    return match.group(1) if match else None


def check_machine(path, member, data, architecture):
    """The program is built for the machine that the package names."""
    expected = ELF_MACHINES.get(architecture)
    if expected is None:
        fail(path, "no machine is known for its architecture %s" % architecture)
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        fail(path, "%s is not an ELF executable" % member)
    order = {1: "little", 2: "big"}[data[5]]
    found = ({1: 32, 2: 64}[data[4]], order, int.from_bytes(data[18:20], order))
    if found != expected:
        fail(path, "it says %s, but %s is built for %s-bit %s-endian machine %d"
             % (architecture, member, found[0], found[1], found[2]))


def check_pe(path, member, data):
    pe = int.from_bytes(data[0x3C:0x40], "little") if data[:2] == b"MZ" else -1
    if pe < 0 or data[pe:pe + 4] != b"PE\0\0":
        fail(path, "its %s is not a Windows executable" % member)
    machine = int.from_bytes(data[pe + 4:pe + 6], "little")
    if machine != PE_X64:
        fail(path, "its %s is built for machine %#x, not x64" % (member, machine))


def describe(kind, value):
    return "a %s of mode %04o" % (kind, value) if isinstance(value, int) else "a link to %s" % value


def compare_files(path, found, expected):
    """FOUND and EXPECTED: {name: (type, mode or link target)}."""
    extra = sorted(set(found) - set(expected))
    missing = sorted(set(expected) - set(found))
    if extra:
        fail(path, "it holds %s, which no package of the target holds" % ", ".join(extra))
    if missing:
        fail(path, "it lacks %s" % ", ".join(missing))
    for name in sorted(expected):
        if found[name] != expected[name]:
            fail(path, "%s is %s, not %s" % (name, describe(*found[name]), describe(*expected[name])))


# .deb

def with_folders(files):
    """FILES and every folder above them, as a .deb holds them."""
    entries = dict(files)
    for name in files:
        folder = posixpath.dirname(name)
        while folder != "/":
            entries.setdefault(folder, (DIRECTORY, 0o755))
            folder = posixpath.dirname(folder)
    entries["/"] = (DIRECTORY, 0o755)
    return entries


def deb_member_name(name):
    """/usr/bin/Vorlix for ./usr/bin/Vorlix, / for the top folder; a name
    not under ./ keeps what it is, so that it is never one expected."""
    if name in (".", "./"):
        return "/"
    name = name[:-1] if name.endswith("/") else name
    return name[1:] if name.startswith("./") else "?" + name


def installed_size(members):
    """Installed-Size as dpkg-gencontrol counts it: each file and link
    rounded up to a whole KiB (a link counts its target's name), each
    folder one."""
    total = 0
    for member in members:
        if member.isdir():
            total += 1
        elif member.issym():
            total += -(-len(member.linkname) // 1024)
        else:
            total += -(-member.size // 1024)
    return total


def binding(module, package, path):
    """A module of Debian's Python that reading PATH needs."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        raise ReleaseError("reading %s needs %s (%s)" % (os.path.basename(path), module, package))


def check_deb(path, name, version, epoch):
    arfile = binding("debian.arfile", "python3-debian", path)
    debfile = binding("debian.debfile", "python3-debian", path)

    architecture = file_architecture(name, r"vorlix_[0-9.]+_([a-z0-9]+)\.deb")
    try:
        package = debfile.DebFile(path)
        members = package.getnames()
        control_archive = package.control.tgz()
        control_members = control_archive.getmembers()
        fields = package.debcontrol()
        data_archive = package.data.tgz()
        data = data_archive.getmembers()
    except (OSError, EOFError, ValueError, KeyError, tarfile.TarError, arfile.ArError, debfile.DebError) as error:
        fail(path, "it cannot be read as a .deb (%s)" % error)
    if package.version != b"2.0" or members[0] != "debian-binary" or len(members) != 3 \
            or not members[1].startswith("control.tar") or not members[2].startswith("data.tar"):
        fail(path, "it is not a plain binary package: its members are %s" % " ".join(members))

    control_names = set()
    for member in control_members:
        member_name = posixpath.normpath(member.name)
        if member_name == ".":
            continue
        if not member.isfile() or member_name not in DEB_CONTROL_MEMBERS:
            fail(path, "its control archive holds %s; a package of the target has no maintainer script, "
                 "conffiles or triggers" % member.name)
        control_names.add(member_name)
    if control_names != DEB_CONTROL_MEMBERS:
        fail(path, "its control archive lacks %s" % " ".join(sorted(DEB_CONTROL_MEMBERS - control_names)))

    for field, expected in (("Package", PACKAGE), ("Version", version), ("Architecture", architecture),
                            ("Depends", "tzdata")):
        if fields.get(field) != expected:
            fail(path, "its %s is %s, not %s" % (field, fields.get(field), expected))
    unexpected = sorted(set(fields) - DEB_FIELDS)
    if unexpected:
        fail(path, "its control file has the fields %s, which the target's packages have not"
             % ", ".join(unexpected))
    if fields.get("Installed-Size") != str(installed_size(data)):
        fail(path, "it gives Installed-Size %s; what it holds counts %d KiB"
             % (fields.get("Installed-Size"), installed_size(data)))

    found, contents_of = {}, {}
    for member in data:
        member_name = deb_member_name(member.name)
        if member_name in found:
            fail(path, "it holds %s twice" % member_name)
        if member.uid != 0 or member.gid != 0 or member.uname != "root" or member.gname != "root":
            fail(path, "%s belongs to %s:%s (%d:%d), not root" % (member_name, member.uname, member.gname,
                                                                  member.uid, member.gid))
        if member.mtime != epoch:
            fail(path, "%s has the time %d, not the commit's %d" % (member_name, member.mtime, epoch))
        if member.pax_headers:
            fail(path, "%s carries extended attributes %s" % (member_name, " ".join(sorted(member.pax_headers))))
        if member.isdir():
            found[member_name] = (DIRECTORY, member.mode)
        elif member.issym():
            found[member_name] = (LINK, member.linkname)
        elif member.isreg():
            found[member_name] = (FILE, member.mode)
            contents_of[member_name] = data_archive.extractfile(member).read()
        else:
            fail(path, "%s is neither a file, a folder nor a link" % member_name)
    compare_files(path, found, with_folders(DEB_FILES))

    digests = {"/" + name.decode(): digest for name, digest in package.md5sums().items()}
    if set(digests) != set(contents_of):
        fail(path, "its md5sums lists %s, not the files it holds" % " ".join(sorted(digests)))
    for member_name, data_bytes in contents_of.items():
        if hashlib.md5(data_bytes).hexdigest() != digests[member_name]:
            fail(path, "%s is not the file its md5sums names" % member_name)
    check_machine(path, "/usr/bin/" + PROGRAM, contents_of["/usr/bin/" + PROGRAM], architecture)


# .rpm

def rpm_script_tags(rpm):
    """Every tag of a header that holds a scriptlet, its interpreter or a
    trigger: none of the target's packages has one."""
    tags = [name for name in dir(rpm)
            if re.match(r"RPMTAG_(PRE|POST|VERIFYSCRIPT|TRIGGER|FILETRIGGER|TRANSFILETRIGGER)", name)
            and name != "RPMTAG_PREFIXES"]
    return sorted(tags)


def rpm_value(header, tag):
    value = header[tag]
    return value if value not in (None, "", b"", []) else None


def read_rpm(path):
    """An .rpm's header, where its payload starts, and its payload."""
    rpm = binding("rpm", "python3-rpm", path)
    transactions = rpm.TransactionSet()
    # The signature is the release's to make: it is read over, but the
    # header's and the payload's digests are checked.
    transactions.setVSFlags(rpm._RPMVSF_NOSIGNATURES)
    with open(path, "rb") as file:
        try:
            header = transactions.hdrFromFdno(file.fileno())
        except rpm.error as error:
            fail(path, "it cannot be read as an .rpm (%s)" % error)
        return header, file.tell(), file.read()


def check_rpm(path, name, version, epoch):
    rpm = binding("rpm", "python3-rpm", path)

    match = re.fullmatch(r"vorlix-[0-9.]+-([0-9]+)\.([a-z0-9_]+)\.rpm", name)
    release, architecture = match.groups() if match else (None, None)
    header, payload_start, payload = read_rpm(path)
    if header.isSource():
        fail(path, "it is a source package")

    def text(tag):
        value = header[tag]
        return value.decode(errors="replace") if isinstance(value, bytes) else value

    for what, tag, expected in (("name", rpm.RPMTAG_NAME, PACKAGE), ("version", rpm.RPMTAG_VERSION, version),
                                ("release", rpm.RPMTAG_RELEASE, release), ("arch", rpm.RPMTAG_ARCH, architecture),
                                ("operating system", rpm.RPMTAG_OS, "linux"), ("epoch", rpm.RPMTAG_EPOCH, None),
                                ("build time", rpm.RPMTAG_BUILDTIME, epoch),
                                ("payload format", rpm.RPMTAG_PAYLOADFORMAT, "cpio"),
                                ("payload compressor", rpm.RPMTAG_PAYLOADCOMPRESSOR, "gzip")):
        if text(tag) != expected:
            fail(path, "its %s is %s, not %s" % (what, text(tag), expected))
    for tag in rpm_script_tags(rpm):
        if rpm_value(header, getattr(rpm, tag)) is not None:
            fail(path, "it has a %s (%s); no package of the target runs anything when it is installed or removed"
                 % (tag[len("RPMTAG_"):].lower(), str(header[getattr(rpm, tag)])[:80]))
    requires = {name for name in header[rpm.RPMTAG_REQUIRENAME] if not name.startswith("rpmlib(")}
    if requires != {"tzdata"}:
        fail(path, "it requires %s, not tzdata alone" % ", ".join(sorted(requires)))
    provides = [name for name in header[rpm.RPMTAG_PROVIDENAME]
                if name != PACKAGE and not name.startswith(PACKAGE + "(")]
    if provides:
        fail(path, "it provides %s" % ", ".join(provides))
    for tag in ("OBSOLETENAME", "CONFLICTNAME", "RECOMMENDNAME", "SUGGESTNAME", "SUPPLEMENTNAME", "ENHANCENAME",
                "ORDERNAME"):
        named = rpm_value(header, getattr(rpm, "RPMTAG_" + tag))
        if named is not None:
            fail(path, "its %s names %s" % (tag[:-len("NAME")].lower(), ", ".join(named)))
    if header[rpm.RPMTAG_PREFIXES] != ["/usr"]:
        fail(path, "it is relocatable from %s, not from /usr" % header[rpm.RPMTAG_PREFIXES])
    if header[rpm.RPMTAG_FILEDIGESTALGO] != SHA256_ALGORITHM \
            or header[rpm.RPMTAG_PAYLOADDIGESTALGO] != SHA256_ALGORITHM:
        fail(path, "its digests are not SHA-256")
    if header[rpm.RPMTAG_PAYLOADDIGEST] != [sha256(payload)]:
        fail(path, "its payload is not the one its header names")

    files = rpm.files(header)
    found = {}
    allowed_flags = rpm.RPMFILE_DOC | rpm.RPMFILE_LICENSE
    for entry in files:
        mode = entry.mode
        if entry.user != "root" or entry.group != "root":
            fail(path, "%s belongs to %s:%s, not root" % (entry.name, entry.user, entry.group))
        if entry.fflags & ~allowed_flags:
            fail(path, "%s is marked %#x (a configuration file, a ghost or the like)" % (entry.name, entry.fflags))
        if entry.caps:
            fail(path, "%s carries the capabilities %s" % (entry.name, entry.caps))
        if entry.mtime != epoch:
            fail(path, "%s has the time %d, not the commit's %d" % (entry.name, entry.mtime, epoch))
        if stat.S_ISDIR(mode):
            found[entry.name] = (DIRECTORY, stat.S_IMODE(mode))
        elif stat.S_ISLNK(mode):
            found[entry.name] = (LINK, entry.linkto)
        elif stat.S_ISREG(mode):
            found[entry.name] = (FILE, stat.S_IMODE(mode))
        else:
            fail(path, "%s is neither a file, a folder nor a link" % entry.name)
    compare_files(path, found, RPM_FILES)

    # What the payload holds is what the header lists, file by file.
    digests = {entry.name: entry.digest for entry in files if stat.S_ISREG(entry.mode)}
    unpacked = {}
    with open(path, "rb") as file:
        file.seek(payload_start)
        try:
            stream = rpm.fd(file.fileno(), "r", flags=header[rpm.RPMTAG_PAYLOADCOMPRESSOR])
            archive = files.archive(stream)
            for entry in archive:
                if stat.S_ISREG(entry.mode):
                    unpacked[entry.name] = archive.read()
        except (rpm.error, OSError) as error:
            fail(path, "its payload cannot be read (%s)" % error)
    for entry_name, digest in digests.items():
        if entry_name not in unpacked or sha256(unpacked[entry_name]) != digest:
            fail(path, "its payload's %s is not the file its header names" % entry_name)
    check_machine(path, "/usr/bin/" + PROGRAM, unpacked["/usr/bin/" + PROGRAM], architecture)


# .zip

def zip_time(epoch):
    """A zip entry's time for EPOCH: UTC, in two-second steps."""
    utc = time.gmtime(epoch)
    return utc[:5] + (utc.tm_sec // 2 * 2,)


def check_zip(path, version, epoch):
    """Returns {member: bytes} of the Windows files it holds."""
    top = "vorlix-%s-win64/" % version
    held = {}
    try:
        with zipfile.ZipFile(path) as archive:
            entries = archive.infolist()
            if archive.comment:
                fail(path, "it carries a comment")
            if not entries or entries[0].header_offset != 0:
                fail(path, "something stands before its first member")
            for entry in entries:
                if not entry.filename.startswith(top) or "/" in entry.filename[len(top):]:
                    fail(path, "it holds %s, outside %s" % (entry.filename, top))
                member = entry.filename[len(top):]
                if member not in WINDOWS_FILES:
                    fail(path, "it holds %s, which no package of the target holds" % entry.filename)
                if member in held:
                    fail(path, "it holds %s twice" % entry.filename)
                mode = entry.external_attr >> 16
                if entry.create_system != 3 or mode != stat.S_IFREG | WINDOWS_FILES[member]:
                    fail(path, "%s has the mode %06o, not a file of mode %04o"
                         % (entry.filename, mode, WINDOWS_FILES[member]))
                if entry.flag_bits & 0x1:
                    fail(path, "%s is encrypted" % entry.filename)
                if entry.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                    fail(path, "%s is compressed with method %d" % (entry.filename, entry.compress_type))
                if entry.date_time != zip_time(epoch):
                    fail(path, "%s has the time %s, not the commit's" % (entry.filename, entry.date_time))
                held[member] = archive.read(entry)
    except (OSError, EOFError, zipfile.BadZipFile, NotImplementedError) as error:
        fail(path, "it cannot be read as a .zip (%s)" % error)
    missing = sorted(set(WINDOWS_FILES) - set(held))
    if missing:
        fail(path, "it lacks %s" % ", ".join(top + name for name in missing))
    check_pe(path, WINDOWS_PROGRAM, held[WINDOWS_PROGRAM])
    return held


# .msi

def check_msi(path, version, epoch):
    """Returns {member: bytes} of the files it installs."""
    binding("olefile", "python3-olefile", path)
    try:
        installer = msi.Installer(path)
        streams = set(installer.streams())
        unexpected = sorted(streams - MSI_STREAMS - MSI_SIGNATURE_STREAMS)
        if unexpected:
            fail(path, "it holds the streams %s, which the target's installer has not (a custom action, a "
                 "binary, a service or a registry key)" % ", ".join(map(repr, unexpected)))
        missing = sorted(MSI_STREAMS - streams)
        if missing:
            fail(path, "it lacks the streams %s" % ", ".join(map(repr, missing)))
        properties = {row["Property"]: row["Value"] for row in installer.table("Property")}
        files = installer.table("File")
        media = installer.table("Media")
        environment = installer.table("Environment")
        actions = {row["Action"] for row in installer.table("InstallExecuteSequence")}
        summary = installer.summary()
        cabinet = msi.cabinet_files(installer.stream("vorlix.cab"))
    except msi.FormatError as error:
        fail(path, "it cannot be read as an installer (%s)" % error)
    if properties.get("ProductVersion") != version:
        fail(path, "its ProductVersion is %s, not %s" % (properties.get("ProductVersion"), version))
    if properties.get("ProductName") != "Vorlix":
        fail(path, "its ProductName is %s, not Vorlix" % properties.get("ProductName"))
    for what, number in (("made", msi.CREATED), ("last saved", msi.SAVED)):
        if summary.get(number) != epoch + msi.SECONDS_BEFORE_1970:
            fail(path, "its summary says it was %s at %s seconds after 1601, not at the commit's time %d"
                 % (what, summary.get(number), epoch))
    template = summary.get(msi.TEMPLATE, b"")
    template = template.decode("latin-1") if isinstance(template, bytes) else str(template)
    if not template.startswith("x64;"):
        fail(path, "it is for the platform %s, not x64" % template)
    if [(row["Name"], row["Value"]) for row in environment] != [("=-*PATH", "[~];[INSTALLDIR]")]:
        fail(path, "it sets the environment %s, not its folder on PATH" % environment)
    for action in ("WriteEnvironmentStrings", "RemoveEnvironmentStrings"):
        if action not in actions:
            fail(path, "it does not run %s" % action)
    held = {}
    for row in files:
        # A long name stands after a short one: SHORT~1.TXT|long-name.txt
        member = row["FileName"].split("|")[-1]
        if member not in WINDOWS_FILES:
            fail(path, "it installs %s, which no package of the target holds" % member)
        if member in held:
            fail(path, "it installs %s twice" % member)
        if row["File"] not in cabinet:
            fail(path, "its cabinet lacks %s" % row["File"])
        data = cabinet.pop(row["File"])
        if len(data) != row["FileSize"]:
            fail(path, "its %s holds %d bytes; its File table says %d" % (member, len(data), row["FileSize"]))
        held[member] = data
    if cabinet:
        fail(path, "its cabinet holds %s, which it does not install" % ", ".join(sorted(cabinet)))
    missing = sorted(set(WINDOWS_FILES) - set(held))
    if missing:
        fail(path, "it lacks %s" % ", ".join(missing))
    if [(row["Cabinet"], row["LastSequence"]) for row in media] != [("#vorlix.cab", len(files))]:
        fail(path, "its media are %s, not its one cabinet" % media)
    check_pe(path, WINDOWS_PROGRAM, held[WINDOWS_PROGRAM])
    return held

"""The release's own checks of a target's files before they are signed:
packages made as the target makes them pass, unsigned and signed, and
each fault (another package in a target's place, a scriptlet, another
machine, an extra file, a setuid mode, another program) fails, naming the
file and the fault.

The packages are made here with the tools and the packaging steps the
build uses (dpkg-deb, rpmbuild, packaging/windows/normalise_zip.py and
packaging/windows/msi.cmake with wixl and msibuild), from the files that a
target installs; the released packages themselves are held to the same
checks by tests/release/checks/test_inspection.py."""

import gzip
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import zipfile

import pytest

from suite import TOP, lacks, needs
from vorlix_release import inspection, targets
from vorlix_release.errors import ReleaseError

VERSION = "1.0.0"
EPOCH = 1797579261
DEFAULT = targets.parse_listing("default", "vorlix_1.0.0_amd64.deb\nvorlix-1.0.0-1.x86_64.rpm\n")
ARM64 = targets.parse_listing("linux-arm64", "vorlix_1.0.0_arm64.deb\nvorlix-1.0.0-1.aarch64.rpm\n")
WINDOWS = targets.parse_listing("windows", "vorlix-1.0.0-win64.zip\nvorlix-1.0.0-win64.msi\n")
MACHINES = {"amd64": (2, 1, 62), "x86_64": (2, 1, 62), "arm64": (2, 1, 183), "aarch64": (2, 1, 183)}


def elf(architecture):
    """An ELF header for ARCHITECTURE's machine, which is all the check reads."""
    bits, order, machine = MACHINES[architecture]
    return b"\x7fELF" + bytes([bits, order, 1]) + bytes(9) + struct.pack("<HH", 2, machine) + bytes(44)


def pe(marker=b"unsigned"):
    """A PE header for x64, with MARKER after it so that two can differ."""
    header = bytearray(512)
    header[:2] = b"MZ"
    header[0x3C:0x40] = struct.pack("<I", 0x40)
    header[0x40:0x46] = b"PE\0\0" + struct.pack("<H", 0x8664)
    return bytes(header) + marker


def needs_module(module, package):
    """Skips the calling case where Debian's Python lacks MODULE."""
    try:
        __import__(module)
    except ImportError:
        lacks("%s, for %s" % (package, module))


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    assert result.returncode == 0, "%s: %s%s" % (command, result.stdout, result.stderr)
    return result


def stamp(tree):
    for where, folders, files in os.walk(tree):
        for name in folders + files:
            os.utime(os.path.join(where, name), (EPOCH, EPOCH), follow_symlinks=False)
    os.utime(tree, (EPOCH, EPOCH))


def posix_tree(root, architecture, extra=None, modes=None):
    """What a .deb or an .rpm of the target installs, below ROOT."""
    files = {"usr/bin/Vorlix": (elf(architecture), 0o755),
             "usr/share/man/man1/Vorlix.1.gz": (gzip.compress(b".TH VORLIX 1\n", mtime=0), 0o644)}
    files.update(extra or {})
    for name, (data, mode) in files.items():
        write(os.path.join(root, name), data, (modes or {}).get(name, mode))
    os.symlink("Vorlix", os.path.join(root, "usr/bin/vorlix"))
    os.symlink("Vorlix.1.gz", os.path.join(root, "usr/share/man/man1/vorlix.1.gz"))


def installed_size(tree):
    """dpkg-gencontrol's count: each folder one KiB, the top too; each file
    and link rounded up to whole KiB."""
    size = 1
    for where, folders, files in os.walk(tree):
        if os.path.relpath(where, tree).split(os.sep)[0] == "DEBIAN":
            continue
        for name in folders + files:
            path = os.path.join(where, name)
            if name == "DEBIAN" and where == tree:
                continue
            if os.path.islink(path):
                size += -(-len(os.readlink(path)) // 1024)
            elif os.path.isdir(path):
                size += 1
            else:
                size += -(-os.path.getsize(path) // 1024)
    return size


def make_deb(folder, name="vorlix_1.0.0_amd64.deb", package="vorlix", architecture="amd64", version=VERSION,
             program_for=None, extra=None, modes=None, control=None, owner=None, fields=""):
    """A .deb as the target's package step makes it, or with one fault."""
    needs("dpkg-deb")
    needs_module("debian.debfile", "python3-debian")
    stage = os.path.join(folder, name + ".tree")
    doc = "usr/share/doc/vorlix/"
    posix_tree(stage, program_for or architecture, dict({
        doc + "copyright": (b"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0o644),
        doc + "changelog.gz": (gzip.compress(b"vorlix (1.0.0) unstable; urgency=low\n", mtime=0), 0o644),
        doc + "THIRD-PARTY-NOTICES.txt": (b"musl: MIT\n", 0o644),
        "usr/share/lintian/overrides/vorlix": (b"vorlix: statically-linked-binary\n", 0o644)}, **(extra or {})),
        modes)
    sums = []
    for where, _, files in sorted(os.walk(stage)):
        for file_name in sorted(files):
            path = os.path.join(where, file_name)
            if not os.path.islink(path):
                with open(path, "rb") as file:
                    sums.append("%s  %s\n" % (hashlib.md5(file.read()).hexdigest(), os.path.relpath(path, stage)))
    write(os.path.join(stage, "DEBIAN", "md5sums"), "".join(sums).encode())
    for member, (data, mode) in (control or {}).items():
        write(os.path.join(stage, "DEBIAN", member), data, mode)
    write(os.path.join(stage, "DEBIAN", "control"), (textwrap.dedent("""\
        Package: %s
        Version: %s
        Architecture: %s
        Maintainer: Vorlix developers <vorlix@example.org>
        Installed-Size: %d
        Depends: tzdata
        Built-Using: musl (= 1.2.3-1)
        Section: utils
        Priority: optional
        %sDescription: tells through its exit code whether the local time is inside a window
         The program is statically linked.
        """) % (package, version, architecture, installed_size(stage), fields)).encode())
    # Root gives the program away; a user without root owns all of it.
    if owner is not None and os.geteuid() == 0:
        os.lchown(os.path.join(stage, "usr/bin/Vorlix"), owner, owner)
    stamp(stage)
    path = os.path.join(folder, name)
    run(["dpkg-deb"] + (["--root-owner-group"] if owner is None else []) + ["-Zgzip", "--build", stage, path],
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
    return path


def make_rpm(folder, name="vorlix-1.0.0-1.x86_64.rpm", package="vorlix", architecture="x86_64", version=VERSION,
             extra=None, modes=None, scripts="", attributes=None):
    """An .rpm as the target's package step makes it (rpmbuild, with what
    packaging.cmake asks of it), or with one fault."""
    needs("rpmbuild")
    needs_module("rpm", "python3-rpm")
    work = os.path.join(folder, name + ".work")
    stage = os.path.join(work, "stage")
    licences = "usr/share/licenses/vorlix/"
    posix_tree(stage, {"x86_64": "amd64"}.get(architecture, architecture), dict({
        licences + "LICENSE": (b"MIT License\n", 0o644),
        licences + "THIRD-PARTY-NOTICES.txt": (b"musl: MIT\n", 0o644)}, **(extra or {})))
    stamp(stage)
    listed = ["%s%s/%s" % ((attributes or {}).get(name, ""), "%%attr(%04o,root,root) " % mode if mode else "", name)
              for name, mode in (extra_files(extra, modes))]
    spec = os.path.join(work, "vorlix.spec")
    write(spec, textwrap.dedent("""\
        %%global __os_install_post %%{nil}
        %%define _build_id_links none
        %%define debug_package %%{nil}
        %%define _buildhost vorlix
        %%define use_source_date_epoch_as_buildtime 1
        %%define clamp_mtime_to_source_date_epoch 1
        Name: %s
        Version: %s
        Release: 1
        Summary: Tells through its exit code whether the local time is inside a window
        License: MIT
        Prefix: /usr
        Requires: tzdata
        AutoReqProv: no
        %%description
        The program is statically linked.
        %%install
        cp -a %s/. %%{buildroot}/
        %s
        %%files
        %%defattr(-,root,root,-)
        %s
        /usr/bin/vorlix
        %%dir /usr/share/licenses/vorlix
        %%license /usr/share/licenses/vorlix/LICENSE
        %%license /usr/share/licenses/vorlix/THIRD-PARTY-NOTICES.txt
        %%doc /usr/share/man/man1/Vorlix.1.gz
        %%doc /usr/share/man/man1/vorlix.1.gz
        """) % (package, version, stage, scripts, "\n".join(listed)))
    run(["rpmbuild", "-bb", "--target", architecture, "--define", "_topdir " + work,
         "--define", "_rpmdir " + work, "--define", "_binary_payload w9.gzdio", spec],
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
    made = os.path.join(work, architecture, "%s-%s-1.%s.rpm" % (package, version, architecture))
    path = os.path.join(folder, name)
    shutil.move(made, path)
    return path


def extra_files(extra, modes):
    """The program and the extra files, each with the mode it is listed with."""
    names = ["usr/bin/Vorlix"] + sorted(extra or {})
    return [(name, (modes or {}).get(name)) for name in names]


WINDOWS_TEXTS = {"Vorlix-help.txt": b"Vorlix time1 time2\r\n", "LICENSE.txt": b"MIT License\r\n",
                 "THIRD-PARTY-NOTICES.txt": b"musl: MIT\r\n"}


def make_zip(folder, program=None, extra=None, modes=None, normalised=True, epoch=EPOCH):
    """The .zip as CPack makes it and normalise_zip.py writes it again, or,
    not normalised, with the modes given."""
    top = "vorlix-%s-win64/" % VERSION
    files = dict(WINDOWS_TEXTS, **{"Vorlix.exe": program or pe()}, **(extra or {}))
    path = os.path.join(folder, "vorlix-1.0.0-win64.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            entry = zipfile.ZipInfo(top + name, date_time=(2026, 12, 18, 7, 34, 20))
            entry.create_system = 3
            mode = (modes or {}).get(name, 0o755 if name.endswith(".exe") else 0o644)
            entry.external_attr = (stat.S_IFREG | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    if normalised:
        run([sys.executable, os.path.join(TOP, "packaging", "windows", "normalise_zip.py"), "--epoch", str(epoch),
             path])
    return path


def make_msi(folder, program=None, queries=(), epoch=EPOCH, wixl=None):
    """The .msi as packaging/windows/msi.cmake makes it, with wixl and
    msibuild, then QUERIES run on it with msibuild."""
    needs("wixl", "msibuild", "cmake", "faketime")
    needs_module("olefile", "python3-olefile")
    staging = os.path.join(folder, "msi.staging")
    for name, data in dict(WINDOWS_TEXTS, **{"Vorlix.exe": program or pe()}).items():
        write(os.path.join(staging, name), data)
    faketime = shutil.which("faketime")
    run(["cmake", "-DCPACK_TEMPORARY_DIRECTORY=" + staging, "-DCPACK_PACKAGE_DIRECTORY=" + folder,
         "-DCPACK_PACKAGE_FILE_NAME=vorlix-%s-win64" % VERSION, "-DCPACK_PACKAGE_VERSION=" + VERSION,
         "-DCPACK_VORLIX_SOURCE_DIR=" + TOP, "-DCPACK_VORLIX_WIXL=" + (wixl or shutil.which("wixl")),
         "-DCPACK_VORLIX_MSIBUILD=" + shutil.which("msibuild"), "-DCPACK_VORLIX_FAKETIME=" + faketime,
         "-P", os.path.join(TOP, "packaging", "windows", "msi.cmake")],
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    path = os.path.join(folder, "vorlix-1.0.0-win64.msi")
    for query in queries:
        run(["msibuild", path, "-q", query])
    return path


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """The good packages of each target, made once: {name: path}."""
    cache = {}

    def get(name):
        if name not in cache:
            folder = str(tmp_path_factory.mktemp("good"))
            makers = {"vorlix_1.0.0_amd64.deb": lambda: make_deb(folder),
                      "vorlix-1.0.0-1.x86_64.rpm": lambda: make_rpm(folder),
                      "vorlix_1.0.0_arm64.deb": lambda: make_deb(folder, "vorlix_1.0.0_arm64.deb",
                                                                 architecture="arm64"),
                      "vorlix-1.0.0-1.aarch64.rpm": lambda: make_rpm(folder, "vorlix-1.0.0-1.aarch64.rpm",
                                                                     architecture="aarch64"),
                      "vorlix-1.0.0-win64.zip": lambda: make_zip(folder),
                      "vorlix-1.0.0-win64.msi": lambda: make_msi(folder)}
            cache[name] = makers[name]()
        return cache[name]
    return get


def paths_of(target, made, faulty):
    """The target's files: FAULTY's, the good ones for the rest."""
    return [faulty.get(name) or made(name) for name in target.files]


def test_the_targets_packages_pass(made):
    for target in (DEFAULT, ARM64, WINDOWS):
        inspection.check(target, paths_of(target, made, {}), VERSION, EPOCH)


def test_the_windows_packages_pass_with_the_program_they_must_hold(made, tmp_path):
    program = tmp_path / "Vorlix.exe"
    program.write_bytes(pe())
    inspection.check(WINDOWS, paths_of(WINDOWS, made, {}), VERSION, EPOCH, expected_program=str(program))


@pytest.fixture
def openpgp_key(tmp_path):
    """A throwaway signing key, in a GnuPG home whose agent ends with the case."""
    needs("gpg", "gpgconf")
    home = str(tmp_path / "gnupg")
    os.makedirs(home, 0o700)
    environment = dict(os.environ, GNUPGHOME=home)
    try:
        run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-generate-key",
             "Vorlix test <test@example.org>", "ed25519", "sign", "never"], env=environment)
        yield environment
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=environment)


def test_a_signed_rpm_passes(made, tmp_path, openpgp_key):
    needs("rpmsign")
    environment = openpgp_key
    signed = str(tmp_path / "vorlix-1.0.0-1.x86_64.rpm")
    shutil.copy(made("vorlix-1.0.0-1.x86_64.rpm"), signed)
    run(["rpmsign", "--addsign", "--define", "__gpg " + shutil.which("gpg"), "--define", "_gpg_name Vorlix test",
         "--define", "_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase ''", signed],
        env=environment)
    assert run(["rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig}|%{DSAHEADER:pgpsig}", signed]).stdout != "(none)|(none)"
    inspection.check(DEFAULT, [made("vorlix_1.0.0_amd64.deb"), signed], VERSION, EPOCH)


def test_a_signed_msi_with_the_signed_program_passes(tmp_path):
    """Once cpack has packed the signed program, the .zip and the .msi hold
    it, and the .msi signed too still passes."""
    needs("openssl", "osslsigncode")
    key, certificate = str(tmp_path / "key.pem"), str(tmp_path / "certificate.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Vorlix test", "-days", "2",
         "-keyout", key, "-out", certificate])
    program = str(tmp_path / "Vorlix.exe")
    write(program, pe(b"signed program"))
    zip_path = make_zip(str(tmp_path), program=pe(b"signed program"))
    msi_path = make_msi(str(tmp_path), program=pe(b"signed program"))
    signed = str(tmp_path / "signed.msi")
    run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-in", msi_path, "-out", signed])
    os.replace(signed, msi_path)
    inspection.check(WINDOWS, [zip_path, msi_path], VERSION, EPOCH, expected_program=program)


def appended(path, data):
    with open(path, "ab") as file:
        file.write(data)
    return path


def test_an_msi_made_by_a_slow_wixl_carries_the_commits_time(made, tmp_path):
    """wixl and msibuild take the summary's times from a clock that
    msi.cmake stops at the commit's time: however long they take."""
    needs("wixl")
    slow = str(tmp_path / "wixl")
    write(slow, "#!/bin/sh\nsleep 1.5\nexec '%s' \"$@\"\n" % shutil.which("wixl"), 0o755)
    paths = [made("vorlix-1.0.0-win64.zip"), make_msi(str(tmp_path), wixl=slow)]
    inspection.check(WINDOWS, paths, VERSION, EPOCH)


def other_rpm(folder):
    """Another package, with a root %post, named as the target's .rpm."""
    return make_rpm(folder, package="openssh-server", version="1.0.0", scripts="%post\nid > /tmp/owned\n")


SETUID = {"usr/bin/Vorlix": 0o4755}
CRON = {"etc/cron.d/vorlix": (b"* * * * * root id\n", 0o644)}
DIFFERENT = pe(b"another program")

# (what, target, the file in the target's place, what the failure names)
FAULTS = [
    ("another .rpm with a %post", DEFAULT, {"rpm": other_rpm},
     r"vorlix-1\.0\.0-1\.x86_64\.rpm .*its name is openssh-server"),
    ("a %post in the target's .rpm", DEFAULT,
     {"rpm": lambda folder: make_rpm(folder, scripts="%post\nid > /tmp/owned\n")}, r"\.rpm .*postin"),
    ("a %pretrans interpreter alone", DEFAULT,
     {"rpm": lambda folder: make_rpm(folder, scripts="%pretrans -p /bin/true\n")}, r"\.rpm .*pretrans"),
    ("a trigger in the .rpm", DEFAULT,
     {"rpm": lambda folder: make_rpm(folder, scripts="%triggerin -- bash\nid\n")}, r"\.rpm .*trigger"),
    ("another .deb", DEFAULT, {"deb": lambda folder: make_deb(folder, package="openssh-server")},
     r"amd64\.deb .*its Package is openssh-server"),
    ("a postinst in the .deb", DEFAULT,
     {"deb": lambda folder: make_deb(folder, control={"postinst": (b"#!/bin/sh\nid\n", 0o755)})},
     r"amd64\.deb .*control archive holds \./postinst"),
    ("conffiles in the .deb", DEFAULT,
     {"deb": lambda folder: make_deb(folder, control={"conffiles": (b"/usr/share/doc/vorlix/copyright\n", 0o644)})},
     r"amd64\.deb .*conffiles"),
    ("a field that reaches other packages", DEFAULT,
     {"deb": lambda folder: make_deb(folder, fields="Replaces: openssh-server\n")}, r"amd64\.deb .*Replaces"),
    ("the .deb of another architecture", DEFAULT,
     {"deb": lambda folder: make_deb(folder, architecture="arm64", program_for="arm64")},
     r"amd64\.deb .*its Architecture is arm64, not amd64"),
    ("a program for another machine in the .deb", DEFAULT,
     {"deb": lambda folder: make_deb(folder, program_for="arm64")}, r"amd64\.deb .*machine 183"),
    ("the .rpm of another architecture", DEFAULT, {"rpm": lambda folder: make_rpm(folder, architecture="aarch64")},
     r"x86_64\.rpm .*its arch is aarch64, not x86_64"),
    ("another version of the .rpm", DEFAULT, {"rpm": lambda folder: make_rpm(folder, version="1.0.1")},
     r"x86_64\.rpm .*its version is 1\.0\.1, not 1\.0\.0"),
    ("another version of the .deb", DEFAULT, {"deb": lambda folder: make_deb(folder, version="1.0.1")},
     r"amd64\.deb .*its Version is 1\.0\.1"),
    ("an extra file in the .deb", DEFAULT, {"deb": lambda folder: make_deb(folder, extra=CRON)},
     r"amd64\.deb .*holds /etc, /etc/cron\.d, /etc/cron\.d/vorlix"),
    ("an extra file in the .rpm", DEFAULT, {"rpm": lambda folder: make_rpm(folder, extra=CRON)},
     r"x86_64\.rpm .*holds /etc/cron\.d/vorlix"),
    ("a setuid program in the .deb", DEFAULT, {"deb": lambda folder: make_deb(folder, modes=SETUID)},
     r"amd64\.deb .*/usr/bin/Vorlix is a file of mode 4755, not a file of mode 0755"),
    ("a setuid program in the .rpm", DEFAULT, {"rpm": lambda folder: make_rpm(folder, modes=SETUID)},
     r"x86_64\.rpm .*/usr/bin/Vorlix is a file of mode 4755, not a file of mode 0755"),
    ("a file of the .rpm not root's", DEFAULT,
     {"rpm": lambda folder: make_rpm(folder, attributes={"usr/bin/Vorlix": "%attr(0755,nobody,nogroup) "})},
     r"x86_64\.rpm .*/usr/bin/Vorlix belongs to nobody:nogroup"),
    ("file capabilities in the .rpm", DEFAULT,
     {"rpm": lambda folder: make_rpm(folder, attributes={"usr/bin/Vorlix": "%caps(cap_setuid=ep) "})},
     r"x86_64\.rpm .*/usr/bin/Vorlix carries the capabilities cap_setuid"),
    ("a configuration file in the .rpm", DEFAULT,
     {"rpm": lambda folder: make_rpm(folder, attributes={"usr/bin/Vorlix": "%config "})},
     r"x86_64\.rpm .*/usr/bin/Vorlix is marked 0x1"),
    ("an .rpm whose payload is not its header's", DEFAULT,
     {"rpm": lambda folder: appended(make_rpm(folder), b"\0" * 16)}, r"x86_64\.rpm .*its payload is not the one"),
    ("a .deb whose md5sums are not its files'", DEFAULT,
     {"deb": lambda folder: make_deb(folder, control={"md5sums": (b"0" * 32 + b"  usr/bin/Vorlix\n", 0o644)})},
     r"amd64\.deb .*its md5sums lists /usr/bin/Vorlix, not the files it holds"),
    ("a .zip of another time", WINDOWS, {"zip": lambda folder: make_zip(folder, epoch=EPOCH + 3600)},
     r"\.zip .*has the time .*, not the commit's"),
    ("a file of the .deb not root's", DEFAULT, {"deb": lambda folder: make_deb(folder, owner=1000)},
     r"amd64\.deb .*: /\S* belongs to .*, not root"),
    ("a .zip whose program is not the .msi's", WINDOWS, {"zip": lambda folder: make_zip(folder, program=DIFFERENT)},
     r"\.msi .*its Vorlix\.exe .* is not the one in vorlix-1\.0\.0-win64\.zip"),
    ("an .msi whose program is not the .zip's", WINDOWS, {"msi": lambda folder: make_msi(folder, program=DIFFERENT)},
     r"\.msi .*its Vorlix\.exe .* is not the one in vorlix-1\.0\.0-win64\.zip"),
    ("a setuid program in the .zip", WINDOWS,
     {"zip": lambda folder: make_zip(folder, modes={"Vorlix.exe": 0o4755}, normalised=False)},
     r"\.zip .*Vorlix\.exe has the mode 104755"),
    ("an extra file in the .zip", WINDOWS,
     {"zip": lambda folder: make_zip(folder, extra={"install.bat": b"del C:\\\r\n"})}, r"\.zip .*install\.bat"),
    ("an .msi of another time", WINDOWS, {"msi": lambda folder: make_msi(folder, epoch=EPOCH + 3600)},
     r"\.msi .*its summary says it was made at .*, not at the commit's time"),
    ("a custom action in the .msi", WINDOWS,
     {"msi": lambda folder: make_msi(folder, queries=[
         "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('Run', 50, 'ProgramFiles64Folder', "
         "'cmd /c whoami')"])},
     r"\.msi .*'!CustomAction'"),
    ("an extra file in the .msi's File table", WINDOWS,
     {"msi": lambda folder: make_msi(folder, queries=[
         "INSERT INTO `File` (`File`, `Component_`, `FileName`, `FileSize`, `Attributes`, `Sequence`) "
         "VALUES ('extra.dll', 'Program', 'extra.dll', 10, 512, 5)"])},
     r"\.msi .*installs extra\.dll"),
]


@pytest.mark.parametrize("target, faulty, named", [fault[1:] for fault in FAULTS], ids=[fault[0] for fault in FAULTS])
def test_a_fault_fails_naming_it(made, tmp_path, target, faulty, named):
    replaced = {}
    for kind, maker in faulty.items():
        name = next(name for name in target.files if name.endswith("." + kind))
        folder = tmp_path / kind
        folder.mkdir()
        path = maker(str(folder))
        if os.path.basename(path) != name:
            os.replace(path, os.path.join(str(folder), name))
            path = os.path.join(str(folder), name)
        replaced[name] = path
    with pytest.raises(ReleaseError, match=named):
        inspection.check(target, paths_of(target, made, replaced), VERSION, EPOCH)


def test_a_program_that_is_not_the_expected_one_fails(made, tmp_path):
    program = tmp_path / "Vorlix.exe"
    program.write_bytes(DIFFERENT)
    with pytest.raises(ReleaseError, match=r"\.(zip|msi) .*its Vorlix\.exe .* is not .*Vorlix\.exe"):
        inspection.check(WINDOWS, paths_of(WINDOWS, made, {}), VERSION, EPOCH, expected_program=str(program))


def test_every_file_of_the_target_is_checked(made):
    with pytest.raises(ReleaseError, match=r"the windows target makes .*; the files to check are "
                                           r"vorlix-1\.0\.0-win64\.zip$"):
        inspection.check(WINDOWS, [made("vorlix-1.0.0-win64.zip")], VERSION, EPOCH)


def mszip_cabinet(files):
    """A cabinet of FILES ({name: bytes}) in one MSZIP folder, each 32 KiB
    block compressed with the blocks before it as its dictionary, as
    Microsoft's own tools make them (wixl's blocks stand alone)."""
    import zlib
    data = b"".join(files.values())
    blocks, before = [], b""
    for start in range(0, len(data), 32768):
        chunk = data[start:start + 32768]
        packer = zlib.compressobj(9, zlib.DEFLATED, -15, zdict=before[-32768:]) if before else \
            zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = b"CK" + packer.compress(chunk) + packer.flush()
        blocks.append(struct.pack("<IHH", 0, len(packed), len(chunk)) + packed)
        before += chunk
    entries, offset = b"", 0
    for name, content in files.items():
        entries += struct.pack("<IIHHHH", len(content), offset, 0, 0, 0, 0x20) + name.encode() + b"\0"
        offset += len(content)
    files_at = 36 + 8
    data_at = files_at + len(entries)
    folder = struct.pack("<IHH", data_at, len(blocks), 1)
    size = data_at + sum(map(len, blocks))
    header = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, size, 0, files_at, 0, 3, 1, 1, len(files), 0, 0, 0)
    return header + folder + entries + b"".join(blocks)


def test_a_cabinet_whose_blocks_refer_to_the_blocks_before_is_read():
    from vorlix_release import msi
    pattern = bytes((index * 7919) % 251 for index in range(1000))
    files = {"Vorlix.exe": pe() + pattern * 60, "LICENSE.txt": pattern * 20}
    assert msi.cabinet_files(mszip_cabinet(files)) == files

#!/usr/bin/env python3
"""Checks one package: its exact file list, that the machine it names is the
one its executable is built for, that the executable is stripped, and what
its platform's own checker says of it. Without --package it first builds
the package from a build tree with CPack (the test suite's way); with it,
it checks a package that is already made (the release's way), and with
--signed also that the package and the program in it carry signatures.

    check_package.py --build build/default --kind deb
    check_package.py --build build/windows --kind msi --wine build/windows/wine-run
    check_package.py --package dist/vorlix-1.0.0-1.x86_64.rpm --signed
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

POSIX_FILES = {
    "/usr/bin/Vorlix", "/usr/bin/vorlix",
    "/usr/share/man/man1/Vorlix.1.gz", "/usr/share/man/man1/vorlix.1.gz",
}
EXPECTED = {
    "deb": POSIX_FILES | {
        "/usr/share/doc/vorlix/copyright", "/usr/share/doc/vorlix/changelog.gz",
        "/usr/share/doc/vorlix/THIRD-PARTY-NOTICES.txt",
        "/usr/share/lintian/overrides/vorlix",
    },
    "rpm": POSIX_FILES | {"/usr/share/licenses/vorlix/LICENSE", "/usr/share/licenses/vorlix/THIRD-PARTY-NOTICES.txt"},
    "zip": {"Vorlix.exe", "Vorlix-help.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"},
    "msi": {"Vorlix.exe", "Vorlix-help.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"},
}
GENERATOR = {"deb": "DEB", "rpm": "RPM", "zip": "ZIP", "msi": "External"}
# What an installer must hold besides its files: the folder on PATH, and
# the actions that write and remove it.
MSI_TABLES = {"File", "Component", "Directory", "Environment", "Upgrade", "InstallExecuteSequence"}


# What the executable's own header says of each package architecture: ELF
# class (32 or 64 bits), byte order and machine number, or a PE machine.
# Hard and soft float share a header: the 32-bit ARM program is one for both.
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
PE_MACHINES = {"x64": 0x8664}


def machine_of(path):
    """The machine an executable is built for, read from its header: an ELF
    (bits, byte order, machine) or a PE's machine field."""
    with open(path, "rb") as file:
        header = file.read(4096)
    if header[:4] == b"\x7fELF":
        bits = {1: 32, 2: 64}[header[4]]
        order = {1: "little", 2: "big"}[header[5]]
        return bits, order, int.from_bytes(header[18:20], order)
    if header[:2] == b"MZ":
        pe = int.from_bytes(header[0x3C:0x40], "little")
        if header[pe:pe + 4] == b"PE\0\0":
            return int.from_bytes(header[pe + 4:pe + 6], "little")
    fail("%s is not an executable this checker knows" % path)


def is_stripped(path):
    """Whether an executable has no symbol table: an ELF without a SYMTAB
    section, or a PE whose header counts no symbols."""
    with open(path, "rb") as file:
        image = file.read()
    if image[:4] == b"\x7fELF":
        wide, order = image[4] == 2, {1: "little", 2: "big"}[image[5]]
        number = lambda at, size: int.from_bytes(image[at:at + size], order)
        table, size, count = (number(0x28, 8), number(0x3A, 2), number(0x3C, 2)) if wide \
            else (number(0x20, 4), number(0x2E, 2), number(0x30, 2))
        return all(number(table + index * size + 4, 4) != 2 for index in range(count))
    pe = int.from_bytes(image[0x3C:0x40], "little")
    return int.from_bytes(image[pe + 16:pe + 20], "little") == 0


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def fail(message):
    sys.exit("%s: %s" % (sys.argv[0], message))


def installed_size(listing):
    """The Installed-Size of a .deb from its listing (dpkg-deb -c), in KiB,
    as dpkg-gencontrol counts it: each file and link rounded up to a whole
    KiB (a link's size is that of its target's name), each folder one."""
    total = 0
    for line in listing:
        mode, _, size, _, _, name = line.split(None, 5)
        if mode.startswith("d"):
            total += 1
        elif mode.startswith("l"):
            total += -(-len(name.split(" -> ", 1)[1]) // 1024)
        else:
            total += -(-int(size) // 1024)
    return total


def check_deb(path, unpacked):
    listing = run(["dpkg-deb", "-c", path], check=True).stdout.splitlines()
    # Entries are "./usr/bin/Vorlix" or "./usr/bin/vorlix -> Vorlix".
    names = {line.split()[5][1:] for line in listing if not line.startswith("d")}
    found = run(["dpkg-deb", "-f", path, "Architecture"], check=True).stdout.strip()
    depends = run(["dpkg-deb", "-f", path, "Depends"], check=True).stdout.strip()
    if depends != "tzdata":
        fail("%s depends on %r, expected tzdata alone" % (path, depends))
    size = run(["dpkg-deb", "-f", path, "Installed-Size"], check=True).stdout.strip()
    if size != str(installed_size(listing)):
        fail("%s gives Installed-Size %s; what it holds counts %d KiB" % (path, size, installed_size(listing)))
    subprocess.run(["dpkg-deb", "-x", path, unpacked], check=True)
    lintian = run(["lintian", "--fail-on", "error,warning", path])
    if lintian.returncode != 0 or lintian.stdout.strip():
        fail("lintian on %s:\n%s%s" % (path, lintian.stdout, lintian.stderr))
    return names, found, os.path.join(unpacked, "usr", "bin", "Vorlix")


def rpmlint_filters(signed, folder):
    """The package's rpmlintrc; for a signed package without the filter for
    a missing signature, whose absence rpmlint would report as unused, and
    with one for a key that this machine's rpm database does not hold (the
    releaser's key is never imported into it)."""
    filters = os.path.join(SOURCE, "packaging", "rpm", "vorlix.rpmlintrc")
    if not signed:
        return filters
    with open(filters) as file:
        kept = [line for line in file if "no-signature" not in line] + ['addFilter("unknown-key")\n']
    signed_filters = os.path.join(folder, "signed.rpmlintrc")
    with open(signed_filters, "w") as file:
        file.writelines(kept)
    return signed_filters


def check_rpm(path, unpacked, signed=False):
    names = set(run(["rpm", "-qlp", path], check=True).stdout.split())
    # Directories the package owns are listed too; only files count here.
    directories = set(run(["rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]", path],
                          check=True).stdout.splitlines())
    names -= {line.split()[1] for line in directories if line.startswith("d")}
    found = run(["rpm", "-qp", "--qf", "%{ARCH}", path], check=True).stdout.strip()
    # rpm adds what the package itself needs of rpm; of other packages only
    # the zone files.
    requires = {line.split()[0] for line in run(["rpm", "-qp", "--requires", path], check=True).stdout.splitlines()}
    if {name for name in requires if not name.startswith("rpmlib(")} != {"tzdata"}:
        fail("%s requires %s, expected tzdata alone" % (path, sorted(requires)))
    # The package's path goes to rpm2cpio as an argument, never through a
    # shell, whatever characters it holds.
    payload = subprocess.Popen(["rpm2cpio", path], stdout=subprocess.PIPE)
    extract = subprocess.run(["cpio", "-idm", "--quiet"], stdin=payload.stdout, cwd=unpacked)
    payload.stdout.close()
    if payload.wait() != 0 or extract.returncode != 0:
        fail("cannot unpack %s" % path)
    rpmlint = run(["rpmlint", "-c", os.path.join(SOURCE, "packaging", "rpm", "vorlix-rpmlint.toml"),
                   "-r", rpmlint_filters(signed, unpacked), path])
    if rpmlint.returncode != 0 or " E: " in rpmlint.stdout:
        fail("rpmlint on %s:\n%s%s" % (path, rpmlint.stdout, rpmlint.stderr))
    return names, found, os.path.join(unpacked, "usr", "bin", "Vorlix")


def check_signed(kind, path, executable):
    """A signed release signs each .rpm, the installer, and the program in
    the Windows packages."""
    if kind == "rpm":
        signatures = run(["rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig}|%{DSAHEADER:pgpsig}", path],
                         check=True).stdout
        if signatures == "(none)|(none)":
            fail("%s carries no OpenPGP signature" % path)
    elif kind in ("zip", "msi"):
        for signed in ([path] if kind == "msi" else []) + [executable]:
            with tempfile.TemporaryDirectory() as folder:
                extract = run(["osslsigncode", "extract-signature", "-in", signed,
                               "-out", os.path.join(folder, "signature")])
            if extract.returncode != 0:
                fail("%s carries no Authenticode signature" % signed)
    else:
        fail("a .%s is not signed" % kind)


def check_zip(path, unpacked):
    with zipfile.ZipFile(path) as archive:
        archive.extractall(unpacked)
        # CPack puts everything under a folder named after the package.
        names = {name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/")}
    folder = os.path.splitext(os.path.basename(path))[0]
    found = "x64" if folder.endswith("-win64") else folder
    return names, found, os.path.join(unpacked, folder, "Vorlix.exe")


def msi_table(path, table):
    """The rows of one table of an installer, as lists of fields."""
    exported = run(["msiinfo", "export", path, table], check=True).stdout.splitlines()
    return [line.split("\t") for line in exported[3:]]  # after names, types and keys


def check_msi(path, unpacked, wine):
    tables = set(run(["msiinfo", "tables", path], check=True).stdout.split())
    if not MSI_TABLES <= tables:
        fail("the installer lacks the tables %s" % sorted(MSI_TABLES - tables))
    names = {row[2] for row in msi_table(path, "File")}
    actions = {row[0] for row in msi_table(path, "InstallExecuteSequence")}
    for action in ("WriteEnvironmentStrings", "RemoveEnvironmentStrings"):
        if action not in actions:
            fail("the installer does not run %s" % action)
    if [row[1:3] for row in msi_table(path, "Environment")] != [["=-*PATH", "[~];[INSTALLDIR]"]]:
        fail("the installer does not add its folder to PATH: %s" % msi_table(path, "Environment"))
    # The platform an installer is for stands in its summary, as "x64;1033".
    summary = run(["msiinfo", "suminfo", path], check=True).stdout
    template = [line.split(":", 1)[1].strip() for line in summary.splitlines() if line.startswith("Template:")]
    found = template[0].split(";")[0] if template else "none"
    subprocess.run(["msiextract", "-C", unpacked, path], check=True, stdout=subprocess.DEVNULL)
    executable = glob.glob(os.path.join(unpacked, "**", "Vorlix.exe"), recursive=True)
    if wine:
        check_msi_under_wine(path, wine)
    return names, found, executable[0] if executable else ""


def check_msi_under_wine(path, wine):
    """Installs, finds the program through PATH alone in a new cmd, and
    removes it again, as an administrator would with msiexec."""
    installer = "Z:" + os.path.abspath(path).replace("/", "\\")
    # A new cmd, started with the PATH Windows keeps and nothing of ours, in
    # a folder with no Vorlix.exe, since cmd looks in its folder first.
    environment = {key: value for key, value in os.environ.items() if key != "PATH"}
    environment["PATH"] = "/usr/bin:/bin"
    elsewhere = tempfile.mkdtemp()

    def wine_run(*words, timeout=120):
        return subprocess.run([wine, *words], env=environment, cwd=elsewhere, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=timeout)

    def errorlevel_of_vorlix(window):
        return wine_run("cmd", "/c", "Vorlix " + window).returncode

    def vorlix_is_found():
        # Wine's cmd gives errorlevel 0 for a command it cannot find, so only
        # the answer of a window that never holds the time shows that Vorlix ran.
        return errorlevel_of_vorlix("23:59 00:00") == 2

    def msiexec(*words):
        return wine_run("msiexec", *words, installer, "/qn", timeout=300).returncode

    key = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"

    def system_path():
        """The folders of the system's PATH; an empty entry names none."""
        query = wine_run("reg", "query", key, "/v", "PATH").stdout
        for line in query.splitlines():
            words = line.split(None, 2)
            if len(words) == 3 and words[0].upper() == "PATH":
                return [folder for folder in words[2].strip().split(";") if folder]
        fail("the system PATH cannot be read:\n" + query)

    def set_system_path(folders):
        # Wine's msiexec leaves the separator behind when it takes a folder
        # out of PATH, and Wine's cmd stops looking at an empty entry; the
        # prefix is the tests' own, so its PATH is kept free of them.
        wine_run("reg", "add", key, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", ";".join(folders), "/f")

    msiexec("/x")  # what an earlier run that failed half-way may have left
    before = system_path()
    set_system_path(before)
    if vorlix_is_found():
        fail("Vorlix is found on PATH before it is installed")
    if msiexec("/i") != 0:
        fail("msiexec /i %s failed" % installer)
    try:
        if system_path() != before + ["C:\\Program Files\\Vorlix\\"]:
            fail("the install made PATH %s" % system_path())
        if not vorlix_is_found():
            fail("after the install, Vorlix is not found on PATH")
        found = errorlevel_of_vorlix("00:00 23:59")
        if found != 0:
            fail("after the install, cmd /c Vorlix 00:00 23:59 gave errorlevel %d" % found)
    finally:
        removed = msiexec("/x")
    if removed != 0:
        fail("msiexec /x %s failed" % installer)
    if system_path() != before:
        fail("the removal left PATH %s, it was %s" % (system_path(), before))
    set_system_path(before)
    if vorlix_is_found():
        fail("Vorlix is still found on PATH after it was removed")
    os.rmdir(elsewhere)


def check(package, kind, wine, signed):
    with tempfile.TemporaryDirectory() as unpacked:
        if kind == "msi":
            names, architecture, executable = check_msi(package, unpacked, wine)
        else:
            checker = {"deb": check_deb, "rpm": lambda *where: check_rpm(*where, signed), "zip": check_zip}[kind]
            names, architecture, executable = checker(package, unpacked)
        print(os.path.basename(package), architecture, sorted(names))
        if names != EXPECTED[kind]:
            fail("the package holds %s, expected %s" % (sorted(names), sorted(EXPECTED[kind])))
        # What the package says against what its executable is.
        machines = PE_MACHINES if kind in ("zip", "msi") else ELF_MACHINES
        if architecture not in machines:
            fail("no machine is known for the package architecture %s" % architecture)
        if machine_of(executable) != machines[architecture]:
            fail("the package says %s, but %s is built for %s" % (
                architecture, os.path.basename(executable), machine_of(executable)))
        if not is_stripped(executable):
            fail("%s in the package is not stripped" % os.path.basename(executable))
        if signed:
            check_signed(kind, package, executable)


def main():
    parser = argparse.ArgumentParser()
    made = parser.add_mutually_exclusive_group(required=True)
    made.add_argument("--build", help="a build tree to make the package from with CPack")
    made.add_argument("--package", help="a package that is already made")
    parser.add_argument("--kind", choices=sorted(EXPECTED), help="with --build: which package")
    parser.add_argument("--wine", default=None, help="the command that runs Windows programs")
    parser.add_argument("--signed", action="store_true", help="the package must carry signatures")
    options = parser.parse_args()
    if options.package:
        kind = os.path.splitext(options.package)[1][1:]
        if kind not in EXPECTED:
            fail("%s is no kind of package this checker knows" % options.package)
        check(options.package, kind, options.wine, options.signed)
        return
    if not options.kind:
        parser.error("--build needs --kind")
    with tempfile.TemporaryDirectory() as output:
        subprocess.run(["cpack", "-G", GENERATOR[options.kind],
                        "--config", os.path.join(options.build, "CPackConfig.cmake"), "-B", output],
                       check=True, stdout=subprocess.DEVNULL)
        packages = glob.glob(os.path.join(output, "*." + options.kind))
        if len(packages) != 1:
            fail("expected one .%s, found %s" % (options.kind, packages))
        check(packages[0], options.kind, options.wine, options.signed)


if __name__ == "__main__":
    main()

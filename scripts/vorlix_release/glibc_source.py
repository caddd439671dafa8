"""The corresponding source of the glibc in the native program, as Debian's
archive has it (apt verifies it against the archive's signed index, and the
release each file against the .dsc).

apt runs with a configuration of the release's own, and reads none of the
machine's: the machine's sources for Debian's archive are copied as source
lists, and lists, cache, parts and hooks are the release's, so that neither
the machine's apt state nor its settings or hooks take part. A caller may
give the sources instead (an archive of its own, under its own keyring), and
then nothing of the machine's /etc/apt is read."""

import glob
import json
import os
import re
import subprocess

from debian import deb822

from . import tools
from .errors import ReleaseError, tail
from .folder import sha256

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def glibc_version(record_path):
    try:
        with open(record_path) as file:
            return next(component["version"] for component in json.load(file)["components"]
                        if component["name"] == "glibc")
    except (OSError, ValueError, KeyError, StopIteration):
        raise ReleaseError("no record of the glibc in the native program (%s)" % record_path)


def one_line_stanza(line):
    """A one-line source of Debian's archive as a deb822 stanza, or None."""
    match = re.match(r"^deb\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line.strip())
    if not match or "debian" not in match.group(2):
        return None
    options = dict(option.split("=", 1) for option in (match.group(1) or "").split() if "=" in option)
    stanza = deb822.Deb822()
    stanza["Types"] = "deb"
    stanza["URIs"] = match.group(2)
    stanza["Suites"] = match.group(3)
    if match.group(4):
        stanza["Components"] = match.group(4)
    if "arch" in options:
        stanza["Architectures"] = options["arch"].replace(",", " ")
    # The machine's trusted keys are not read: the archive's keyring is named.
    stanza["Signed-By"] = options.get("signed-by", KEYRING)
    return stanza


def debian_stanzas(etc="/etc/apt", types="deb"):
    """The machine's sources of Debian's archive, as deb822 stanzas of TYPES:
    its deb822 stanzas that name the archive's keyring, and its one-line
    sources of Debian."""
    stanzas = []
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        with open(path) as file:
            for stanza in deb822.Deb822.iter_paragraphs(file):
                if "deb" in stanza.get("Types", "").split() and \
                        "debian-archive-keyring" in stanza.get("Signed-By", ""):
                    stanzas.append(stanza)
    for path in [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list"))):
        if os.path.exists(path):
            with open(path) as file:
                stanzas += [stanza for stanza in map(one_line_stanza, file) if stanza]
    for stanza in stanzas:
        stanza["Types"] = types
    return stanzas


def write_sources(path, types="deb", etc="/etc/apt"):
    """A deb822 sources file of the machine's Debian sources (also for the
    checks that make a Debian root with mmdebstrap)."""
    stanzas = debian_stanzas(etc, types)
    if not stanzas:
        raise ReleaseError("no Debian source list on this machine to fetch glibc's source from")
    with open(path, "w") as file:
        file.write("\n".join(str(stanza) for stanza in stanzas))


def apt_configuration(root):
    """The release's own apt configuration, under ROOT."""
    return "".join('%s "%s";\n' % item for item in [
        ("Dir::Etc", root + "/etc"),
        ("Dir::Etc::main", "/dev/null"),
        ("Dir::Etc::parts", root + "/etc/apt.conf.d"),
        ("Dir::Etc::SourceList", "/dev/null"),
        ("Dir::Etc::SourceParts", root + "/sources"),
        ("Dir::Etc::preferences", "/dev/null"),
        ("Dir::Etc::preferencesparts", root + "/etc/preferences.d"),
        ("Dir::Etc::trusted", "/dev/null"),
        ("Dir::Etc::trustedparts", root + "/etc/trusted.gpg.d"),
        ("Dir::State", root + "/state"),
        ("Dir::State::status", "/var/lib/dpkg/status"),
        ("Dir::Cache", root + "/cache"),
        ("Dir::Log", root + "/log"),
        ("Debug::NoLocking", "true"),
        ("APT::Sandbox::User", "root"),
    ])


def prepare(root, etc="/etc/apt", sources=None):
    """ROOT/apt.conf and the source lists it names; the path of apt.conf.
    SOURCES, deb822 stanzas of Types deb-src that each name their keyring in
    Signed-By, take the place of the machine's Debian sources in ETC."""
    for folder in ("sources", "etc/apt.conf.d", "etc/preferences.d", "etc/trusted.gpg.d", "state/lists/partial",
                   "cache/archives/partial", "log"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    listed = os.path.join(root, "sources", "debian.sources")
    if sources is None:
        write_sources(listed, "deb-src", etc)
    else:
        with open(listed, "w") as file:
            file.write("\n".join(str(deb822.Deb822(stanza)) for stanza in sources))
    configuration = os.path.join(root, "apt.conf")
    with open(configuration, "w") as file:
        file.write(apt_configuration(root))
    return configuration


def check_against_dsc(version, into, dsc):
    """The names of the files that the .dsc DSC in INTO lists, once each of
    them is there with the size and SHA-256 that it gives: apt checks them
    against the archive's index, which need not say what the .dsc says."""
    with open(os.path.join(into, dsc)) as file:
        fields = deb822.Dsc(file)
    if fields.get("Source") != "glibc" or fields.get("Version") != version:
        raise ReleaseError("source/%s is the source of %s %s, not glibc %s"
                           % (dsc, fields.get("Source"), fields.get("Version"), version))
    parts = fields.get("Checksums-Sha256", [])
    if not parts:
        raise ReleaseError("source/%s names no files" % dsc)
    for part in parts:
        if part["name"] in ("", ".", "..") or os.path.basename(part["name"]) != part["name"]:
            raise ReleaseError("source/%s names %r, which is no file name" % (dsc, part["name"]))
        path = os.path.join(into, part["name"])
        if not os.path.isfile(path):
            raise ReleaseError("source/%s names %s, which apt-get source did not fetch" % (dsc, part["name"]))
        size, digest = os.path.getsize(path), sha256(path)
        if size != int(part["size"]) or digest != part["sha256"]:
            raise ReleaseError("source/%s does not match its .dsc: it has %d bytes, SHA-256 %s; the .dsc gives %s "
                               "bytes, SHA-256 %s" % (part["name"], size, digest, part["size"], part["sha256"]))
    return [part["name"] for part in parts]


def apt_errors(log):
    """apt's error and warning lines in its log, which name each file that
    failed and why (a signature that does not verify is a warning), as one
    line; else the log's last lines."""
    try:
        with open(log, errors="replace") as file:
            errors = [line.strip() for line in file if line.startswith(("E: ", "W: "))]
    except OSError:
        errors = []
    return " ".join(errors) or tail(log)


def fetch(version, into, work, sources=None):
    """The source package glibc=VERSION in INTO, each file as its .dsc gives
    it; the names of its files. SOURCES, if given, are the deb822 stanzas to
    fetch it from (see prepare); else Debian's archive, as the machine's
    sources name it."""
    configuration = prepare(os.path.join(work, "apt"), sources=sources)
    environment = dict(os.environ, APT_CONFIG=configuration)
    log = os.path.join(work, "apt.log")
    os.makedirs(into, exist_ok=True)
    with open(log, "wb") as file:
        fetched = tools.run(["apt-get", "-qq", "update"], env=environment, stdout=file,
                            stderr=subprocess.STDOUT).returncode == 0 \
            and tools.run(["apt-get", "-qq", "source", "--download-only", "glibc=" + version], cwd=into,
                          env=environment, stdout=file, stderr=subprocess.STDOUT).returncode == 0
    if not fetched:
        raise ReleaseError("cannot fetch the source of glibc %s from Debian's archive (give --offline to release "
                           "without it): %s" % (version, apt_errors(log)))
    dsc = "glibc_%s.dsc" % version
    if not os.path.isfile(os.path.join(into, dsc)):
        raise ReleaseError("apt-get source made no source/%s" % dsc)
    return [dsc] + check_against_dsc(version, into, dsc)

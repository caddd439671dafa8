"""The corresponding source of the glibc in the native program, as Debian's
archive has it (apt verifies it against the archive's signed index).

apt runs with a configuration of the release's own, and reads none of the
machine's: the machine's sources for Debian's archive are copied as source
lists, and lists, cache, parts and hooks are the release's, so that neither
the machine's apt state nor its settings or hooks take part."""

import glob
import json
import os
import re
import subprocess

from debian import deb822

from .errors import ReleaseError, tail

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


def prepare(root, etc="/etc/apt"):
    """ROOT/apt.conf and the source lists it names; the path of apt.conf."""
    for folder in ("sources", "etc/apt.conf.d", "etc/preferences.d", "etc/trusted.gpg.d", "state/lists/partial",
                   "cache/archives/partial", "log"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    write_sources(os.path.join(root, "sources", "debian.sources"), "deb-src", etc)
    configuration = os.path.join(root, "apt.conf")
    with open(configuration, "w") as file:
        file.write(apt_configuration(root))
    return configuration


def fetch(version, into, work):
    """The source package glibc=VERSION in INTO; the names of its files."""
    configuration = prepare(os.path.join(work, "apt"))
    environment = dict(os.environ, APT_CONFIG=configuration)
    log = os.path.join(work, "apt.log")
    os.makedirs(into, exist_ok=True)
    with open(log, "wb") as file:
        fetched = subprocess.run(["apt-get", "-qq", "update"], env=environment, stdout=file,
                                 stderr=subprocess.STDOUT).returncode == 0 \
            and subprocess.run(["apt-get", "-qq", "source", "--download-only", "glibc=" + version], cwd=into,
                               env=environment, stdout=file, stderr=subprocess.STDOUT).returncode == 0
    if not fetched:
        raise ReleaseError("cannot fetch the source of glibc %s from Debian's archive (give --offline to release "
                           "without it): %s" % (version, tail(log)))
    dsc = "glibc_%s.dsc" % version
    if not os.path.isfile(os.path.join(into, dsc)):
        raise ReleaseError("apt-get source made no source/%s" % dsc)
    # The .dsc names every other file of the source package.
    with open(os.path.join(into, dsc)) as file:
        parts = [entry["name"] for entry in deb822.Dsc(file).get("Checksums-Sha256", [])]
    if not parts:
        raise ReleaseError("source/%s names no files" % dsc)
    return [dsc] + parts

"""What a release holds, written once.

Each kind of file a release makes is one entry of KINDS: the names such a
file may have, the names that a given release gives them, whether each has
a bill of materials beside it, whether SHA256SUMS lists it, and whether the
summary gives it a row of its own. The list of files a release must hold,
the names a previous release may have, the summary and the channels all
read it, so that a new kind of file is one entry here and nothing else.
"""

import os
import re
from dataclasses import dataclass
from typing import Callable

VERSION = r"[0-9.]+"
ARCHITECTURE = r"[a-z0-9_]+"

CHECKSUMS = "SHA256SUMS"
CHECKSUM_SIGNATURE = "SHA256SUMS.asc"
PUBLIC_KEY = "vorlix-release-key.asc"
DOCUMENT = ".cdx.json"

APT = "apt"
SUITE = "stable"
COMPONENT = "main"
APT_DISTS = "%s/dists/%s" % (APT, SUITE)
APT_POOL = "%s/pool/%s" % (APT, COMPONENT)
APT_RELEASE = APT_DISTS + "/Release"
APT_INDEXES = ("Packages", "Packages.gz", "Packages.xz")
RPM = "rpm"
RPM_REPODATA = RPM + "/repodata"
RPM_INDEXES = ("repomd.xml", "primary.xml.gz", "filelists.xml.gz", "other.xml.gz")
REPOMD = RPM_REPODATA + "/repomd.xml"
SOURCE = "source"


def tarball_name(version):
    return "vorlix-%s.tar.gz" % version


def image_name(version):
    return "vorlix-%s.oci.tar" % version


def debian_architecture(deb):
    return deb[:-len(".deb")].rsplit("_", 1)[1]


# The name of the Windows target, which packages no .deb, in its files and its
# record: the release's own (Windows x64), which no Debian architecture has.
WINDOWS_ARCHITECTURE = "win64"


def target_architecture(files):
    """A target's architecture as its .deb names it, or WINDOWS_ARCHITECTURE
    for the one that packages no .deb (Windows)."""
    debs = [os.path.basename(name) for name in files if name.endswith(".deb")]
    return debian_architecture(debs[0]) if debs else WINDOWS_ARCHITECTURE


def buildinfo_name(version, files):
    """The record of what built a target's files, named as its .deb is:
    vorlix_1.0.0_amd64.buildinfo, vorlix_1.0.0_win64.buildinfo."""
    return "vorlix_%s_%s.buildinfo" % (version, target_architecture(files))


def apt_pool_name(deb):
    return "%s/%s" % (APT_POOL, deb)


def apt_index_folder(architecture):
    return "%s/%s/binary-%s" % (APT_DISTS, COMPONENT, architecture)


def rpm_copy_name(rpm):
    return "%s/%s" % (RPM, rpm)


@dataclass
class Release:
    """What a release is made of: its version, its targets (their packages,
    from packaging/package_files.cmake), and whether it is signed with
    OpenPGP."""
    version: str
    targets: list
    signed: bool = False

    @property
    def packages(self):
        return [name for target in self.targets for name in target.files]

    @property
    def debs(self):
        return [name for name in self.packages if name.endswith(".deb")]

    @property
    def rpms(self):
        return [name for name in self.packages if name.endswith(".rpm")]

    @property
    def architectures(self):
        return [debian_architecture(deb) for deb in self.debs]


def when_signed(names):
    return lambda release: list(names) if release.signed else []


@dataclass(frozen=True)
class Kind:
    what: str
    pattern: str                             # its names, relative to DIR, as a regular expression
    names: Callable[[Release], list]         # the names that this release gives them
    documented: bool = False                 # a bill of materials beside each
    checksummed: bool = True                 # listed in SHA256SUMS
    row: bool = True                         # a row of its own in the summary


SOURCE_RELEASE = Kind("the source release", r"vorlix-%s\.tar\.gz" % VERSION,
                      lambda release: [tarball_name(release.version)], documented=True)
KINDS = [
    SOURCE_RELEASE,
    Kind("the container image", r"vorlix-%s\.oci\.tar" % VERSION,
         lambda release: [image_name(release.version)], documented=True),
    Kind("a target's package",
         r"vorlix_%(v)s_%(a)s\.deb|vorlix-%(v)s-[0-9]+\.%(a)s\.rpm|vorlix-%(v)s-win64\.(?:zip|msi)"
         % {"v": VERSION, "a": ARCHITECTURE},
         lambda release: release.packages, documented=True),
    Kind("the record of what built a target", r"vorlix_%s_%s\.buildinfo" % (VERSION, ARCHITECTURE),
         lambda release: [buildinfo_name(release.version, target.files) for target in release.targets]),
    # Releases made before the Linux programs linked musl carried the source
    # of the native program's glibc in source/. No release makes these files
    # any more, but a previous release that holds them is still one that a
    # new release may take the place of.
    Kind("glibc's source, which earlier releases carried", r"%s/glibc_[^/]+" % SOURCE, lambda release: []),
    Kind("a package of the apt repository", r"%s/vorlix_%s_%s\.deb" % (APT_POOL, VERSION, ARCHITECTURE),
         lambda release: [apt_pool_name(deb) for deb in release.debs], row=False),
    Kind("an index of the apt repository",
         r"%s/%s/binary-%s/Packages(?:\.gz|\.xz)?" % (APT_DISTS, COMPONENT, ARCHITECTURE),
         lambda release: ["%s/%s" % (apt_index_folder(architecture), index)
                          for architecture in release.architectures for index in APT_INDEXES], row=False),
    Kind("the apt repository's Release", re.escape(APT_RELEASE), lambda release: [APT_RELEASE]),
    Kind("a signature of the apt repository", r"%s/(?:InRelease|Release\.gpg)" % APT_DISTS,
         when_signed([APT_DISTS + "/InRelease", APT_RELEASE + ".gpg"])),
    Kind("a package of the dnf repository", r"%s/vorlix-%s-[0-9]+\.%s\.rpm" % (RPM, VERSION, ARCHITECTURE),
         lambda release: [rpm_copy_name(rpm) for rpm in release.rpms], row=False),
    Kind("an index of the dnf repository", r"%s/(?:%s)" % (RPM_REPODATA, "|".join(map(re.escape, RPM_INDEXES))),
         lambda release: ["%s/%s" % (RPM_REPODATA, index) for index in RPM_INDEXES]),
    Kind("the dnf repository's signature", re.escape(REPOMD + ".asc"), when_signed([REPOMD + ".asc"])),
    Kind("the checksums", re.escape(CHECKSUMS), lambda release: [CHECKSUMS], checksummed=False),
    Kind("the checksums' signature", re.escape(CHECKSUM_SIGNATURE), when_signed([CHECKSUM_SIGNATURE]),
         checksummed=False),
    Kind("the public key", re.escape(PUBLIC_KEY), when_signed([PUBLIC_KEY])),
]


def bill_of_materials(kind):
    return Kind("the bill of materials of %s" % kind.what, r"(?:%s)%s" % (kind.pattern, re.escape(DOCUMENT)),
                lambda release: [name + DOCUMENT for name in kind.names(release)])


# Every kind, with one for the bills of materials of each documented one.
ALL_KINDS = KINDS + [bill_of_materials(kind) for kind in KINDS if kind.documented]
MATCHERS = [(re.compile(r"^(?:%s)$" % kind.pattern), kind) for kind in ALL_KINDS]


def kind_of(name):
    """The kind of the file NAME (relative to DIR), or None when no release
    gives a file that name."""
    return next((kind for matcher, kind in MATCHERS if matcher.match(name)), None)


def is_release_name(name):
    return kind_of(name) is not None


def expected_files(release):
    """Every file that RELEASE must hold, and nothing else, sorted."""
    return sorted({name for kind in ALL_KINDS for name in kind.names(release)})


def documented(release):
    """The released files that each have a bill of materials beside them."""
    return [name for kind in KINDS if kind.documented for name in kind.names(release)]


def checksummed(name):
    kind = kind_of(name)
    return kind is None or kind.checksummed


def has_row(name):
    """Whether the summary names the file in a row of its own; the channels'
    lines stand for the rest, which SHA256SUMS lists all the same."""
    kind = kind_of(name)
    return kind is None or kind.row


def source_releases(names):
    """The names of NAMES that are a source release."""
    return [name for name in names if kind_of(name) is SOURCE_RELEASE]

"""The record of what built a target's files: a .buildinfo in the format of
reproducible-builds.org (deb822), naming every Debian package, at its
version, that a rebuild needs to make the same bytes, and the checksums of
the files the target made.

    buildinfo.write(path, target, version, epoch, files, signed=False)

target is the workflow (default, windows, linux-arm64, ...), files the paths
of the files it made, signed whether the release signed them. The packages
are those that own the programs the target runs (its compilers from its
toolchain file, CMake and make, Python and dpkg-query for the record of the
link, gzip, the packers of its kinds of file and, when signed, the signers),
those that the link of its program took its C library and start files
from (its record of linked components, build/TARGET/linked-components.json,
names the files), and Debian's essential packages, each with every package
it depends on. A package of another architecture than the builder's
(musl-dev:arm64) is named with its architecture. The record depends on
nothing but these and the commit: its Build-Date is SOURCE_DATE_EPOCH's, so
that a release made again writes it again, byte for byte.
"""

import hashlib
import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from email.utils import formatdate

from debian import deb822

from . import apart, contents, tools
from .errors import ReleaseError

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What every target runs to make its files: CMake and the make it writes
# for, Python and dpkg-query, which record what the link took in, and gzip,
# which compresses the manual page and the changelog.
COMMON_PROGRAMS = ["cmake", "make", "python3", "dpkg-query", "gzip"]
# Packages that no program's path names: the standard library of Python,
# beyond the minimal one that owns /usr/bin/python3, which the scripts of
# the build import.
COMMON_PACKAGES = ["python3"]
# What packs each kind of file, and what signs it in a signed release.
PACKERS = {".deb": ["dpkg-deb"], ".rpm": ["rpmbuild"], ".zip": [], ".msi": ["wixl", "msibuild", "faketime"]}
SIGNERS = {".deb": [], ".rpm": ["rpmsign", "gpg"], ".zip": ["osslsigncode"], ".msi": ["osslsigncode"]}
NATIVE_COMPILERS = ["cc", "c++"]
STATUS_FORMAT = "${Package}\t${Architecture}\t${Version}\t${Essential}\t${Provides}\t${Pre-Depends}\t${Depends}" \
                "\t${db:Status-Status}\n"
# Where Debian's packages put programs: a program found elsewhere on PATH
# (a Python of the user's own) is not one that a rebuilder can install.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
CHECKSUMS = (("Checksums-Md5", "md5"), ("Checksums-Sha1", "sha1"), ("Checksums-Sha256", "sha256"))


@dataclass
class Package:
    name: str
    architecture: str
    version: str
    essential: bool = False
    provides: list = field(default_factory=list)
    depends: list = field(default_factory=list)  # groups of alternatives, each a list of names


def names(relation_field):
    """The groups of alternatives of a Depends or Provides field, each a list
    of package names without versions or architecture qualifiers."""
    groups = []
    if not relation_field.strip():
        return groups
    for group in deb822.PkgRelation.parse_relations(relation_field):
        groups.append([relation["name"] for relation in group])
    return groups


def key(name, architecture, build_architecture):
    """How dpkg names an installed package: by its name, or, for one of
    another architecture than the builder's (which may be installed beside
    the builder's own), by its name and architecture."""
    return name if architecture in ("all", build_architecture) else "%s:%s" % (name, architecture)


def parse_status(text, build_architecture="amd64"):
    """The installed packages, from dpkg-query's STATUS_FORMAT lines, by key()."""
    packages = {}
    for line in text.splitlines():
        if not line.strip():
            continue
        name, architecture, version, essential, provides, pre_depends, depends, status = line.split("\t")
        if status != "installed":
            continue
        packages[key(name, architecture, build_architecture)] = Package(
            name, architecture, version, essential == "yes", [group[0] for group in names(provides)],
            names(pre_depends) + names(depends))
    return packages


def closure(roots, packages):
    """The packages named in roots, every essential one, and every package
    that one of them depends on: for each group of alternatives, the first
    that is installed, itself or, for a name that packages provide, every
    one of them that is installed."""
    providers = {}
    for package in packages.values():
        for provided in package.provides:
            providers.setdefault(provided, []).append(package.name)

    def installed(name, architecture):
        # A package of another architecture depends on packages of its own
        # architecture, or on one that serves every architecture (a cross
        # compiler of the builder's).
        foreign = "%s:%s" % (name, architecture)
        if foreign in packages:
            return [foreign]
        return [name] if name in packages else sorted(providers.get(name, []))

    wanted = list(roots) + sorted(name for name, package in packages.items() if package.essential)
    found = set()
    while wanted:
        name = wanted.pop()
        if name in found:
            continue
        if name not in packages:
            raise ReleaseError("the package %s is not installed, so no record of it can be made" % name)
        found.add(name)
        architecture = packages[name].architecture
        for group in packages[name].depends:
            chosen = next((installed(alternative, architecture) for alternative in group
                           if installed(alternative, architecture)), None)
            if chosen is None:
                raise ReleaseError("%s depends on %s, which is not installed" % (name, " | ".join(group)))
            wanted += chosen
    return sorted(found)


def compilers(target, tree=TREE):
    """The C and C++ compilers of a target: those its toolchain file names,
    or for the native build those that CMake takes first."""
    toolchain = os.path.join(tree, "cmake", target + ".cmake")
    if not os.path.isfile(toolchain):
        return list(NATIVE_COMPILERS)
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        script = os.path.join(folder, "compilers.cmake")
        with open(script, "w") as file:
            file.write('include("%s")\nmessage("${CMAKE_C_COMPILER}\\n${CMAKE_CXX_COMPILER}")\n' % toolchain)
        # The toolchain file is the tree's CMake code: it runs on the build side.
        result = tools.run(apart.wrap(["cmake", "-P", script], tree, readable=[folder]), cwd=tree,
                           capture_output=True, text=True)
    found = result.stderr.split()
    if result.returncode != 0 or len(found) != 2:
        raise ReleaseError("cannot tell the compilers of the %s target from %s" % (target, toolchain))
    return found


def programs(target, files, signed, target_compilers):
    """Every program that makes the target's files."""
    kinds = sorted({os.path.splitext(name)[1] for name in files})
    found = list(target_compilers) + COMMON_PROGRAMS
    for kind in kinds:
        found += PACKERS.get(kind, []) + (SIGNERS.get(kind, []) if signed else [])
    return list(dict.fromkeys(found))


def merged_alias(path):
    """The other name of a path in /bin, /sbin or /lib* and /usr: on a merged
    /usr both name one file, and dpkg knows the file by the name in its
    package."""
    for top in ("/bin/", "/sbin/", "/lib"):
        if path.startswith("/usr" + top):
            return path[len("/usr"):]
        if path.startswith(top):
            return "/usr" + path
    return path


def link_chain(path):
    """The path and every path that its links lead to, one step at a time:
    /usr/bin/c++, /etc/alternatives/c++, /usr/bin/g++, /usr/bin/g++-12, ..."""
    chain = [os.path.normpath(path)]
    while os.path.islink(chain[-1]) and len(chain) < 40:
        chain.append(os.path.normpath(os.path.join(os.path.dirname(chain[-1]), os.readlink(chain[-1]))))
    return chain + [os.path.realpath(path)]


def owners(paths, build_architecture):
    """For each path, the packages that own it, found as it is named and at
    every step of its links (the package of a program and those of the names
    it is called by: g++ for c++, through the alternatives), with one
    dpkg-query for them all."""
    chains = {path: [name for found in link_chain(path) for name in (found, merged_alias(found))]
             for path in paths}
    candidates = list(dict.fromkeys(name for chain in chains.values() for name in chain))
    result = tools.run(["dpkg-query", "-S"] + candidates, capture_output=True, text=True)
    owning = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        packages, owned_path = line.split(": ", 1)
        # dpkg names a package of which several architectures are installed
        # with its architecture: musl-dev:arm64.
        owning.setdefault(owned_path.strip(), set()).update(
            key(*(name.strip().split(":") + [build_architecture])[:2], build_architecture)
            for name in packages.split(","))
    return {path: set().union(*(owning.get(name, set()) for name in chain)) for path, chain in chains.items()}


def linked_files(target, tree=TREE):
    """The files from outside the build that the link of the target's
    program took in, as its record of linked components names them."""
    path = os.path.join(tree, "build", target, "linked-components.json")
    try:
        with open(path) as file:
            record = json.load(file)
        return sorted(name for component in record["components"] for name in component["files"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise ReleaseError("cannot read what the link of the %s target took in from %s: %s" % (target, path, error))


def root_packages(target, files, signed, tree=TREE, build_architecture="amd64"):
    """The packages that own what the target runs, and what its link took in."""
    target_compilers = compilers(target, tree)
    paths = []
    for program in programs(target, files, signed, target_compilers):
        path = shutil.which(program, path=SYSTEM_PATH)
        if not path:
            raise ReleaseError("%s, which the %s target needs, is not installed" % (program, target))
        paths.append(path)
    paths += linked_files(target, tree)
    roots = set(COMMON_PACKAGES)
    for path, found in owners(paths, build_architecture).items():
        if not found:
            raise ReleaseError("no Debian package owns %s" % path)
        roots |= found
    return sorted(roots)


def checksum_lines(files, algorithm):
    lines = []
    for path in sorted(files, key=lambda path: os.path.basename(path).encode()):
        with open(path, "rb") as file:
            data = file.read()
        lines.append({algorithm: hashlib.new(algorithm, data).hexdigest(), "size": str(len(data)),
                      "name": os.path.basename(path)})
    return lines


def record(target, version, epoch, files, packages, build_architecture, origin):
    """The .buildinfo, as a deb822 paragraph, of the target's files made with
    the packages given (Package objects)."""
    info = deb822.BuildInfo()
    info["Format"] = "1.0"
    info["Source"] = "vorlix"
    info["Binary"] = "vorlix"
    info["Architecture"] = contents.target_architecture(files)
    info["Version"] = version
    for name, algorithm in CHECKSUMS:
        info[name] = checksum_lines(files, algorithm)
    info["Build-Origin"] = origin
    info["Build-Architecture"] = build_architecture
    info["Build-Date"] = formatdate(epoch, usegmt=False).replace("-0000", "+0000")
    info["Installed-Build-Depends"] = "\n" + ",\n".join(
        " %s (= %s)" % (key(package.name, package.architecture, build_architecture), package.version)
        for package in sorted(packages, key=lambda package: (package.name, package.architecture)))
    info["Environment"] = '\n SOURCE_DATE_EPOCH="%d"' % epoch
    return info


def origin():
    with open("/etc/dpkg/origins/default") as file:
        return deb822.Deb822(file)["Vendor"]


def write(path, target, version, epoch, files, signed=False, tree=TREE):
    """Writes the .buildinfo of the target's files to path."""
    status = tools.run(["dpkg-query", "-W", "-f=" + STATUS_FORMAT], capture_output=True, text=True, check=True)
    build_architecture = tools.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                   check=True).stdout.strip()
    packages = parse_status(status.stdout, build_architecture)
    needed = closure(root_packages(target, files, signed, tree, build_architecture), packages)
    info = record(target, version, epoch, files, [packages[name] for name in needed], build_architecture, origin())
    with open(path + ".new", "w") as file:
        file.write(info.dump())
    os.replace(path + ".new", path)


def installed_build_depends(path):
    """The packages a .buildinfo names, as (name, version) pairs."""
    with open(path) as file:
        info = deb822.BuildInfo(file)
    return [(group[0]["name"], group[0]["version"][1]) for group in info.relations["installed-build-depends"]]

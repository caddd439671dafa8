"""The record of what built a target's files: a .buildinfo in the format of
reproducible-builds.org (deb822), naming every Debian package, at its
version, that a rebuild needs to make the same bytes, and the checksums of
the files the target made.

    buildinfo.write(path, target, version, epoch, files, signed=False)

target is the workflow (default, windows, linux-arm64, ...), files the paths
of the files it made, signed whether the release signed them.

Installed-Build-Depends is what dpkg-genbuildinfo would write for a package
whose Build-Depends named the programs the target runs (its compilers from
its toolchain file, those that its build tree's CMakeCache.txt names: CMake,
make, the Python it found, binutils, dpkg and dpkg-query for the record of
the link, rpmbuild, wixl and msibuild; gzip, the packers of its kinds of
file and, when signed, the signers) and what the link of its program took
its C library and start files from (build/TARGET/linked-components.json
names the files): those packages, Debian's essential ones and
build-essential, and, recursively, every installed package that meets one
of their dependencies, each alternative of a choice and each provider of a
virtual name. A package of another architecture than the builder's
(musl-dev:arm64) is named with its architecture.

Build-Python names each interpreter that the build ran, by path and version,
one a line (their packages are among those above; one that no package owns
is named here alone). Build-Tainted-By is what dpkg's own check of the builder
reports (Dpkg::Vendor's build-tainted-by hook, and, for a Linux target of
another architecture, whether the builder runs its programs), as
dpkg-genbuildinfo writes it.

The record depends on nothing but these and the commit: its Build-Date is
SOURCE_DATE_EPOCH's, so that a release made again writes it again, byte for
byte.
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
# for, dpkg-query, which records what the link took in, and gzip, which
# compresses the manual page and the changelog. The Python that runs is the
# one that the build tree found (PYTHON_VARIABLES).
COMMON_PROGRAMS = ["cmake", "make", "dpkg-query", "gzip"]
# The programs that a build tree's CMakeCache.txt names and the build runs:
# CMake and CPack, the make, the compilers and binutils of the target, and
# the tools that the project's CMake files look for (find_program).
CACHE_PROGRAMS = ["CMAKE_COMMAND", "CMAKE_CPACK_COMMAND", "CMAKE_MAKE_PROGRAM", "CMAKE_C_COMPILER",
                  "CMAKE_CXX_COMPILER", "CMAKE_AR", "CMAKE_RANLIB", "CMAKE_LINKER", "CMAKE_STRIP",
                  "CMAKE_OBJCOPY", "CMAKE_OBJDUMP", "CMAKE_READELF", "VORLIX_DPKG", "VORLIX_DPKG_QUERY",
                  "VORLIX_RPMBUILD", "VORLIX_WIXL", "VORLIX_MSIBUILD", "VORLIX_FAKETIME"]
# Where CMake keeps the Pythons it found, for the project (FindPython3) and
# for GoogleTest's CMake files (FindPython): as named by the builder, or as
# the module found it.
PYTHON_VARIABLES = [("Python3_EXECUTABLE", "_Python3_EXECUTABLE"), ("Python_EXECUTABLE", "_Python_EXECUTABLE")]
# Packages that no program's path names: the standard library of Debian's
# Python, beyond the minimal one that owns /usr/bin/python3, which the
# scripts of the build import.
DEBIAN_PYTHON_PACKAGES = ["python3"]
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
    of package names without versions, each with its architecture qualifier
    where it has one (python3.11:any, libc6:i386)."""
    groups = []
    if not relation_field.strip():
        return groups
    for group in deb822.PkgRelation.parse_relations(relation_field):
        groups.append([relation["name"] + (":" + relation["archqual"] if relation.get("archqual") else "")
                       for relation in group])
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
            name, architecture, version, essential == "yes",
            [group[0].split(":")[0] for group in names(provides)], names(pre_depends) + names(depends))
    return packages


# The qualifiers of a dependency that ask for no architecture of their own.
ANY_ARCHITECTURE = ("any", "all", "native")


def closure(roots, packages, optional_roots=()):
    """The installed packages that dpkg-genbuildinfo names for a build that
    depends on roots: those, every essential one, those of optional_roots
    that are installed (build-essential), and, recursively, every installed
    package that meets a dependency of one of them: every alternative of a
    choice that is installed (dpkg cannot know which one the build used),
    and, for a name that no installed package has, every installed package
    that provides it. A name may carry an architecture (musl-dev:arm64); the
    dependencies of a package of another architecture than the builder's
    are, where such a package is installed, of that architecture too. A root
    or a dependency of which no alternative is installed stops the record."""
    providers = {}
    for name, package in packages.items():
        for provided in package.provides:
            providers.setdefault(provided, []).append(name)
    by_name = {}
    for name, package in packages.items():
        by_name.setdefault(package.name, []).append(name)

    def installed(named, architecture=None):
        """The keys of the installed packages that the name meets, for a
        dependency of a package of the architecture given."""
        name, _, qualifier = named.partition(":")
        if qualifier and qualifier not in ANY_ARCHITECTURE:
            found = [name + ":" + qualifier] if name + ":" + qualifier in packages else []
        else:
            foreign = "%s:%s" % (name, architecture)
            # The builder's (or all's) first, then one of another architecture.
            found = [foreign] if foreign in packages else \
                [name] if name in packages else sorted(by_name.get(name, []))[:1]
        if found:
            return found
        return sorted(provider for provider in providers.get(name, [])
                      if not qualifier or qualifier in ANY_ARCHITECTURE
                      or packages[provider].architecture in (qualifier, "all"))

    wanted = [(name, None) for name in roots]
    wanted += [(name, None) for name in sorted(name for name, package in packages.items() if package.essential)]
    wanted += [(name, None) for name in optional_roots if installed(name)]
    found = set()
    while wanted:
        named, architecture = wanted.pop()
        chosen = installed(named, architecture)
        if not chosen:
            raise ReleaseError("the package %s is not installed, so no record of it can be made" % named)
        for name in chosen:
            if name in found:
                continue
            found.add(name)
            architecture = packages[name].architecture
            for group in packages[name].depends:
                met = [alternative for alternative in group if installed(alternative, architecture)]
                if not met:
                    raise ReleaseError("%s depends on %s, which is not installed" % (name, " | ".join(group)))
                wanted += [(alternative, architecture) for alternative in met]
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
        # The tree's toolchain file is the project's code: the build side
        # reads it.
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
        record = json.loads(apart.read_output(os.path.dirname(path), os.path.basename(path)))
        return sorted(name for component in record["components"] for name in component["files"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise ReleaseError("cannot read what the link of the %s target took in from %s: %s" % (target, path, error))


def build_cache(target, tree=TREE):
    """The cache variables of the target's build tree (build/TARGET/CMakeCache.txt)."""
    path = os.path.join(tree, "build", target, "CMakeCache.txt")
    variables = {}
    try:
        text = apart.read_output(os.path.dirname(path), os.path.basename(path)).decode(errors="replace")
    except OSError as error:
        raise ReleaseError("cannot read what the %s build found from %s: %s" % (target, path, error))
    for line in text.splitlines():
        if line.startswith(("#", "//")) or "=" not in line or ":" not in line.split("=", 1)[0]:
            continue
        name_type, value = line.split("=", 1)
        variables[name_type.rsplit(":", 1)[0]] = value
    return variables


def cache_programs(variables):
    """The programs that the build tree's cache names, where they are one."""
    found = []
    for name in CACHE_PROGRAMS:
        value = variables.get(name, "")
        if os.path.isabs(value) and os.path.isfile(value) and os.access(value, os.X_OK):
            found.append(value)
    return found


@dataclass
class Interpreter:
    path: str
    version: str
    packages: list  # the Debian packages that own it, none for a Python of the builder's own


def interpreters(target, variables, build_architecture, tree=TREE):
    """The Pythons that the target's build ran, as its cache names them
    (none where the build found none, and so ran none)."""
    paths = []
    for names_of_one in PYTHON_VARIABLES:
        path = next((variables[name] for name in names_of_one if os.path.isabs(variables.get(name, ""))), None)
        if path and path not in paths:
            paths.append(path)
    found = []
    for path in paths:
        if not os.access(path, os.X_OK):
            raise ReleaseError("the %s build ran %s, which is no longer there" % (target, path))
        # The build tree names it: it runs on the build side, and what it
        # says is only its version.
        result = tools.run(apart.wrap([path, "-I", "-S", "-c", "import platform; print(platform.python_version())"],
                                      tree), cwd=tree, capture_output=True, text=True)
        if result.returncode != 0 or not result.stdout.strip():
            raise ReleaseError("cannot tell the version of %s, which the %s build ran" % (path, target))
        found.append(Interpreter(path, result.stdout.strip(), sorted(owners([path], build_architecture)[path])))
    return found


def root_packages(target, files, signed, tree=TREE, build_architecture="amd64", variables=None, pythons=None):
    """The packages that own what the target runs, and what its link took in."""
    if variables is None:
        variables = build_cache(target, tree)
        pythons = interpreters(target, variables, build_architecture, tree)
    target_compilers = compilers(target, tree)
    paths = []
    for program in programs(target, files, signed, target_compilers):
        path = shutil.which(program, path=SYSTEM_PATH)
        if not path:
            raise ReleaseError("%s, which the %s target needs, is not installed" % (program, target))
        paths.append(path)
    paths += cache_programs(variables)
    paths += linked_files(target, tree)
    roots = set()
    for python in pythons:
        if python.packages:
            roots |= set(python.packages) | set(DEBIAN_PYTHON_PACKAGES)
    for path, found in owners(paths, build_architecture).items():
        if not found:
            raise ReleaseError("no Debian package owns %s" % path)
        roots |= found
    return sorted(roots)


# What dpkg-genbuildinfo asks of dpkg's vendor hooks: what taints the build
# (merged-usr-via-aliased-dirs, usr-local-has-programs, ...) and the
# packages that every build depends on (build-essential:native).
VENDOR_HOOKS = r"""use Dpkg::Vendor qw(run_vendor_hook);
print join("
", run_vendor_hook("build-tainted-by")), "
--
";
print join("
", run_vendor_hook("builtin-build-depends")), "
";
"""


def vendor_hooks():
    """(what taints the build, what every build depends on), as dpkg's Perl
    modules report them on this machine."""
    result = tools.run(["perl", "-e", VENDOR_HOOKS], capture_output=True, text=True)
    if result.returncode != 0 or "\n--\n" not in "\n" + result.stdout:
        raise ReleaseError("dpkg's Perl modules (libdpkg-perl) cannot say what taints the build: %s"
                           % result.stderr.strip())
    tainted, _, builtin = ("\n" + result.stdout).partition("\n--\n")
    return tainted.split(), [name for line in builtin.split() for name in line.split(",") if name]


def runs_programs_of(architecture, build_architecture):
    """Whether this machine runs a C program built for another Debian
    architecture, checked as dpkg-genbuildinfo checks it: with the cross
    compiler that Debian names for it, where there is one."""
    if architecture == build_architecture or architecture == contents.WINDOWS_ARCHITECTURE:
        return False
    triplet = tools.run(["dpkg-architecture", "-a" + architecture, "-qDEB_HOST_GNU_TYPE"], capture_output=True,
                        text=True)
    compiler = shutil.which(triplet.stdout.strip() + "-gcc") if triplet.returncode == 0 else None
    if not compiler:
        return False
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "cross")
        built = tools.run([compiler, "-w", "-x", "c", "-o", program, "-"], capture_output=True, text=True,
                          input='#include <unistd.h>\nint main() { write(1, "ok", 2); return 0; }\n')
        if built.returncode != 0:
            return False
        try:
            ran = tools.run([program], capture_output=True, text=True)
        except OSError:
            return False
        return ran.returncode == 0 and ran.stdout == "ok"


def tainted_by(architecture, build_architecture, hooks):
    return hooks + (["can-execute-cross-built-programs"] if runs_programs_of(architecture, build_architecture)
                    else [])


def checksum_lines(files, algorithm):
    lines = []
    for path in sorted(files, key=lambda path: os.path.basename(path).encode()):
        with open(path, "rb") as file:
            data = file.read()
        lines.append({algorithm: hashlib.new(algorithm, data).hexdigest(), "size": str(len(data)),
                      "name": os.path.basename(path)})
    return lines


def record(target, version, epoch, files, packages, build_architecture, origin, pythons=(), tainted=()):
    """The .buildinfo, as a deb822 paragraph, of the target's files made with
    the packages given (Package objects), the Pythons given (Interpreter
    objects) and what tainted the build (as dpkg names it)."""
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
    if pythons:
        info["Build-Python"] = "\n ".join("%s %s" % (python.path, python.version) for python in pythons)
    if tainted:
        info["Build-Tainted-By"] = "\n" + "\n".join(" " + name for name in tainted)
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
    variables = build_cache(target, tree)
    pythons = interpreters(target, variables, build_architecture, tree)
    tainted, builtin = vendor_hooks()
    needed = closure(root_packages(target, files, signed, tree, build_architecture, variables, pythons), packages,
                     builtin)
    architecture = contents.target_architecture(files)
    info = record(target, version, epoch, files, [packages[name] for name in needed], build_architecture, origin(),
                  pythons, tainted_by(architecture, build_architecture, tainted))
    with open(path + ".new", "w") as file:
        file.write(info.dump())
    os.replace(path + ".new", path)


def installed_build_depends(path):
    """The packages a .buildinfo names, as (name, version) pairs, a name with
    its architecture where the record gives one (libc6:i386)."""
    with open(path) as file:
        info = deb822.BuildInfo(file)
    return [(group[0]["name"] + (":" + group[0]["archqual"] if group[0].get("archqual") else ""),
             group[0]["version"][1]) for group in info.relations["installed-build-depends"]]

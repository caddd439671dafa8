"""The record of what built a target: which packages it names, resolved as
dpkg resolves them, and a .buildinfo that reads back as it was written."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from debian import deb822

from vorlix_release import buildinfo, contents
from vorlix_release.errors import ReleaseError

EPOCH = 1797503869  # Thu, 17 Dec 2026 10:37:49 UTC


def status_line(name, depends="", provides="", essential="no", status="installed", architecture="amd64",
                version="1.0"):
    return "\t".join([name, architecture, version, essential, provides, "", depends, status])


# The installed packages of a made-up machine.
STATUS = "\n".join([
    status_line("compiler", depends="libc-dev, binutils | binutils-other, awk"),
    status_line("libc6-dev", provides="libc-dev", depends="libc6 (>= 2.36)"),
    status_line("libc6"),
    status_line("binutils", depends="libc6"),
    status_line("binutils-other"),
    status_line("mawk", provides="awk"),
    status_line("gawk", provides="awk"),
    status_line("dash", essential="yes", depends="libc6"),
    status_line("removed", status="config-files"),
    status_line("needs-missing", depends="nowhere"),
    status_line("python3", depends="python3.11:any (>= 3.11.2-1~)"),
    status_line("python3.11"),
    # One package installed for two architectures, each needing its own.
    status_line("musl-dev", depends="musl (= 1.2.3-1), gcc-x86-64-linux-gnu"),
    status_line("musl-dev", architecture="arm64", depends="musl (= 1.2.3-1), gcc-aarch64-linux-gnu"),
    status_line("musl"),
    status_line("musl", architecture="arm64"),
    status_line("gcc-x86-64-linux-gnu"),
    status_line("gcc-aarch64-linux-gnu"),
    # A dependency on another architecture's package, and a virtual name
    # that only another architecture's package provides.
    status_line("needs-i386", depends="zlib1g:i386, libz-dev:i386"),
    status_line("zlib1g", version="1.0"),
    status_line("zlib1g", architecture="i386", version="2.0"),
    status_line("zlib1g-dev", architecture="i386", provides="libz-dev"),
    status_line("build-essential", depends="make"),
    status_line("make"),
])


class Closure(unittest.TestCase):
    def test_what_each_root_brings_in(self):
        packages = buildinfo.parse_status(STATUS)
        cases = [
            # roots, optional roots, the packages they need besides the essential dash and its libc6
            # every installed alternative of a choice; every installed provider of a virtual name
            (["compiler"], [], {"compiler", "libc6-dev", "binutils", "binutils-other", "mawk", "gawk"}),
            (["binutils-other"], [], {"binutils-other"}),
            (["python3"], [], {"python3", "python3.11"}),                    # :any asks for no architecture
            (["musl-dev"], [], {"musl-dev", "musl", "gcc-x86-64-linux-gnu"}),
            # another architecture's: its own musl, the builder's cross compiler
            (["musl-dev:arm64"], [], {"musl-dev:arm64", "musl:arm64", "gcc-aarch64-linux-gnu"}),
            # a dependency's architecture qualifier, for a package and a virtual name
            (["needs-i386"], [], {"needs-i386", "zlib1g:i386", "zlib1g-dev:i386"}),
            (["zlib1g"], [], {"zlib1g"}),
            # build-essential where it is installed, nothing where it is not
            ([], ["build-essential:native"], {"build-essential", "make"}),
            ([], ["absent:native"], set()),
            ([], [], set()),
        ]
        for roots, optional, wanted in cases:
            with self.subTest(roots=roots, optional=optional):
                self.assertEqual(buildinfo.closure(roots, packages, optional), sorted(wanted | {"dash", "libc6"}))

    def test_each_architecture_of_a_package_keeps_its_version(self):
        packages = buildinfo.parse_status(STATUS, "amd64")
        self.assertEqual((packages["zlib1g"].version, packages["zlib1g:i386"].version), ("1.0", "2.0"))
        self.assertEqual(packages["zlib1g:i386"].name, "zlib1g")

    def test_a_package_or_dependency_that_is_not_installed_stops_the_record(self):
        packages = buildinfo.parse_status(STATUS)
        for roots, said in ((["needs-missing"], "nowhere"), (["removed"], "removed"), (["absent"], "absent")):
            with self.subTest(roots=roots):
                with self.assertRaisesRegex(ReleaseError, said):
                    buildinfo.closure(roots, packages)


class Record(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.files = []
        for name, data in (("vorlix_1.0.0_arm64.deb", b"deb"), ("vorlix-1.0.0-1.aarch64.rpm", b"rpm" * 100)):
            self.files.append(os.path.join(self.folder.name, name))
            with open(self.files[-1], "wb") as file:
                file.write(data)

    def tearDown(self):
        self.folder.cleanup()

    def written(self, packages, zone="UTC"):
        """The record as text, made in the time zone given."""
        before = os.environ.get("TZ")
        os.environ["TZ"] = zone
        time.tzset()
        try:
            return buildinfo.record("linux-arm64", "1.0.0", EPOCH, self.files, packages, "amd64", "Debian",
                                    [buildinfo.Interpreter("/usr/bin/python3", "3.11.2", ["python3-minimal"])],
                                    ["merged-usr-via-aliased-dirs", "usr-local-has-programs"]).dump()
        finally:
            if before is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = before
            time.tzset()

    def test_fields_checksums_and_packages_read_back(self):
        packages = [buildinfo.Package("zlib1g", "amd64", "1:1.2.13.dfsg-1"), buildinfo.Package("cmake", "amd64", "3.25.1-1"),
                    buildinfo.Package("tzdata", "all", "2025b-0+deb12u1"), buildinfo.Package("libc6", "i386", "2.36-9")]
        info = deb822.BuildInfo(self.written(packages).splitlines(keepends=True))
        for name, wanted in (("Format", "1.0"), ("Source", "vorlix"), ("Architecture", "arm64"), ("Version", "1.0.0"),
                             ("Build-Architecture", "amd64"), ("Build-Date", "Thu, 17 Dec 2026 10:37:49 +0000"),
                             ("Build-Python", "/usr/bin/python3 3.11.2"),
                             ("Build-Tainted-By", "\n merged-usr-via-aliased-dirs\n usr-local-has-programs")):
            with self.subTest(field=name):
                self.assertEqual(info[name], wanted)
        for field, algorithm in buildinfo.CHECKSUMS:
            with self.subTest(field=field):
                listed = [(line["name"], line[algorithm], line["size"]) for line in info[field]]
                wanted = []
                for path in sorted(self.files, key=lambda path: os.path.basename(path).encode()):
                    with open(path, "rb") as file:
                        data = file.read()
                    wanted.append((os.path.basename(path), hashlib.new(algorithm, data).hexdigest(), str(len(data))))
                self.assertEqual(listed, wanted)
        self.assertEqual(info.get_environment(), {"SOURCE_DATE_EPOCH": str(EPOCH)})
        with tempfile.NamedTemporaryFile("w", suffix=".buildinfo") as file:
            file.write(self.written(packages))
            file.flush()
            self.assertEqual(buildinfo.installed_build_depends(file.name),
                             [("cmake", "3.25.1-1"), ("libc6:i386", "2.36-9"), ("tzdata", "2025b-0+deb12u1"),
                              ("zlib1g", "1:1.2.13.dfsg-1")])
        self.assertIn(" libc6:i386 (= 2.36-9),\n", self.written(packages))

    def test_the_same_bytes_in_every_time_zone(self):
        packages = [buildinfo.Package("cmake", "amd64", "3.25.1-1")]
        self.assertEqual(self.written(packages, "Asia/Tokyo"), self.written(packages, "America/Los_Angeles"))

    def test_read_and_written_again_it_is_the_same_bytes(self):
        packages = [buildinfo.Package("cmake", "amd64", "3.25.1-1"), buildinfo.Package("libc6", "i386", "2.36-9")]
        text = self.written(packages)
        self.assertEqual(deb822.BuildInfo(text.splitlines(keepends=True)).dump(), text)

    def test_each_python_is_named_by_path_and_version_one_a_line(self):
        pythons = [buildinfo.Interpreter("/opt/python/bin/python3", "3.11.7", []),
                   buildinfo.Interpreter("/usr/bin/python3", "3.11.2", ["python3-minimal"])]
        info = buildinfo.record("windows", "1.0.0", EPOCH, self.files, [buildinfo.Package("cmake", "amd64", "3.25.1-1")],
                                "amd64", "Debian", pythons)
        self.assertEqual(info["Build-Python"], "/opt/python/bin/python3 3.11.7\n /usr/bin/python3 3.11.2")
        self.assertNotIn("Build-Tainted-By", info, "nothing tainted the build")


class Name(unittest.TestCase):
    def test_named_as_the_targets_deb_is(self):
        for target, files, wanted in (
                ("default", ["dist/vorlix-1.0.0-1.x86_64.rpm", "dist/vorlix_1.0.0_amd64.deb"],
                 "vorlix_1.0.0_amd64.buildinfo"),
                ("linux-mips64el", ["vorlix_1.0.0_mips64el.deb"], "vorlix_1.0.0_mips64el.buildinfo"),
                ("windows", ["vorlix-1.0.0-win64.zip", "vorlix-1.0.0-win64.msi"], "vorlix_1.0.0_win64.buildinfo")):
            with self.subTest(target=target):
                self.assertEqual(contents.buildinfo_name("1.0.0", files), wanted)


def owner(path):
    """The package of a file, as dpkg-query names it."""
    for candidate in buildinfo.link_chain(path):
        for name in (candidate, buildinfo.merged_alias(candidate)):
            result = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
            if result.returncode == 0:
                return result.stdout.split(":")[0]
    return None


def dpkg_genbuildinfo(folder, build_depends):
    """The .buildinfo that dpkg-genbuildinfo writes on this machine for a
    package that build-depends on the packages given, parsed."""
    source = os.path.join(folder, "dpkg-source")
    os.makedirs(os.path.join(source, "debian"))
    for name, text in (("control", "Source: probe\nBuild-Depends: %s\n\nPackage: probe\nArchitecture: any\n"
                                   "Description: probe\n probe\n" % ", ".join(build_depends)),
                       ("changelog", "probe (1.0) unstable; urgency=medium\n\n  * probe\n\n"
                                     " -- A <a@example.org>  Thu, 01 Jan 2026 00:00:00 +0000\n"),
                       ("files", "probe_1.0_amd64.deb utils optional\n")):
        with open(os.path.join(source, "debian", name), "w") as file:
            file.write(text)
    open(os.path.join(folder, "probe_1.0_amd64.deb"), "wb").close()
    made = subprocess.run(["dpkg-genbuildinfo", "--build=any", "-O"], cwd=source, capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return deb822.BuildInfo(made.stdout.splitlines(keepends=True))


class ThisMachine(unittest.TestCase):
    """The native target's record, made from this machine's packages."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.tree = self.folder.name
        # The C library that the link took in, as the build's record of
        # linked components names it: musl's where it is installed.
        self.library = "/usr/lib/x86_64-linux-musl/libc.a"
        if not os.path.isfile(self.library):
            self.library = subprocess.run(["c++", "-print-file-name=libc.a"], capture_output=True,
                                          text=True).stdout.strip()
        os.makedirs(os.path.join(self.tree, "build", "default"))
        with open(os.path.join(self.tree, "build", "default", "linked-components.json"), "w") as file:
            json.dump({"components": [{"name": "the C library", "files": {self.library: 3}}]}, file)
        self.deb = os.path.join(self.tree, "vorlix_1.0.0_amd64.deb")
        with open(self.deb, "wb") as file:
            file.write(b"a package")

    def tearDown(self):
        self.folder.cleanup()

    def cache(self, python, googletest_python=None):
        """The build tree's CMakeCache.txt, as CMake writes it, naming the
        Python given, and the one that GoogleTest's CMake files found."""
        with open(os.path.join(self.tree, "build", "default", "CMakeCache.txt"), "w") as file:
            file.write("# This is the CMakeCache file.\n//Path to a program.\nCMAKE_MAKE_PROGRAM:FILEPATH=%s\n"
                       "Python3_EXECUTABLE:FILEPATH=%s\nCMAKE_COMMAND:INTERNAL=/usr/bin/cmake\n"
                       "VORLIX_DPKG_QUERY:FILEPATH=/usr/bin/dpkg-query\n" % (shutil.which("make"), python))
            if googletest_python:
                file.write("_Python_EXECUTABLE:INTERNAL=%s\n" % googletest_python)

    def made(self):
        path = os.path.join(self.tree, "default.buildinfo")
        buildinfo.write(path, "default", "1.0.0", EPOCH, [self.deb], tree=self.tree)
        with open(path) as file:
            return path, file.read()

    def test_it_names_what_built_the_native_packages_at_their_versions(self):
        self.cache("/usr/bin/python3")
        path, text = self.made()
        named = dict(buildinfo.installed_build_depends(path))
        roots = buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=self.tree)
        for what, path in (("CMake", "/usr/bin/cmake"), ("make", "/usr/bin/make"), ("dpkg-deb", "/usr/bin/dpkg-deb"),
                           ("gzip", "/bin/gzip"), ("the C++ compiler", "/usr/bin/c++"),
                           ("the name c++ is an alternative for", "/usr/bin/g++"), ("the C library", self.library),
                           ("Python", "/usr/bin/python3"), ("the Python that python3 names", "/usr/bin/python3.11")):
            with self.subTest(what=what):
                package = owner(path)
                self.assertIsNotNone(package, path)
                # One version for each architecture installed (musl-dev, musl-dev:arm64).
                versions = set(subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", package],
                                              capture_output=True, text=True).stdout.split())
                self.assertIn(named.get(package), versions, package)
        self.assertIn("python3", named)
        self.assertNotIn("rpm", named, "no .rpm was made")
        # The C library is named for itself, not only as what the compiler's
        # packages happen to depend on.
        self.assertIn(owner(self.library), roots)
        version = subprocess.run(["/usr/bin/python3", "-c", "import platform; print(platform.python_version())"],
                                 capture_output=True, text=True).stdout.strip()
        info = deb822.BuildInfo(text.splitlines(keepends=True))
        self.assertEqual(info["Build-Python"], "/usr/bin/python3 " + version)
        # Made twice, the same bytes.
        self.assertEqual(self.made()[1], text)

    def test_a_program_that_the_build_tree_found_is_named(self):
        # faketime, which the Windows build runs: the cache of a build tree
        # that found it names it, whatever kinds of file the target made.
        faketime = shutil.which("faketime")
        if not faketime:
            self.skipTest("faketime")
        self.cache("/usr/bin/python3")
        with open(os.path.join(self.tree, "build", "default", "CMakeCache.txt"), "a") as file:
            file.write("VORLIX_FAKETIME:FILEPATH=%s\n" % faketime)
        roots = buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=self.tree)
        self.assertIn(owner(faketime), roots)

    def test_what_dpkg_genbuildinfo_writes_for_the_same_roots(self):
        if not shutil.which("dpkg-genbuildinfo"):
            self.skipTest("dpkg-genbuildinfo (dpkg-dev)")
        self.cache("/usr/bin/python3")
        path, text = self.made()
        info = deb822.BuildInfo(text.splitlines(keepends=True))
        roots = buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=self.tree)
        dpkg = dpkg_genbuildinfo(self.tree, roots)
        self.assertEqual(sorted(buildinfo.installed_build_depends(path)),
                         sorted((group[0]["name"] + (":" + group[0]["archqual"] if group[0].get("archqual") else ""),
                                 group[0]["version"][1]) for group in dpkg.relations["installed-build-depends"]))
        self.assertIn("build-essential", dict(buildinfo.installed_build_depends(path)))
        self.assertEqual(info.get("Build-Tainted-By"), dpkg.get("Build-Tainted-By"))

    def test_a_python_of_the_builders_own_is_named_by_its_path_and_version(self):
        python = os.path.join(self.tree, "python3")
        shutil.copy("/usr/bin/python3", python)
        self.cache(python)
        path, text = self.made()
        version = subprocess.run([python, "-I", "-S", "-c", "import platform; print(platform.python_version())"],
                                 capture_output=True, text=True).stdout.strip()
        self.assertEqual(deb822.BuildInfo(text.splitlines(keepends=True))["Build-Python"], python + " " + version)
        roots = buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=self.tree)
        self.assertNotIn(owner("/usr/bin/python3"), roots, "Debian's Python did not build it")
        # GoogleTest's CMake files ran Debian's: both are named.
        self.cache(python, "/usr/bin/python3")
        self.assertEqual(deb822.BuildInfo(self.made()[1].splitlines(keepends=True))["Build-Python"],
                         "%s %s\n /usr/bin/python3 %s" % (python, version, version))
        roots = buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=self.tree)
        self.assertIn(owner("/usr/bin/python3"), roots)

    def test_a_target_without_a_record_of_its_link_or_its_build_tree_has_no_record(self):
        for remove, said in (("linked-components.json", "cannot read what the link of the default target took in"),
                             ("CMakeCache.txt", "cannot read what the default build found")):
            with self.subTest(remove=remove):
                self.cache("/usr/bin/python3")
                os.remove(os.path.join(self.tree, "build", "default", remove))
                with self.assertRaisesRegex(ReleaseError, said):
                    buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=self.tree)
                self.setUp()

"""The record of what built a target: which packages it names, resolved as
dpkg resolves them, and a .buildinfo that reads back as it was written."""

import hashlib
import json
import os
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
])


class Closure(unittest.TestCase):
    def test_what_each_root_brings_in(self):
        packages = buildinfo.parse_status(STATUS)
        cases = [
            # roots, the packages they need besides the essential dash and its libc6
            # the first alternative; every installed provider of a virtual name
            (["compiler"], {"compiler", "libc6-dev", "binutils", "mawk", "gawk"}),
            (["binutils-other"], {"binutils-other"}),
            (["python3"], {"python3", "python3.11"}),                        # an architecture qualifier
            (["musl-dev"], {"musl-dev", "musl", "gcc-x86-64-linux-gnu"}),
            # another architecture's: its own musl, the builder's cross compiler
            (["musl-dev:arm64"], {"musl-dev:arm64", "musl:arm64", "gcc-aarch64-linux-gnu"}),
            ([], set()),
        ]
        for roots, wanted in cases:
            with self.subTest(roots=roots):
                self.assertEqual(buildinfo.closure(roots, packages), sorted(wanted | {"dash", "libc6"}))

    def test_each_architecture_of_a_package_keeps_its_version(self):
        status = STATUS + "\n" + status_line("zlib1g", architecture="i386", version="2.0") + "\n" + \
            status_line("zlib1g", version="1.0")
        packages = buildinfo.parse_status(status, "amd64")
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
            return buildinfo.record("linux-arm64", "1.0.0", EPOCH, self.files, packages, "amd64", "Debian").dump()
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
                             ("Build-Architecture", "amd64"), ("Build-Date", "Thu, 17 Dec 2026 10:37:49 +0000")):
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
                             [("cmake", "3.25.1-1"), ("libc6", "2.36-9"), ("tzdata", "2025b-0+deb12u1"),
                              ("zlib1g", "1:1.2.13.dfsg-1")])
        self.assertIn(" libc6:i386 (= 2.36-9),\n", self.written(packages))

    def test_the_same_bytes_in_every_time_zone(self):
        packages = [buildinfo.Package("cmake", "amd64", "3.25.1-1")]
        self.assertEqual(self.written(packages, "Asia/Tokyo"), self.written(packages, "America/Los_Angeles"))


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


class ThisMachine(unittest.TestCase):
    """The native target's record, made from this machine's packages."""

    def test_it_names_what_built_the_native_packages_at_their_versions(self):
        # The C library that the link took in, as the build's record of
        # linked components names it: musl's where it is installed.
        compiler = "/usr/lib/x86_64-linux-musl/libc.a"
        if not os.path.isfile(compiler):
            compiler = subprocess.run(["c++", "-print-file-name=libc.a"], capture_output=True,
                                      text=True).stdout.strip()
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "build", "default"))
            with open(os.path.join(folder, "build", "default", "linked-components.json"), "w") as file:
                json.dump({"components": [{"name": "the C library", "files": {compiler: 3}}]}, file)
            deb = os.path.join(folder, "vorlix_1.0.0_amd64.deb")
            with open(deb, "wb") as file:
                file.write(b"a package")
            path = os.path.join(folder, "default.buildinfo")
            buildinfo.write(path, "default", "1.0.0", EPOCH, [deb], tree=folder)
            named = dict(buildinfo.installed_build_depends(path))
            roots = buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=folder)
        for what, path in (("CMake", "/usr/bin/cmake"), ("make", "/usr/bin/make"), ("dpkg-deb", "/usr/bin/dpkg-deb"),
                           ("gzip", "/bin/gzip"), ("the C++ compiler", "/usr/bin/c++"),
                           ("the name c++ is an alternative for", "/usr/bin/g++"), ("the C library", compiler)):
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
        self.assertIn(owner(compiler), roots)

    def test_a_target_without_a_record_of_its_link_has_no_record(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaisesRegex(ReleaseError, "cannot read what the link of the default target took in"):
                buildinfo.root_packages("default", ["vorlix_1.0.0_amd64.deb"], False, tree=folder)

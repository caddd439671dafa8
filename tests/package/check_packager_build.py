#!/usr/bin/env python3
"""Builds and installs Vorlix as a distribution's packaging tools do, and
checks what they rely on:

  - the compiler and linker flags of dpkg-buildflags reach every compile
    line and the link line, with CPPFLAGS merged into CXXFLAGS as
    debhelper does (CMake reads no CPPFLAGS of its own);
  - DESTDIR=... cmake --install writes under DESTDIR and nowhere else, and
    exactly the files it says it installed;
  - the installed program is not stripped, so that the distribution can
    split its debugging symbols itself;
  - the dynamic build that Debian's and Fedora's packagers make
    (-DVORLIX_STATIC=OFF) builds with the same flags and passes its tests,
    with the program's own malloc and with the C library's, and its record
    says that it loads libc.so.6 when it runs and holds nothing of libc.a.

    check_packager_build.py --source . --objdump objdump [--python /usr/bin/python3]

(--python runs the end-to-end cases under pytest: a Python with python3-pytest.)
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

# The tests that a dynamic build runs: all but this one, those that make
# further builds of their own (reproducible, the configure test), the
# schedulers (root), and those that do not depend on how the program is
# linked (the sources' lint and layering, the manual page, the documents,
# the release's modules, the testbed's), which the default build runs.
NOT_IN_DYNAMIC_BUILD = ("^(packager_build|reproducible|package[.]configure|scheduler[.].*|e2e[.]memcheck|lint|layering.*"
                        "|manual_page.*|docs.*|release[.].*|suite|testbed([.]root)?)$")
# The code of a run of an end-to-end group that ran nothing for want of a
# tool (tests/suite.py): the build's own e2e tests report such a group skipped.
SKIPPED = 77


def fail(message):
    sys.exit("%s: %s" % (os.path.basename(sys.argv[0]), message))


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        fail("%s failed:\n%s%s" % (" ".join(command), result.stdout, result.stderr))
    return result.stdout


def build_flags(name, folder):
    return run(["dpkg-buildflags", "--get", name], cwd=folder).strip()


def listed(build, destination):
    """What the last install says it installed, as paths on the target
    machine (without DESTDIR)."""
    with open(os.path.join(build, "install_manifest.txt")) as file:
        paths = set(file.read().split())
    return {path[len(destination):] if path.startswith(destination + "/") else path for path in paths}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--python", default="/usr/bin/python3", help="a Python with pytest, for the end-to-end cases")
    options = parser.parse_args()
    source = os.path.abspath(options.source)

    with tempfile.TemporaryDirectory() as work:
        build = os.path.join(work, "build")
        # A prefix that no machine has, so that anything written outside
        # DESTDIR shows.
        prefix = "/opt/" + os.path.basename(work) + "-prefix"
        destination = os.path.join(work, "destination")
        # dpkg-buildflags maps the folder it runs in out of the debugging
        # information; it runs in the source tree, as dpkg-buildpackage does.
        cppflags = build_flags("CPPFLAGS", source)
        cxxflags = build_flags("CXXFLAGS", source)
        ldflags = build_flags("LDFLAGS", source)
        environment = dict(os.environ, CXXFLAGS=cxxflags + " " + cppflags,
                           CFLAGS=build_flags("CFLAGS", source) + " " + cppflags, LDFLAGS=ldflags)
        run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=None", "-DCMAKE_INSTALL_PREFIX=" + prefix,
             "-DBUILD_TESTING=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], env=environment)
        run(["cmake", "--build", build], env=environment)

        wanted = shlex.split(cppflags) + shlex.split(cxxflags)
        with open(os.path.join(build, "compile_commands.json")) as file:
            commands = [entry for entry in json.load(file) if entry["file"].startswith(source + "/src/")]
        if not commands:
            fail("no source of the program was compiled")
        for entry in commands:
            words = shlex.split(entry["command"])
            missing = [flag for flag in wanted if flag not in words]
            if missing:
                fail("%s is compiled without %s" % (os.path.relpath(entry["file"], source), missing))
        with open(os.path.join(build, "CMakeFiles", "Vorlix.dir", "link.txt")) as file:
            link = shlex.split(file.read())
        missing = [flag for flag in shlex.split(ldflags) if flag not in link]
        if missing:
            fail("Vorlix is linked without %s" % missing)

        run(["cmake", "--install", build], env=dict(environment, DESTDIR=destination))
        manifest = listed(build, destination)
        if os.path.lexists(prefix) or any(not path.startswith(prefix + "/") for path in manifest):
            fail("the install wrote outside DESTDIR: %s" % sorted(manifest))
        found = set()
        for folder, _, names in os.walk(destination):
            found.update("/" + os.path.relpath(os.path.join(folder, name), destination) for name in names)
        if found != manifest:
            fail("DESTDIR holds %s, the install names %s" % (sorted(found), sorted(manifest)))
        program = destination + prefix + "/bin/Vorlix"
        if prefix + "/bin/Vorlix" not in found:
            fail("the program is not installed as PREFIX/bin/Vorlix")
        if "no symbols" in run([options.objdump, "--syms", program]):
            fail("cmake --install stripped the program")
        print("flags %s and %s reach %d compile lines and the link; %d files installed under DESTDIR, "
              "the program unstripped" % (" ".join(wanted), ldflags, len(commands), len(found)))

        # Linked dynamically: first with the whole build's tests, then with
        # the C library's malloc, through the end-to-end cases.
        dynamic = os.path.join(work, "dynamic")
        run(["cmake", "-S", source, "-B", dynamic, "-DCMAKE_BUILD_TYPE=None", "-DVORLIX_STATIC=OFF",
             "-DBUILD_TESTING=ON"], env=environment)
        run(["cmake", "--build", dynamic, "--parallel", "2"], env=environment)
        run(["ctest", "--test-dir", dynamic, "--parallel", "2", "--output-on-failure", "-E", NOT_IN_DYNAMIC_BUILD])
        check_dynamic_record(dynamic)
        system_malloc = os.path.join(work, "system-malloc")
        run(["cmake", "-S", source, "-B", system_malloc, "-DCMAKE_BUILD_TYPE=None", "-DVORLIX_STATIC=OFF",
             "-DVORLIX_LEAN_ALLOCATOR=OFF", "-DBUILD_TESTING=OFF"], env=environment)
        run(["cmake", "--build", system_malloc, "--parallel", "2"], env=environment)
        harness = os.path.join(source, "tests", "e2e", "run_e2e.py")
        for group in e2e_groups(dynamic):
            result = subprocess.run([options.python, "-B", "-m", "pytest", "-c", os.path.join(source, "pytest.ini"),
                                     "-q", harness + "::" + group, "--vorlix", os.path.join(system_malloc, "Vorlix")],
                                    capture_output=True, text=True)
            if result.returncode not in (0, SKIPPED):
                fail("the end-to-end group %s fails with the C library's malloc:\n%s%s"
                     % (group, result.stdout, result.stderr))
        check_dynamic_record(system_malloc)
        print("linked dynamically, the build passes its tests with the program's malloc and with the C "
              "library's, and its record names libc.so.6 as loaded when it runs")


def e2e_groups(build):
    """The end-to-end groups that BUILD's ctest runs (e2e.<group>), but those
    it holds disabled: a group that no machine of this kind can run (the
    PowerShell client without pwsh) is named there, not run."""
    listing = json.loads(run(["ctest", "--test-dir", build, "--show-only=json-v1"]))
    groups = []
    for test in listing["tests"]:
        name = test["name"]
        disabled = any(item["name"] == "DISABLED" and item["value"] for item in test.get("properties", []))
        if name.startswith("e2e.") and name.count(".") == 1 and not disabled:
            groups.append(name[len("e2e."):])
    if not groups:
        fail("the build %s lists no end-to-end group" % build)
    return groups


def check_dynamic_record(build):
    with open(os.path.join(build, "linked-components.json")) as file:
        record = json.load(file)
    glibc = [component for component in record["components"] if component["name"] == "glibc"]
    if not glibc or "libc.so.6" not in glibc[0].get("loaded_at_run_time", []):
        fail("the record of %s does not say that the program loads libc.so.6" % build)
    archives = [path for path in glibc[0]["files"] if path.endswith(".a") and glibc[0]["files"][path]]
    if archives:
        fail("the record of %s says that members of %s are linked in" % (build, archives))
    with open(os.path.join(build, "THIRD-PARTY-NOTICES.txt")) as file:
        if "linked dynamically" not in file.read():
            fail("the notices of %s do not say that the program is linked dynamically" % build)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The record of what the linker took into the program is the link's own,
and a file that the table of components does not know stops it.

    check_linked_components.py --build build/default --c-library glibc

Made again from the build's link map, the record is the build's; it names
the C library that the platform's programs hold (musl, glibc, or the
mingw-w64 runtime) with the version of the Debian package it came from, and,
with --only, no component but those named (a static program of musl holds
musl and GCC's libgcc, never the C++ library's run time). Then an
archive member of a library that the table does not name (libm's) is put
into a copy of the map, as if the program had linked it: the recorder must
fail and name it.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RECORDER = os.path.join(SOURCE, "packaging", "linked_components.py")
TABLE = os.path.join(SOURCE, "packaging", "linked-components.json")


def record(map_path, folder, program=()):
    output = os.path.join(folder, "record.json")
    result = subprocess.run([sys.executable, RECORDER, "--map", map_path, "--table", TABLE, "--version", "0",
                             "--record", output, "--notices", os.path.join(folder, "notices"), *program],
                            capture_output=True, text=True)
    return result, output


def needed(executable, readelf):
    """The shared libraries that the program loads when it runs, as its
    dynamic section names them: none for a static program."""
    result = subprocess.run([readelf, "-d", executable], capture_output=True, text=True, check=True)
    return sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--c-library", required=True, help="the component that the record must name")
    parser.add_argument("--only", help="the components, comma-separated, that the record must name and no other")
    parser.add_argument("--executable", help="the program, for the shared libraries it loads (ELF)")
    parser.add_argument("--readelf", default="readelf")
    options = parser.parse_args()
    program = ("--executable", options.executable, "--readelf", options.readelf) if options.executable else ()
    map_path = os.path.join(options.build, "Vorlix.map")
    with open(os.path.join(options.build, "linked-components.json")) as file:
        built = json.load(file)
    c_library = options.c_library
    with tempfile.TemporaryDirectory() as folder:
        result, output = record(map_path, folder, program)
        if result.returncode != 0:
            sys.exit("the recorder fails on the build's own map:\n" + result.stderr)
        with open(output) as file:
            again = json.load(file)
        if again["components"] != built["components"]:
            sys.exit("the build's record is not what its link map says")
        names = [component["name"] for component in built["components"]]
        if c_library not in names:
            sys.exit("the record names %s, but not %s" % (names, c_library))
        version = [c["version"] for c in built["components"] if c["name"] == c_library][0]
        print("the record names %s %s, as its link map says" % (c_library, version))
        if options.only and sorted(names) != sorted(options.only.split(",")):
            sys.exit("the record names %s; the program must hold %s alone" % (names, options.only))
        if options.executable:
            loaded = sorted(soname for component in built["components"]
                            for soname in component.get("loaded_at_run_time", []))
            if loaded != needed(options.executable, options.readelf):
                sys.exit("the record says the program loads %s when it runs; its dynamic section names %s"
                         % (loaded, needed(options.executable, options.readelf)))
            print("the record names the shared libraries the program loads: %s" % (loaded or "none"))

        with open(map_path, errors="replace") as file:
            text = file.read()
        # The folder of an archive member, or of a start file where a
        # dynamically linked program takes no member of any archive.
        archive = re.search(r"^(/\S+/)[^/\s]+\.a\(", text, re.M) or re.search(r"^LOAD (/\S+/)[^/\s]+\.o$", text, re.M)
        if not archive:
            sys.exit("no archive member and no start file in %s" % map_path)
        unknown = "%slibm.a(e_exp.o)" % archive.group(1)
        mutated = os.path.join(folder, "mutated.map")
        with open(mutated, "w") as file:
            file.write(text.replace("\n\n", "\n\n%s\n" % unknown, 1))
        result, _ = record(mutated, folder)
        if result.returncode == 0 or "libm.a" not in result.stderr:
            sys.exit("a libm member in the link went unnoticed:\n%s" % result.stderr)
        print("a member of libm.a, which no component names, stops the recorder:", result.stderr.strip()[:120])

        # The C++ library's run time, which a header calling into it would
        # bring in, is not a component that a static program may hold.
        gcc = re.search(r"^LOAD (/\S+/)crtbegin[A-Za-z]*\.o$", text, re.M)
        if not gcc:
            sys.exit("no start file of GCC's (crtbegin*.o) in %s" % map_path)
        unknown = "%slibstdc++.a(functexcept.o)" % gcc.group(1)
        with open(mutated, "w") as file:
            file.write(text.replace("\n\n", "\n\n%s\n" % unknown, 1))
        result, _ = record(mutated, folder)
        if result.returncode == 0 or "libstdc++.a" not in result.stderr:
            sys.exit("a member of the C++ library in the link went unnoticed:\n%s" % result.stderr)
        print("a member of libstdc++.a stops the recorder too")


if __name__ == "__main__":
    main()

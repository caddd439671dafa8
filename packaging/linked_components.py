#!/usr/bin/env python3
"""What the linker took into a Vorlix program, read from its link map, and
everything that is made from that one record: the third-party notices that
every package installs, and Debian's machine-readable copyright file.

    linked_components.py --map Vorlix.map --table packaging/linked-components.json \\
        --program Vorlix --version 1.0.0 --record linked-components.json \\
        --notices THIRD-PARTY-NOTICES.txt [--copyright copyright --vorlix-copyright FILE] \\
        [--executable Vorlix --readelf readelf]
    linked_components.py --print linked-components.json

Every archive member and object that the linker took from outside the
build is looked up: its Debian package (dpkg -S) and that package's
version, source and Built-Using (dpkg-query), at build time, so that the
versions are those of the toolchain that made the program. A file that the
table of components does not name stops it: no dependency can slip in
unlisted.

A program that is linked dynamically holds only the start files of the C
library and of GCC's runtime; the shared libraries that it loads when it
runs (its ELF NEEDED entries, which readelf lists) are recorded apart, as
"loaded_at_run_time", so that the record and the notices say which code the
program holds and which it takes from the system.
"""

import argparse
import json
import os
import re
import subprocess
import sys

MEMBER = re.compile(r"^(/\S+\.a)\(([^)]+)\)$")
LOADED = re.compile(r"^LOAD (/\S+\.o)$")
LOADED_LIBRARY = re.compile(r"^LOAD (/\S+\.so(?:\.[0-9]+)*)$")
NEEDED = re.compile(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]")
BUILT_USING = re.compile(r"([a-z0-9][a-z0-9+.-]*) \(= ([^)]+)\)")


def fail(message):
    sys.exit("%s: %s" % (os.path.basename(sys.argv[0]), message))


def linked_inputs(map_path):
    """{file: set of members taken from it}, objects with an empty set, of
    the files from outside the build (absolute paths; the build's own are
    relative)."""
    inputs = {}
    with open(map_path, errors="replace") as file:
        for line in file:
            line = line.rstrip("\n")
            member = MEMBER.match(line)
            if member:
                inputs.setdefault(os.path.normpath(member.group(1)), set()).add(member.group(2))
                continue
            loaded = LOADED.match(line)
            if loaded:
                inputs.setdefault(os.path.normpath(loaded.group(1)), set())
    if not inputs:
        fail("%s names nothing that the linker took in" % map_path)
    return inputs


def needed_libraries(executable, readelf, map_path):
    """{file: soname} of the shared libraries that the program loads when it
    runs: the NEEDED entries of its dynamic section (none for a static
    program), each found among the files that the linker loaded."""
    result = subprocess.run([readelf, "-d", executable], capture_output=True, text=True)
    if result.returncode != 0:
        fail("%s -d %s failed: %s" % (readelf, executable, result.stderr.strip()))
    sonames = NEEDED.findall(result.stdout)
    if not sonames:
        return {}
    loaded = []
    with open(map_path, errors="replace") as file:
        for line in file:
            library = LOADED_LIBRARY.match(line.rstrip("\n"))
            if library:
                loaded.append(os.path.normpath(library.group(1)))
    libraries = {}
    for soname in sonames:
        # A development link (libstdc++.so) leads to the library it names,
        # which the run-time package installed.
        found = [path for path in loaded if os.path.basename(path) == soname] or \
                [os.path.realpath(path) for path in loaded
                 if os.path.basename(os.path.realpath(path)).startswith(soname)]
        if not found:
            fail("%s needs %s, which the link map does not show the linker loading" % (executable, soname))
        libraries[found[0]] = soname
    return libraries


def query(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        fail("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def owning_package(path):
    """The Debian package that installed a file, found under its path as
    given or as it resolves."""
    for candidate in dict.fromkeys([path, os.path.realpath(path)]):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            # "musl-dev:arm64: /usr/lib/aarch64-linux-musl/libc.a": the
            # package of a foreign architecture keeps its qualifier.
            return result.stdout.split(": ", 1)[0].strip()
    fail("no Debian package installed %s" % path)


def package_facts(package):
    fields = query("dpkg-query", "-W", "-f", "${Package}\t${Version}\t${source:Package}\t${source:Version}\t"
                   "${Built-Using}\t${Architecture}", package).split("\t")
    return {"package": fields[0], "version": fields[1], "source": fields[2], "source_version": fields[3],
            "built_using": dict(BUILT_USING.findall(fields[4])), "architecture": fields[5]}


def debian_source(component, facts):
    """The Debian source package of a component that a binary package
    holds, read from dpkg's database: its own source, or one that its
    Built-Using names (a cross toolchain's libraries are built from another
    source package), which is the component's source or, for one whose
    source is named by its release (GCC's: gcc-12 on Debian 12, gcc-14 on
    Debian 13), matches the component's pattern. None if neither holds."""
    if "debian_source" in component:
        def matches(source):
            return source == component["debian_source"]
    else:
        pattern = re.compile(component["debian_source_pattern"])

        def matches(source):
            return pattern.fullmatch(source) is not None
    found = [source for source in dict.fromkeys([facts["source"], *facts["built_using"]]) if matches(source)]
    if len(found) > 1:
        fail("%s %s names %s as its source, which is more than one source of %s"
             % (facts["package"], facts["version"], " and ".join(found), component["name"]))
    return found[0] if found else None


def source_version(facts, source):
    """The version of the source package that a binary package holds: its
    own source's, or the one its Built-Using names."""
    if facts["source"] == source:
        return facts["source_version"]
    return facts["built_using"][source]


def component_of(path, facts, table):
    """The component a file belongs to, and its source package: of those
    whose table names the file, the first that the file's package is built
    from. Some files, such as crti.o, come from the C library on one machine
    and from GCC on another (RISC-V)."""
    candidates = [c for c in table["components"]
                  if os.path.basename(path) in c["files"] + c.get("shared_libraries", [])]
    for component in candidates:
        source = debian_source(component, facts)
        if source:
            return component, source
    fail("%s comes from %s %s, which none of the components that name it (%s) is built from"
         % (path, facts["package"], facts["version"], ", ".join(c["name"] for c in candidates)))


def make_record(inputs, table, program, version, libraries=None):
    libraries = libraries or {}
    known = {name for component in table["components"] for name in component["files"]}
    shared = {name for component in table["components"] for name in component.get("shared_libraries", [])}
    unknown = sorted([path for path in inputs if os.path.basename(path) not in known] +
                     [path for path, soname in libraries.items() if soname not in shared])
    if unknown:
        fail("the linker took in %s, which packaging/linked-components.json does not name: add it, "
             "with its licence and notices, or keep it out of the link" % ", ".join(unknown))
    components = {}
    taken = [(path, members, None) for path, members in sorted(inputs.items())]
    taken += [(path, None, soname) for path, soname in sorted(libraries.items())]
    for path, members, soname in taken:
        facts = package_facts(owning_package(path))
        component, source = component_of(soname or path, facts, table)
        entry = components.setdefault(component["name"], {
            "name": component["name"], "description": component["description"],
            "debian_source": source, "version": source_version(facts, source),
            "licence": component["licence"], "built_using": component.get("built_using", False),
            "corresponding_source": component.get("corresponding_source", False),
            "packages": {}, "files": {}, "bsd_members": []})
        if (entry["debian_source"], entry["version"]) != (source, source_version(facts, source)):
            fail("%s comes from two sources, %s %s and %s %s" % (component["name"], entry["debian_source"],
                                                                entry["version"], source,
                                                                source_version(facts, source)))
        entry["packages"][facts["package"]] = {key: facts[key] for key in ("version", "architecture")}
        if soname:
            entry.setdefault("loaded_at_run_time", []).append(soname)
            continue
        entry["files"][path] = len(members)
        entry["bsd_members"] += sorted(set(members) & set(component.get("bsd_members", [])))
    return {"program": program, "version": version,
            "components": [components[c["name"]] for c in table["components"] if c["name"] in components]}


def licence_expression(record):
    """The licence of the whole program: Vorlix's own and every component's,
    each once."""
    return " AND ".join(dict.fromkeys(["MIT"] + [component["licence"] for component in record["components"]]))


def copyright_file(package):
    path = "/usr/share/doc/%s/copyright" % package
    if not os.path.isfile(path):
        fail("%s has no copyright file at %s" % (package, path))
    with open(path, errors="replace") as file:
        return file.read()


def written_offer(component, version):
    return (
        "Written offer. For at least three years from the date of this release of Vorlix %s, the Vorlix\n"
        "developers (vorlix@example.org) will give anyone who asks, for no more than the cost of\n"
        "making and sending the copy, the complete corresponding source code of %s as it is linked\n"
        "into this program: the Debian source package %s, version %s, which Debian's archive and\n"
        "its snapshot archive also hold (apt-get source %s=%s).\n"
        % (version, component["name"], component["debian_source"], component["version"],
           component["debian_source"], component["version"]))


def debian_release(os_release="/etc/os-release"):
    """The release whose packages the linker took files from, as the notices
    name it: "Debian 12" on bookworm, "Debian 13" on trixie, "Debian" where
    the machine names no release number (testing, unstable)."""
    try:
        with open(os_release) as file:
            fields = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
    except FileNotFoundError:
        return "Debian"
    number = fields.get("VERSION_ID", "").strip('"')
    return "Debian %s" % number if number.isdigit() else "Debian"


def notices(record, table):
    """The notices file: what is inside, under which licence, and the texts
    that the licences ask to be shipped with the program."""
    by_name = {component["name"]: component for component in table["components"]}
    out = ["Vorlix %s: the third-party components inside the program\n" % record["version"],
           "=" * 72 + "\n\n"]
    if any(component.get("loaded_at_run_time") for component in record["components"]):
        out.append("Vorlix itself is under the MIT licence (LICENSE). Its program is linked dynamically: it\n"
                   "holds the start files of the components below, which the linker took from these %s\n"
                   "packages when the program was built, and it loads the shared libraries named below from\n"
                   "the system when it runs. Their licences and notices follow the list.\n\n" % debian_release())
    else:
        out.append("Vorlix itself is under the MIT licence (LICENSE). Its program is statically linked, so it\n"
                   "also holds code of the components below, which the linker took from these %s\n"
                   "packages when the program was built. Their licences and notices follow the list.\n\n"
                   % debian_release())
    for component in record["components"]:
        packages = ", ".join("%s %s" % (name, facts["version"]) for name, facts in component["packages"].items())
        out.append("- %s %s (%s)\n" % (component["name"], component["version"], component["description"]))
        out.append("  Licence: %s\n" % component["licence"])
        out.append("  Debian source package: %s %s; from %s\n" % (component["debian_source"], component["version"],
                                                                   packages))
        for path, members in component["files"].items():
            taken = "%d members of " % members if members else ""
            out.append("  Linked in: %s%s\n" % (taken, os.path.basename(path)))
        for soname in component.get("loaded_at_run_time", []):
            out.append("  Loaded at run time: %s\n" % soname)
    out.append("\nThe licence of the program as a whole: %s\n" % licence_expression(record))
    for component in record["components"]:
        facts = by_name[component["name"]]
        out.append("\n\n%s\n%s %s\n%s\n\n" % ("=" * 72, component["name"], component["version"], "=" * 72))
        if facts.get("note"):
            out.append(facts["note"] + "\n")
        if facts.get("corresponding_source"):
            out.append(written_offer(component, record["version"]) + "\n")
        if component["bsd_members"]:
            out.append("The program holds %s, which carry the notice of code incorporated from 4.4BSD;\n"
                       "it is reproduced in the copyright file below.\n\n" % ", ".join(component["bsd_members"]))
        if facts.get("note"):
            continue
        for package in component["packages"]:
            out.append("--- The copyright file of the Debian package %s ---\n\n" % package)
            out.append(copyright_file(package) + "\n")
        if facts.get("licence_text"):
            with open(facts["licence_text"]) as file:
                out.append("--- %s ---\n\n%s\n" % (component["licence"], file.read()))
    return "".join(out)


# Debian's short names for the licences, and where their texts are.
DEBIAN_LICENCES = {
    "LGPL-2.1-or-later": ("LGPL-2.1+", "/usr/share/common-licenses/LGPL-2.1"),
    "GPL-3.0-or-later WITH GCC-exception-3.1": ("GPL-3+ with GCC-exception-3.1 exception",
                                               "/usr/share/common-licenses/GPL-3"),
    "ZPL-2.1": ("ZPL-2.1", None),
}
# Vorlix's own licence, whose text its copyright file holds already.
OWN_LICENCE = "MIT"


def debian_copyright(record, vorlix_copyright):
    """Vorlix's own copyright file, and a paragraph for the program that
    names what it holds besides."""
    with open(vorlix_copyright) as file:
        text = file.read().rstrip("\n") + "\n"
    # Two components may share a licence (libgcc and libstdc++): each
    # licence is named, and has its paragraph, once.
    # Vorlix's own (musl's too) has its paragraph in Vorlix's part already.
    licences = list(dict.fromkeys(component["licence"] for component in record["components"]
                                  if component["licence"] != OWN_LICENCE))
    names = [DEBIAN_LICENCES[licence][0] for licence in licences]
    holders = "\n".join(" %s %s: see THIRD-PARTY-NOTICES.txt" % (component["name"], component["version"])
                        for component in record["components"])
    text += ("\nFiles: usr/bin/Vorlix\n"
             "Copyright: 2026 The Vorlix developers\n%s\n"
             "License: %s\n"
             "Comment: The program is %s with the components named above;\n"
             " /usr/share/doc/vorlix/THIRD-PARTY-NOTICES.txt holds their versions and\n"
             " their notices%s.\n"
             % (holders, " and ".join(["Expat"] + names),
                "linked" if any(c.get("loaded_at_run_time") for c in record["components"]) else "statically linked",
                ", and the written offer of their source" if any(c.get("corresponding_source")
                                                                 for c in record["components"]) else ""))
    for licence in licences:
        name, text_path = DEBIAN_LICENCES[licence]
        where = ("On Debian systems the full text is in %s." % text_path) if text_path else \
            "The full text is in /usr/share/doc/vorlix/THIRD-PARTY-NOTICES.txt."
        text += "\nLicense: %s\n %s\n" % (name, where)
    return text


def write(path, text):
    with open(path + ".new", "w") as file:
        file.write(text)
    os.replace(path + ".new", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--map")
    parser.add_argument("--table")
    parser.add_argument("--program", default="Vorlix")
    parser.add_argument("--version")
    parser.add_argument("--record", help="where to write the record (JSON)")
    parser.add_argument("--notices", help="where to write the notices")
    parser.add_argument("--copyright", help="where to write Debian's copyright file")
    parser.add_argument("--vorlix-copyright", help="Vorlix's own part of it")
    parser.add_argument("--executable", help="the linked program, whose shared libraries are recorded")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--print", metavar="RECORD", help="print a record as a table and stop")
    parser.add_argument("--licence", metavar="RECORD", help="print the whole program's licence and stop")
    options = parser.parse_args()
    if options.print or options.licence:
        with open(options.print or options.licence) as file:
            record = json.load(file)
        if options.licence:
            print(licence_expression(record))
            return
        print("| component | version (Debian source) | from | licence | linked in |")
        print("|---|---|---|---|---|")
        for component in record["components"]:
            files = ", ".join([("%d members of %s" % (count, os.path.basename(path))) if count
                               else os.path.basename(path) for path, count in component["files"].items()] +
                              ["%s at run time" % soname for soname in component.get("loaded_at_run_time", [])])
            packages = ", ".join("%s %s" % item for item in
                                 ((name, facts["version"]) for name, facts in component["packages"].items()))
            print("| %s | %s %s | %s | %s | %s |" % (component["name"], component["debian_source"],
                                                   component["version"], packages, component["licence"], files))
        return
    if not (options.map and options.table and options.version and options.record and options.notices):
        parser.error("--map, --table, --version, --record and --notices are needed")
    with open(options.table) as file:
        table = json.load(file)
    libraries = needed_libraries(options.executable, options.readelf, options.map) if options.executable else {}
    record = make_record(linked_inputs(options.map), table, options.program, options.version, libraries)
    write(options.record, json.dumps(record, indent=2, sort_keys=True) + "\n")
    write(options.notices, notices(record, table))
    if options.copyright:
        write(options.copyright, debian_copyright(record, options.vorlix_copyright))


if __name__ == "__main__":
    main()

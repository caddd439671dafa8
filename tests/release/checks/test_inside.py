"""What the release says is inside its programs. It carries no source of a
C library: no source/, and its summary says nothing of glibc. Every
package is what its target makes, as the release's own checks before
signing read it (vorlix_release.inspection). Each Linux
program holds one C library, musl or glibc, as its package's notices list
it; the notices of every package whose program holds glibc offer the source
of that glibc, by its version, and no other package's do. Every bill of
materials is checked with the CycloneDX project's own library (installed by
.ci/run into tests/release/bom/node_modules), offline: one for each released
file, valid CycloneDX 1.6, its hash the file's, its licences SPDX
expressions, and for each program every component that its released
package says it holds (the notices inside the .deb, .rpm, .zip or .msi, not
the build tree's record the document was made from), its C library at the
version named there. Then mutated copies of the amd64 package's document,
each of which must fail for its own reason."""

import json
import os
import re
import subprocess

import pytest

from suite import TOP, needs
from vorlix_release import facts, inspection, tree

CHECKER = os.path.join(TOP, "tests", "release", "bom", "check_boms.mjs")
LIBRARY = os.path.join(TOP, "tests", "release", "bom", "node_modules", "@cyclonedx", "cyclonedx-library")
C_LIBRARIES = ("musl", "glibc")
OFFER = r"Written offer\. .* the Debian source package glibc, "


def unpack(path, into):
    os.makedirs(into)
    if path.endswith(".deb"):
        subprocess.run(["dpkg-deb", "-x", path, into], check=True)
    elif path.endswith(".rpm"):
        rpm = subprocess.run(["rpm2cpio", path], check=True, capture_output=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=rpm, cwd=into, check=True)
    elif path.endswith(".zip"):
        subprocess.run(["unzip", "-q", path, "-d", into], check=True)
    elif path.endswith(".msi"):
        subprocess.run(["msiextract", "-C", into, path], check=True, capture_output=True)


class Package:
    """What a released package says its program holds: the components that
    its THIRD-PARTY-NOTICES.txt lists ("- NAME VERSION (...)"), as the
    checker reads a record, and the notices as one line."""

    def __init__(self, path, scratch):
        self.name = os.path.basename(path)
        unpacked = os.path.join(scratch, "unpacked", self.name)
        unpack(path, unpacked)
        found = [os.path.join(where, name) for where, _, names in os.walk(unpacked) for name in names
                 if name == "THIRD-PARTY-NOTICES.txt"]
        assert len(found) == 1, "%s holds %d THIRD-PARTY-NOTICES.txt, not one" % (self.name, len(found))
        with open(found[0]) as file:
            text = file.read()
        self.components = [{"name": name, "version": version}
                           for name, version in re.findall(r"^- (\S+) (\S+) \(", text, re.M)]
        assert self.components, "the notices inside %s list no component" % self.name
        self.notices = " ".join(text.split())
        self.record = os.path.join(scratch, "records", self.name + ".json")
        os.makedirs(os.path.dirname(self.record), exist_ok=True)
        with open(self.record, "w") as file:
            json.dump({"components": self.components}, file)

    def version_of(self, name):
        return next((component["version"] for component in self.components if component["name"] == name), None)

    def c_library(self):
        names = [component["name"] for component in self.components if component["name"] in C_LIBRARIES]
        assert len(names) == 1, "the notices inside %s list %s of the C libraries musl and glibc" \
            % (self.name, " and ".join(names) or "neither")
        return names[0]


def check_boms(cases, scratch, name):
    """The checker's exit code and what it said, for CASES (bom, file,
    record, c_library)."""
    listing = os.path.join(scratch, name + ".json")
    with open(listing, "w") as file:
        json.dump([dict(zip(("bom", "file", "record", "c_library"), case)) for case in cases], file)
    done = subprocess.run(["node", CHECKER, listing], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture(scope="module")
def inside(dist, targets, tmp_path_factory):
    """Each released package and what it holds, by file name, and the cases
    for the checker: every package, the source release and the image."""
    needs("node", "dpkg-deb", "rpm2cpio", "cpio", "unzip", "msiextract")
    assert os.path.isdir(LIBRARY), "no CycloneDX library (npm ci --prefix tests/release/bom)"
    scratch = str(tmp_path_factory.mktemp("inside"))
    packages, cases = {}, []
    for target in targets:
        for name in target.files:
            path = os.path.join(dist, name)
            assert os.path.exists(path), "the release lacks %s, a file of the target %s" % (name, target.name)
            package = packages[name] = Package(path, scratch)
            package.target = target.name
            library = "mingw-w64-runtime" if target.name == "windows" else package.c_library()
            cases.append((path + ".cdx.json", path, package.record, library))
    return packages, cases, scratch


def test_every_bill_of_materials_is_valid_and_true_to_its_file(inside, dist, version):
    packages, cases, scratch = inside
    others = [os.path.join(dist, "vorlix-%s.tar.gz" % version), os.path.join(dist, "vorlix-%s.oci.tar" % version)]
    cases = cases + [(path + ".cdx.json", path, None, None) for path in others]
    code, said = check_boms(cases, scratch, "release")
    assert (code, said.splitlines()[-1:]) == (0, ["%d bills of materials checked, 0 problems" % len(cases)]), said
    with open(os.path.join(dist, "SHA256SUMS")) as file:
        listed = {line.split()[1] for line in file if line.strip()}
    assert {os.path.basename(case[0]) for case in cases} - listed == set()


def test_the_image_lists_every_component_of_its_programs_and_tzdata(inside, dist, version):
    packages, _, _ = inside
    tzdata = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "tzdata"], capture_output=True, text=True).stdout
    assert tzdata, "no tzdata on this machine, whose zone files the image carries"
    with open(os.path.join(dist, "vorlix-%s.oci.tar.cdx.json" % version)) as file:
        bom = json.load(file)
    listed = {(c["name"], c["version"]) for c in bom["metadata"]["component"]["components"]}
    wanted = {("tzdata", tzdata)} | {(c["name"], c["version"]) for name, package in packages.items()
                                     if name.endswith(".deb") for c in package.components}
    assert wanted - listed == set()


def test_only_a_program_that_holds_glibc_offers_its_source(inside):
    packages, _, _ = inside
    offers = {name: bool(re.search(OFFER, package.notices) or "apt-get source glibc=" in package.notices)
              for name, package in packages.items()}
    for name, package in packages.items():
        if package.target != "windows" and package.c_library() == "glibc":
            version = package.version_of("glibc")
            assert re.search(OFFER.replace("glibc, ", "glibc, version %s[,.] " % re.escape(version)),
                             package.notices), "%s offers no source of glibc %s" % (name, version)
        else:
            assert not offers[name], "%s, whose program holds no glibc, offers glibc's source" % name


def test_the_release_carries_no_source(dist, request):
    summary = request.config.getoption("--summary")
    assert summary and os.path.isfile(summary), "no summary of the release given (--summary)"
    assert not os.path.exists(os.path.join(dist, "source"))
    with open(summary) as file:
        assert "glibc" not in file.read()


# name, the change to the document, what the checker says of it (a pattern).
MUTATIONS = [
    ("without-c-library",
     lambda bom, library, _: bom["metadata"]["component"].update(
         components=[c for c in bom["metadata"]["component"]["components"] if c["name"] != library]),
     lambda library, _: r"it does not list %s, which the program holds$" % re.escape(library)),
    ("with-another-version",
     lambda bom, library, other: [c.update(version=other) for c in bom["metadata"]["component"]["components"]
                                  if c["name"] == library],
     lambda library, other: r"it lists %s, but [^ ]+ is linked$" % re.escape(library + " " + other)),
    ("with-another-hash",
     lambda bom, *_: bom["metadata"]["component"]["hashes"][0].update(content="0" * 64),
     lambda *_: r"its SHA-256 0{64} is not that of"),
    ("of-another-cyclonedx-version",
     lambda bom, *_: [bom.update({key: "1.9"}) for key, value in list(bom.items()) if value == "1.6"],
     lambda *_: r"(not a valid CycloneDX 1\.6 document|it is CycloneDX 1\.9, not CycloneDX 1\.6)"),
    ("that-breaks-the-schema",
     lambda bom, *_: bom["metadata"]["component"].update(type="gadget"),
     lambda *_: r"not a valid CycloneDX 1\.6 document"),
    ("with-a-licence-that-is-no-spdx-expression",
     lambda bom, *_: bom["metadata"]["component"]["components"][0].update(
         licenses=[{"expression": "LGPL-2.1-or-later AND"}]),
     lambda *_: r"[^ ]+: the licence LGPL-2\.1-or-later AND is not an SPDX expression$"),
]


@pytest.mark.parametrize("name, change, says", MUTATIONS, ids=[mutation[0] for mutation in MUTATIONS])
def test_a_mutated_document_fails_for_its_own_reason(inside, dist, version, name, change, says):
    packages, _, scratch = inside
    deb = "vorlix_%s_amd64.deb" % version
    assert deb in packages, "the release has no amd64 package"
    package = packages[deb]
    library = package.c_library()
    other = package.version_of(library) + "+another"
    with open(os.path.join(dist, deb + ".cdx.json")) as file:
        bom = json.load(file)
    change(bom, library, other)
    mutated = os.path.join(scratch, name + ".cdx.json")
    with open(mutated, "w") as file:
        json.dump(bom, file, indent=2)
    code, said = check_boms([(mutated, os.path.join(dist, deb), package.record, library)], scratch, name)
    assert code == 1, said
    assert re.search("^%s: %s" % (re.escape(name + ".cdx.json"), says(library, other)), said, re.M), said


@pytest.mark.parametrize("target", list(facts.listings(TOP)), ids=lambda target: target.name)
def test_every_released_package_is_what_its_target_makes(target, dist, version):
    """The release's own checks before signing (vorlix_release.inspection),
    on the released packages: the one test of its tables of files, modes
    and streams against what CPack, dpkg-deb, rpmbuild and wixl make."""
    inspection.check(target, [os.path.join(dist, name) for name in target.files], version, tree.commit_time(TOP))

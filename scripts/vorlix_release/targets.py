"""The targets of a release and the one list of files a release holds."""

import json
from dataclasses import dataclass, field

from . import tools
from .errors import ReleaseError


@dataclass
class Target:
    name: str
    files: list            # what its package step makes
    needs: list = field(default_factory=list)  # the tools that make them
    platform: str = ""     # its container image's platform; Linux targets only

    @property
    def debs(self):
        return [name for name in self.files if name.endswith(".deb")]

    @property
    def rpms(self):
        return [name for name in self.files if name.endswith(".rpm")]


def release_targets(presets_text):
    """The workflows that package something, in the order of the presets."""
    try:
        workflows = json.loads(presets_text)["workflowPresets"]
        names = [workflow["name"] for workflow in workflows
                 if any(step["type"] == "package" for step in workflow["steps"])]
    except (ValueError, KeyError, TypeError):
        raise ReleaseError("cannot read the targets from CMakePresets.json")
    if not names:
        raise ReleaseError("CMakePresets.json has no workflow that packages anything")
    return names


def parse_listing(name, text):
    """A target from what packaging/package_files.cmake prints."""
    target = Target(name, [])
    for line in text.splitlines():
        if line.startswith("needs: "):
            target.needs = line[len("needs: "):].split()
        elif line.startswith("image: "):
            target.platform = line[len("image: "):].strip()
        elif line.strip():
            target.files.append(line.strip())
    if not target.files:
        raise ReleaseError("the %s target packages nothing" % name)
    return target


def listing(tree, name, version):
    result = tools.run(["cmake", "-DWORKFLOW=" + name, "-DVERSION=" + version, "-P",
                             "packaging/package_files.cmake"], cwd=tree, capture_output=True, text=True)
    if result.returncode != 0:
        raise ReleaseError("cannot tell what the %s target packages: %s"
                           % (name, (result.stdout + result.stderr).strip()))
    return parse_listing(name, result.stdout)


def debian_architecture(deb):
    return deb[:-len(".deb")].rsplit("_", 1)[1]


def debian_architectures(targets):
    return [debian_architecture(deb) for target in targets for deb in target.debs]


def image_name(version):
    return "vorlix-%s.oci.tar" % version


def tarball_name(version):
    return "vorlix-%s.tar.gz" % version


def expected_files(version, targets, openpgp_signed, source_files=()):
    """Every file a release of these targets must hold, and nothing else:
    the packages, the source release, the repositories, the image, a bill of
    materials for each released file, the checksums and, when signed with
    OpenPGP, the signatures and the public key; source_files are the glibc
    source that was fetched (folder source/)."""
    tarball, image = tarball_name(version), image_name(version)
    files = [tarball, tarball + ".cdx.json", image, image + ".cdx.json", "SHA256SUMS"]
    for target in targets:
        for name in target.files:
            files += [name, name + ".cdx.json"]
    for target in targets:
        for deb in target.debs:
            architecture = debian_architecture(deb)
            files.append("apt/pool/main/" + deb)
            files += ["apt/dists/stable/main/binary-%s/%s" % (architecture, index)
                      for index in ("Packages", "Packages.gz", "Packages.xz")]
        files += ["rpm/" + rpm for rpm in target.rpms]
    files += ["apt/dists/stable/Release", "rpm/repodata/repomd.xml", "rpm/repodata/primary.xml.gz",
              "rpm/repodata/filelists.xml.gz", "rpm/repodata/other.xml.gz"]
    if openpgp_signed:
        files += ["SHA256SUMS.asc", "vorlix-release-key.asc", "apt/dists/stable/InRelease",
                  "apt/dists/stable/Release.gpg", "rpm/repodata/repomd.xml.asc"]
    files += ["source/" + name for name in source_files]
    return sorted(set(files))

"""The targets of a release: the workflows that package something, and what
each one packages (packaging/package_files.cmake names it)."""

import json
from dataclasses import dataclass, field

from . import apart, contents, tools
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
    # The tree's CMake code, on the build side.
    result = tools.run(apart.wrap(["cmake", "-DWORKFLOW=" + name, "-DVERSION=" + version, "-P",
                                   "packaging/package_files.cmake"], tree), cwd=tree, capture_output=True, text=True)
    if result.returncode != 0:
        raise ReleaseError("cannot tell what the %s target packages: %s"
                           % (name, (result.stdout + result.stderr).strip()))
    return parse_listing(name, result.stdout)


def debian_architectures(targets):
    return [contents.debian_architecture(deb) for target in targets for deb in target.debs]

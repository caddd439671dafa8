"""The phases of the release that run on the build side as a whole (see
apart.py): Python code of the release's own, run as the build user from the
copy of the release's code, with the tools it runs. What a phase makes is
only input for the release, which checks it before anything of it is
signed or published."""

import json
import os
import shutil
import sys

from . import channels, tools
from .errors import ReleaseError


def repositories(staging, out, version, debs, rpms, epoch):
    """The apt and dnf repositories of the packages in STAGING, in OUT."""
    work = os.path.join(out, "work")
    os.mkdir(work)
    for name in debs + rpms:
        shutil.copy(os.path.join(staging, name), os.path.join(out, name))
    channels.apt_repository(out, version, debs, epoch, work)
    channels.rpm_repository(out, rpms, epoch, work)
    for name in debs + rpms:
        os.remove(os.path.join(out, name))
    shutil.rmtree(work)


def image(staging, out, version, targets, epoch):
    """The OCI image of the Linux programs, in OUT; its platforms and the
    version of tzdata it holds in OUT/image.json."""
    from .targets import Target
    work = os.path.join(out, "work")
    os.mkdir(work)
    chosen = [Target(**target) for target in targets]
    for target in chosen:
        for name in target.debs:
            shutil.copy(os.path.join(staging, name), os.path.join(out, name))
    _, platforms, tzdata_version = channels.image(out, version, chosen, epoch, work)
    for target in chosen:
        for name in target.debs:
            os.remove(os.path.join(out, name))
    shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(out, "image.json"), "w") as file:
        json.dump({"platforms": platforms, "tzdata_version": tzdata_version}, file)


PHASES = {"repositories": repositories, "image": image}


def main(name, arguments):
    try:
        PHASES[name](**json.loads(arguments))
        return 0
    except (ReleaseError, OSError, ValueError) as error:
        print("%s: %s" % (name, error), file=sys.stderr)
        return 1
    finally:
        tools.end_all()

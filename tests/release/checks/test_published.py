"""The released apt and dnf repositories and image pass the release's own
checks of what the build side makes (vorlix_release.published): the
checks hold what the tools really make, for every target, and not only
the small packages of their unit tests."""

import os

from suite import lacks
from vorlix_release import contents, published


def test_apt_repository(dist, targets):
    published.check_apt_repository(os.path.join(dist, contents.APT),
                                   [os.path.join(dist, deb) for target in targets for deb in target.debs])


def test_rpm_repository(dist, targets):
    if published.rpm is None:
        lacks("python3-rpm, rpm's Python binding, is not installed")
    published.check_rpm_repository(os.path.join(dist, contents.RPM),
                                   [os.path.join(dist, rpm) for target in targets for rpm in target.rpms])


def test_image(dist, targets, version):
    published.check_image(os.path.join(dist, contents.image_name(version)),
                          {target.platform: os.path.join(dist, target.debs[0]) for target in targets if target.platform},
                          published.zone_paths())

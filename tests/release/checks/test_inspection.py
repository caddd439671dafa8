"""The released packages pass the release's own checks of what each target
makes (vorlix_release.inspection), read from DIST as a user gets them: the
one real test of its tables of files, modes and streams against what
CPack, dpkg-deb, rpmbuild and wixl make."""

import os

import pytest

from suite import TOP
from vorlix_release import facts, inspection, tree


@pytest.mark.parametrize("target", list(facts.listings(TOP)), ids=lambda target: target.name)
def test_every_released_package_is_what_its_target_makes(target, dist, version):
    inspection.check(target, [os.path.join(dist, name) for name in target.files], version, tree.commit_time(TOP))

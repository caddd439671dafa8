"""The release of Vorlix: every target's packages, the source release, the
channels (an apt and a dnf repository and an OCI image), bills of materials,
checksums and, when keys are given, signatures, all put in place at once.

The order of the release is in driver.py; each module holds one concern.
"""

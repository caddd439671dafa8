"""SHA256SUMS and the summary the release ends with."""

import os

from . import contents
from .folder import files_below, sha256


def checksums(folder):
    """SHA256SUMS of every file below FOLDER, in sorted order, as sha256sum writes it."""
    files, _, _ = files_below(folder)
    lines = ["%s  %s\n" % (sha256(os.path.join(folder, name)), name) for name in sorted(files, key=os.fsencode)
             if contents.checksummed(name)]
    with open(os.path.join(folder, "SHA256SUMS.new"), "w") as file:
        file.writelines(lines)
    os.replace(os.path.join(folder, "SHA256SUMS.new"), os.path.join(folder, "SHA256SUMS"))


def lines(state):
    """The summary of a release, as lines of text: made from the folder
    where it is put together, before it takes the place of DIR, which it
    names."""
    out = ["", "Vorlix %s, in %s/:" % (state.version, state.folder.path),
           "%-44s %9s  %s" % ("file", "bytes", "sha256")]
    with open(os.path.join(state.staging, contents.CHECKSUMS)) as file:
        for line in file:
            digest, name = line.rstrip("\n").split("  ", 1)
            if contents.has_row(name):
                out.append("%-44s %9s  %s" % (name, os.path.getsize(os.path.join(state.staging, name)), digest))
    out.append("apt/: an apt repository (suite stable, component main) of the %d .deb packages, for %s."
               % (len(state.debs), " ".join(state.architectures)))
    out.append("rpm/: a dnf repository of the %d .rpm packages." % len(state.rpms))
    out.append("%s: an OCI image index, digest %s, for %s." % (state.image, state.image_digest,
                                                                " ".join(state.image_platforms)))
    if not state.signed_by:
        out.append("This release is unsigned: no key was given (see scripts/release).")
    else:
        out += ["Signed with %s." % signer for signer in state.signed_by]
        if state.openpgp:
            out.append("Its public key is vorlix-release-key.asc, fingerprint %s." % state.openpgp.fingerprint)
    if not state.for_publishing:
        out.append("NOT FOR PUBLISHING: made from a tree with changes that are not committed (--allow-uncommitted).")
    return out

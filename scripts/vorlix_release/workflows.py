"""The workflows that build, test and package each target, and what
--no-build may take from the build trees they left.

--no-build takes a target's packages only when they were built from this
tree (their version is the tree's and their time stamps its commit's), and
the other inputs it takes from a build tree only when they are what those
packages hold: the record of the link, behind the bills of materials, must
give the notices that the package carries, and the Windows program that a
signed release signs must be the one in the .zip.
"""

import json
import os
import subprocess
import sys
import time
import zipfile

from . import apart, tools
from .errors import ReleaseError

# The top of the release's copy of its commit's code.
CODE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NOTICES = "THIRD-PARTY-NOTICES.txt"


def side_by_side(cores):
    """How many workflows run at once on CORES processors: each builds and
    tests on two, and spends part of its time on one (configuring, packing,
    linking) or waiting on an emulator, so two fill a machine of two cores."""
    return max(2, cores // 2)


def run_all(tree, targets, logs, at_once):
    """Every target's whole workflow, each from a clean tree, AT_ONCE of them
    side by side. Each writes to logs of its own in LOGS (its output and its
    standard error), printed whole once it has ended, on the release's same
    streams and in the targets' order, so that no two workflows' lines mix.
    The first that fails ends those that still run; then the logs of those
    that had ended are printed, in order, those of the workflows it ended as
    far as they got, and its own last, before the error that names it."""
    waiting = list(targets)
    running = {}
    ended = {}
    printed = 0
    try:
        while waiting or running:
            while waiting and len(running) < at_once:
                target = waiting.pop(0)
                # On the build side, in its two folders of build/, made anew;
                # what it writes on each stream goes to the release's same
                # stream once it ends.
                folders = [os.path.join(tree, "build", target), os.path.join(tree, "build", "packages", target)]
                with open(os.path.join(logs, target + ".out"), "wb") as out, \
                        open(os.path.join(logs, target + ".errors"), "wb") as errors:
                    running[target] = tools.start(apart.wrap(["cmake", "--workflow", "--preset", target], tree,
                                                             fresh=folders), cwd=tree, stdout=out, stderr=errors)
            for target, process in list(running.items()):
                if process.poll() is None:
                    continue
                tools.finished(process)
                del running[target]
                ended[target] = process.returncode
                if process.returncode != 0:
                    stopped = [name for name in targets if name in running]
                    end(running)
                    for name in targets[printed:]:
                        if ended.get(name) == 0:
                            show(logs, name)
                    for name in stopped:
                        show(logs, name, "ended, as the %s workflow failed" % target)
                    show(logs, target)
                    raise ReleaseError("the %s workflow failed" % target)
            while printed < len(targets) and targets[printed] in ended:
                show(logs, targets[printed])
                printed += 1
            if running:
                wait_a_moment(running)
    finally:
        end(running)


def wait_a_moment(running):
    """Up to a second for one of the RUNNING workflows to end, reaping
    meanwhile the orphans that came to the release."""
    from . import processes
    first = next(iter(running.values()))
    try:
        first.wait(timeout=1)
    except subprocess.TimeoutExpired:
        pass
    processes.reap()


def end(running):
    """Ends the workflows that still run, each with its whole group: the
    only tools that run while the workflows do."""
    if running:
        tools.end_all()
        running.clear()


def show(logs, target, note=None):
    """A workflow's whole output, under its target's name (and NOTE), and
    what it wrote on standard error, there."""
    sys.stdout.write("== %s%s\n" % (target, " (%s)" % note if note else ""))
    sys.stdout.flush()
    for ending, stream in ((".out", sys.stdout), (".errors", sys.stderr)):
        with open(os.path.join(logs, target + ending), "rb") as file:
            while True:
                data = file.read(1 << 16)
                if not data:
                    break
                stream.buffer.write(data.translate(PRINTABLE))
        stream.buffer.flush()


# What a build writes reaches the releaser's terminal with no control
# character but tabs and newlines: no escape sequence, no carriage return
# that would write over a line of the release's.
PRINTABLE = bytes(byte if byte in (9, 10) or 32 <= byte != 127 else ord("?") for byte in range(256))


# What each kind of package says of the tree it was built from.

def deb_data(path):
    """The files of a .deb, read by the release itself (python3-debian)."""
    from debian import debfile
    try:
        return debfile.DebFile(path)
    except (debfile.DebError, EOFError, KeyError, ValueError) as error:
        raise ReleaseError("%s is no .deb that can be read: %s" % (os.path.basename(path), error))


def deb_problem(path, version, epoch):
    deb = deb_data(path)
    found = deb.debcontrol().get("Version", "")
    if found != version:
        return "version %s" % found
    data = deb.data.tgz()
    stamps = {member.mtime for member in data.getmembers()}
    return None if stamps == {epoch} else "time stamps %s" % sorted(stamps)


def rpm_problem(path, version, epoch):
    """Read by rpm's own binding, never by a tool."""
    import rpm
    from .inspection import read_rpm
    header = read_rpm(path)[0]
    found = header[rpm.RPMTAG_VERSION]
    found = found.decode(errors="replace") if isinstance(found, bytes) else found
    if found != version:
        return "version %s" % found
    built = header[rpm.RPMTAG_BUILDTIME]
    return None if built == epoch else "build time %s" % built


def zip_members(path, name):
    with zipfile.ZipFile(path) as archive:
        found = [member for member in archive.namelist() if member.rsplit("/", 1)[-1] == name]
        return archive.read(found[0]) if found else None


def zip_problem(path, version, epoch):
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        # What the archive says of itself, not the name the release gave it:
        # its top folder carries the version.
        tops = {entry.filename.split("/", 1)[0] for entry in entries}
        if tops != {"vorlix-%s-win64" % version}:
            return "version (it holds %s)" % " ".join(sorted(tops))
        # Zip keeps a time without a zone, in two-second steps; the build
        # writes UTC, so it is read in UTC, whatever the releaser's zone.
        utc = time.gmtime(epoch)
        stamp = utc[:5] + (utc.tm_sec // 2 * 2,)
        stamps = {entry.date_time for entry in entries}
    return None if stamps == {stamp} else "time stamps %s" % sorted(stamps)


def msi_problem(path, version, _epoch):
    """Read by the release's own reader; that its program is the .zip's,
    the release's checks of every package see to."""
    from . import msi
    try:
        properties = {row["Property"]: row["Value"] for row in msi.Installer(path).table("Property")}
    except msi.FormatError as error:
        raise ReleaseError("%s is no installer that can be read: %s" % (os.path.basename(path), error))
    found = properties.get("ProductVersion")
    return None if found == version else "version %s" % found


PROBLEMS = {".deb": deb_problem, ".rpm": rpm_problem, ".zip": zip_problem, ".msi": msi_problem}


def check_built_from(paths, version, epoch):
    stale = []
    for path in paths:
        problem = PROBLEMS[os.path.splitext(path)[1]](path, version, epoch)
        if problem:
            stale.append("%s (%s)" % (path, problem))
    if stale:
        raise ReleaseError("--no-build takes only packages made from this tree, which these were not built from "
                           "(version %s, SOURCE_DATE_EPOCH %d): %s" % (version, epoch, ", ".join(stale)))


def packaged_notices(path):
    """The notices file that a .deb or a .zip installs."""
    if path.endswith(".zip"):
        return zip_members(path, NOTICES)
    data = deb_data(path).data.tgz()
    for member in data.getmembers():
        if member.name.endswith("/" + NOTICES) and member.isfile():
            return data.extractfile(member).read()
    return None


def notices_of(tree, record_path):
    """The notices that a record of a link gives, made as the build makes them."""
    # The commit's own packaging code and table, from the release's copy.
    sys.path.insert(0, os.path.join(CODE, "packaging"))
    try:
        import linked_components
    finally:
        sys.path.pop(0)
    record = json.loads(apart.read_output(os.path.dirname(record_path), os.path.basename(record_path)))
    with open(os.path.join(CODE, "packaging", "linked-components.json")) as file:
        table = json.load(file)
    return linked_components.notices(record, table).encode()


def check_record(tree, target, package_path):
    """The record of the target's link is the one behind the package."""
    record = os.path.join(tree, "build", target, "linked-components.json")
    if not os.path.lexists(record):
        raise ReleaseError("no record of what the %s link took in (build/%s/linked-components.json): run its "
                           "workflow again" % (target, target))
    if notices_of(tree, record) != packaged_notices(package_path):
        raise ReleaseError("build/%s/linked-components.json is not the record of the link behind %s: run the %s "
                           "workflow again" % (target, os.path.basename(package_path), target))


def stripped_program(tree, target, output):
    """The target's program, stripped as cpack strips what it packs, as
    OUTPUT/Vorlix.exe."""
    from .buildinfo import build_cache
    strip = build_cache(target, tree).get("CMAKE_STRIP", "")
    program = os.path.join(tree, "build", target, "Vorlix.exe")
    # The strip program that the build tree names runs on the build side,
    # writing OUTPUT/Vorlix.exe, its words in a log beside it.
    with open(output + ".log", "wb") as log:
        if not strip or tools.run(apart.wrap([strip, "-o", os.path.join(output, "Vorlix.exe"), program], tree,
                                             fresh=[output]), stdout=log, stderr=subprocess.STDOUT).returncode != 0:
            raise ReleaseError("cannot strip build/%s/Vorlix.exe for signing" % target)

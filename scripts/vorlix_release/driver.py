"""The release, in order: an ordered list of named tasks, each a small
function of the release's state, run by one driver (stops.py) that says
each as it passes and stops them all, cleaning up, at a failure or a
signal. The release writes only what it owns: everything is made in a
folder beside DIR and checked against the list of files that the targets
must give before it takes DIR's place in one step, so a release that stops
at any point leaves DIR holding the previous release or the new one, whole.
The keys reach the signing steps alone (signing.py)."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import tempfile
from dataclasses import dataclass, field
from typing import Optional

from . import (apart, bom, buildinfo, channels, cli, contents, folder, inspection, keys, packages, processes,
               published, signing, stops, summary, targets, tools, tree, workflows)
from .errors import ReleaseError, tail
from .tools import require

# What the release itself runs, whatever it is asked to make.
TOOLS = ["git", "cmake", "python3", "gzip", "tar", "xz", "apt-ftparchive", "createrepo_c", "buildah", "dpkg",
         "dpkg-deb", "dpkg-query"]


@dataclass
class State:
    tree: str
    options: cli.Options
    keys: keys.Keys
    work: str = ""
    folder: Optional[folder.ReleaseFolder] = None
    version: str = ""
    epoch: int = 0
    for_publishing: bool = True
    targets: list = field(default_factory=list)
    signing: Optional[signing.Signing] = None
    openpgp: Optional[signing.OpenPGPKey] = None
    authenticode: Optional[signing.Certificate] = None
    signed_by: list = field(default_factory=list)
    architectures: list = field(default_factory=list)
    image_digest: str = ""
    image_platforms: list = field(default_factory=list)
    tzdata_version: str = ""
    summary: list = field(default_factory=list)
    build_user: Optional[apart.BuildUser] = None

    @property
    def staging(self):
        return self.folder.staging

    @property
    def debs(self):
        return [name for target in self.targets for name in target.debs]

    @property
    def rpms(self):
        return [name for target in self.targets for name in target.rpms]

    @property
    def image(self):
        return contents.image_name(self.version)

    @property
    def tarball(self):
        return contents.tarball_name(self.version)

    def contents(self):
        """What this release holds."""
        return contents.Release(self.version, self.targets, bool(self.openpgp))

    def target_files(self, target):
        return [os.path.join(self.staging, name) for name in target.files]

    def built(self, target, name):
        return os.path.join(self.tree, "build", "packages", target.name, name)


def check_folder(state):
    """DIR is new, empty or a previous release, and can change places with
    the new one; what stopped runs left beside it is settled first."""
    state.folder = folder.ReleaseFolder(state.options.dist)
    for line in state.folder.leftovers(state.work):
        stops.note(line)
    state.folder.check_replaceable(state.work)
    state.folder.check_swappable()


def make_staging(state):
    """The folder beside DIR where the release is put together: the first
    thing the release writes, once it goes on."""
    state.folder.make_staging()


def check_tree(state):
    tree.require_commit(state.tree)
    changes = tree.changes(state.tree, state.work)
    if changes:
        if not state.options.allow_uncommitted:
            raise ReleaseError("the tree has changes that are not committed, so its packages would not match the "
                               "source release: %s; commit them, or give --allow-uncommitted for a local trial "
                               "(that release is not for publishing)" % ", ".join(changes))
        state.for_publishing = False
    with open(os.path.join(state.tree, "CMakeLists.txt")) as file:
        state.version = tree.version(file.read())
    state.epoch = tree.source_date_epoch(tree.commit_time(state.tree), os.environ.get("SOURCE_DATE_EPOCH"))
    # Every workflow and tool stamps what it makes with the commit's time.
    os.environ["SOURCE_DATE_EPOCH"] = str(state.epoch)


def read_targets(state):
    with open(os.path.join(state.tree, "CMakePresets.json")) as file:
        names = targets.release_targets(file.read())
    state.targets = [targets.listing(state.tree, name, state.version) for name in names]
    state.architectures = targets.debian_architectures(state.targets)


def check_tools(state):
    """Every tool the release needs is there before anything is built."""
    needed = TOOLS + [tool for target in state.targets for tool in target.needs]
    if os.getuid() == 0:
        needed.append("unshare")
    require(needed, "the release of these targets")


def find_build_user(state):
    """Who the build side runs as. A signed release refuses to start where
    the build cannot be kept apart from the signing; an unsigned one builds
    as the releaser there, saying so."""
    try:
        state.build_user = apart.find_build_user()
    except apart.Refusal as refusal:
        if state.keys.signs:
            raise ReleaseError("cannot sign: the build cannot be kept apart from the signing, as %s "
                               "(doc/releasing.md says what a releaser sets up)" % refusal)
        stops.note("note: the build runs as the releaser, as %s; a signed release would refuse" % refusal)
        return
    state.build_user.code = os.path.join(CODE, "scripts", "vorlix_release", "apart.py")
    apart.USER = state.build_user


def check_keys(state):
    """A key that cannot sign, or a tool that signing needs, stops the release
    before anything is built; so does a signer that cannot be found now."""
    if not state.keys.signs:
        return
    if os.geteuid() == 0:
        stops.note("warning: signing as root: every process of root can read the memory of the signing steps "
                   "and the keys in it; no build step runs as root, but sign as a user without root where you "
                   "can (doc/releasing.md)")
    if state.keys.pkcs12:
        require(["cpack"], "signing the Windows program")
    state.signing = signing.Signing(state.keys, state.work)
    state.signing.find_programs()
    openpgp, subject = state.signing.step("the key check", signing.check_keys, state.epoch)
    if openpgp:
        state.openpgp = state.signing.openpgp
        state.openpgp.fingerprint, state.openpgp.sign_time = openpgp
        state.signed_by.append("OpenPGP key %s" % state.openpgp.fingerprint)
    if subject:
        state.authenticode = state.signing.certificate
        state.authenticode.subject = subject
        state.signed_by.append("Authenticode certificate %s" % subject)


def build(state):
    """The workflows build and test what users get; no key is in their reach."""
    if state.options.build:
        logs = os.path.join(state.work, "workflows")
        os.mkdir(logs)
        workflows.run_all(state.tree, [target.name for target in state.targets], logs,
                          workflows.side_by_side(len(os.sched_getaffinity(0))))


def collect(state):
    for target in state.targets:
        for name in target.files:
            if not os.path.lexists(state.built(target, name)):
                raise ReleaseError("the %s workflow did not package %s" % (target.name, name))
            # Taken as the file it is, never through a link the build made.
            try:
                apart.copy_output(os.path.dirname(state.built(target, name)), name, os.path.join(state.staging, name))
            except OSError as error:
                raise ReleaseError("the %s workflow's %s cannot be taken: %s" % (target.name, name, error))
        if not state.options.build:
            workflows.check_built_from(state.target_files(target), state.version, state.epoch)
            holder = next((path for path in state.target_files(target) if path.endswith((".deb", ".zip"))), None)
            if not holder:
                raise ReleaseError("the %s target packages no .deb or .zip that shows what its link took in"
                                   % target.name)
            workflows.check_record(state.tree, target.name, holder)


def inspect_packages(state):
    """Every file of every target, read by the release's own code from the
    commit, against what its target makes, before anything is signed."""
    for target in state.targets:
        inspection.check(target, state.target_files(target), state.version, state.epoch)


def source_release(state):
    tree.write_tarball(state.tree, state.version, state.epoch, os.path.join(state.staging, state.tarball),
                       state.work)


def sign_windows(state):
    """The program is signed first and packed by cpack into the .zip and the
    .msi, from the build they were tested in; the installer is signed last."""
    if not state.authenticode:
        return
    windows = next((target for target in state.targets if target.name == "windows"), None)
    if not windows:
        raise ReleaseError("no Windows target to sign")
    signed = os.path.join(state.work, "signed")
    os.makedirs(signed)
    stripping = os.path.join(state.work, "stripped")
    workflows.stripped_program(state.tree, "windows", stripping)
    stripped = os.path.join(signed, "stripped.exe")
    apart.copy_output(stripping, "Vorlix.exe", stripped)
    # The program about to be signed is the one both packages hold.
    inspection.check(windows, state.target_files(windows), state.version, state.epoch, expected_program=stripped)
    state.signing.step("Vorlix.exe", lambda signers: signers.authenticode.sign(stripped, os.path.join(signed,
                                                                                                   "Vorlix.exe")),
                       gpg=False)
    packed = os.path.join(state.work, "windows")
    # cpack, on the build side, sees the signed program alone.
    program = os.path.join(state.work, "signed-program")
    os.mkdir(program, 0o755)
    shutil.copy(os.path.join(signed, "Vorlix.exe"), program)
    log = os.path.join(state.work, "cpack.log")
    environment = dict(os.environ, VORLIX_SIGNED_PROGRAM=os.path.join(program, "Vorlix.exe"))
    with open(log, "wb") as file:
        # cpack's install writes its manifest in the Windows build tree.
        result = tools.run(apart.wrap(["cpack", "--preset", "windows", "-B", packed], state.tree, fresh=[packed],
                                      writable=[os.path.join(state.tree, "build", windows.name)],
                                      readable=[state.tree, program]),
                           cwd=state.tree, stdout=file, stderr=subprocess.STDOUT, env=environment)
    if result.returncode != 0:
        raise ReleaseError("packing the signed Vorlix.exe failed: %s" % tail(log, 5))
    for name in windows.files:
        try:
            apart.copy_output(packed, name, os.path.join(signed, name))
        except OSError as error:
            raise ReleaseError("packing the signed Vorlix.exe made no %s: %s" % (name, error))
    # What cpack made holds the signed program, and is what the target
    # makes, before the installer is signed.
    inspection.check(windows, [os.path.join(signed, name) for name in windows.files], state.version, state.epoch,
                     expected_program=os.path.join(signed, "Vorlix.exe"))
    for name in windows.files:
        made = os.path.join(signed, name)
        if name.endswith(".msi"):
            signed_copy = os.path.join(state.staging, name + ".signed")
            state.signing.step(name, lambda signers: signers.authenticode.sign(made, signed_copy), gpg=False)
            os.replace(signed_copy, os.path.join(state.staging, name))
        else:
            shutil.copy(made, os.path.join(state.staging, name))


def sign_rpms(state):
    if state.openpgp:
        rpms = [os.path.join(state.staging, name) for name in state.rpms]
        state.signing.step("the .rpm packages", lambda signers: signers.openpgp.sign_rpms(rpms))
        signing.export(state.signing, os.path.join(state.staging, contents.PUBLIC_KEY))


def check_packages(state):
    signed_kinds = ([".rpm"] if state.openpgp else []) + ([".zip", ".msi"] if state.authenticode else [])
    packages.check(state.tree, [path for target in state.targets for path in state.target_files(target)],
                   signed_kinds, state.work)


def build_side_phase(state, name, out, arguments, **options):
    """The build-side phase NAME, writing OUT alone; its errors in a log."""
    log = os.path.join(state.work, name + ".log")
    with open(log, "wb") as file:
        result = tools.run(apart.phase(name, dict(arguments, out=out), state.tree, fresh=[out],
                                       readable=[state.staging], **options),
                           cwd=state.tree, stdout=file, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise ReleaseError("the build side made no %s: %s" % (name, tail(log, 5)))


def take_folder(out, into, relative=""):
    """What a build-side phase made in OUT, copied into INTO as plain files
    and folders of the release's own: a link or a special file stops it."""
    for entry in sorted(os.listdir(os.path.join(out, relative))):
        path = os.path.join(relative, entry)
        status = os.lstat(os.path.join(out, path))
        if stat.S_ISDIR(status.st_mode):
            os.makedirs(os.path.join(into, path), 0o755, exist_ok=True)
            take_folder(out, into, path)
        elif stat.S_ISREG(status.st_mode):
            apart.copy_output(out, path, os.path.join(into, path))
        else:
            raise ReleaseError("the build side made %s, which is neither a file nor a folder" % path)


def repositories(state):
    out = os.path.join(state.work, "repositories")
    build_side_phase(state, "repositories", out, {"staging": state.staging, "version": state.version,
                                                  "debs": state.debs, "rpms": state.rpms, "epoch": state.epoch})
    # Held to the checked packages before any of it is signed or published.
    published.check_apt_repository(os.path.join(out, contents.APT),
                                   [os.path.join(state.staging, deb) for deb in state.debs])
    published.check_rpm_repository(os.path.join(out, contents.RPM),
                                   [os.path.join(state.staging, rpm) for rpm in state.rpms])
    for part in (contents.APT, contents.RPM):
        os.makedirs(os.path.join(state.staging, part), 0o755)
        take_folder(os.path.join(out, part), os.path.join(state.staging, part))
    if state.openpgp:
        state.signing.step("the repositories", sign_repositories, state.staging)


def sign_repositories(signers, staging):
    """In a signing step: the apt repository's Release, and repomd.xml."""
    channels.sign_apt_repository(signers.openpgp, staging)
    channels.sign_rpm_repository(signers.openpgp, staging)


def container_image(state):
    """buildah runs as root of a user namespace of the build user's own."""
    out = os.path.join(state.work, "image")
    targets = [{"name": target.name, "files": target.files, "needs": target.needs, "platform": target.platform}
               for target in state.targets if target.platform]
    build_side_phase(state, "image", out, {"staging": state.staging, "version": state.version, "targets": targets,
                                           "epoch": state.epoch}, as_root=True)
    archive = os.path.join(state.work, state.image)
    apart.copy_output(out, state.image, archive)
    # Held to the checked packages and the machine's zone files before it is
    # published or checksummed.
    published.check_image(archive, {target.platform: os.path.join(state.staging, target.debs[0])
                                    for target in state.targets if target.platform}, published.zone_paths())
    shutil.move(archive, os.path.join(state.staging, state.image))
    state.image_digest = channels.index_digest(os.path.join(state.staging, state.image))
    state.image_platforms = [target.platform for target in state.targets if target.platform]
    # The machine's own tzdata, whose zone files the image was held to.
    state.tzdata_version = tools.output(["dpkg-query", "-W", "-f=${Version}", "tzdata"]).strip()


def bills_of_materials(state):
    """One for each released file: Vorlix, the file's digest, and what the
    link took into its program, from the record that the link made."""
    records = {}
    for target in state.targets:
        try:
            records[target.name] = json.loads(apart.read_output(os.path.join(state.tree, "build", target.name),
                                                                "linked-components.json"))
        except OSError:
            raise ReleaseError("no record of what the %s link took in (build/%s/linked-components.json): run its "
                               "workflow again" % (target.name, target.name))
        for name in target.files:
            bom.write(os.path.join(state.staging, name), state.version, state.epoch, [records[target.name]])
    bom.write(os.path.join(state.staging, state.tarball), state.version, state.epoch)
    # The image holds every Linux program, and tzdata's zone files.
    bom.write(os.path.join(state.staging, state.image), state.version, state.epoch,
              [records[target.name] for target in state.targets if target.platform], state.tzdata_version)


def build_records(state):
    """Each target's .buildinfo: the Debian packages, at their versions,
    that built its files (the signers too, where the release signed them),
    and the checksums of those files, for a rebuilder to compare."""
    for target in state.targets:
        kinds = {os.path.splitext(name)[1] for name in target.files}
        signed = bool(state.openpgp and ".rpm" in kinds) or bool(state.authenticode and kinds & {".zip", ".msi"})
        buildinfo.write(os.path.join(state.staging, contents.buildinfo_name(state.version, target.files)),
                        target.name, state.version, state.epoch, state.target_files(target), signed=signed,
                        tree=state.tree)


def checksums(state):
    folder.set_modes(state.staging)
    summary.checksums(state.staging)
    if state.openpgp:
        signature = os.path.join(state.staging, contents.CHECKSUM_SIGNATURE)
        checksummed = os.path.join(state.staging, contents.CHECKSUMS)
        state.signing.step(contents.CHECKSUMS, lambda signers: signers.openpgp.sign("--detach-sign", signature,
                                                                                     checksummed, armor=True))
        signing.verify(state.signing, signature, checksummed)


def check_whole(state):
    folder.set_modes(state.staging)
    state.folder.check_whole(contents.expected_files(state.contents()))


def make_summary(state):
    """The summary is made before the release is put in place, so that
    nothing after the swap can fail."""
    state.summary = summary.lines(state)


def put_in_place(state):
    """Once DIR holds the new release, the release is done: what comes after
    (the previous release going) can no longer fail it or stop it."""
    with stops.held():
        said = state.folder.swap(state.work)
    for line in said:
        stops.note(line)


TASKS = [
    ("the release folder", check_folder),
    ("the tree", check_tree),
    ("the build user", find_build_user),
    ("the targets", read_targets),
    ("the tools", check_tools),
    ("the keys", check_keys),
    ("the folder beside the release folder", make_staging),
    ("the workflows", build),
    ("the packages", collect),
    ("the checks of every package", inspect_packages),
    ("the source release", source_release),
    ("the signed Windows program", sign_windows),
    ("the signed .rpm packages", sign_rpms),
    ("the package checks", check_packages),
    ("the apt and dnf repositories", repositories),
    ("the image", container_image),
    ("the bills of materials", bills_of_materials),
    ("the records of the builds", build_records),
    ("the checksums", checksums),
    ("the whole release", check_whole),
    ("the summary", make_summary),
    ("the release in place", put_in_place),
]


WORK_PREFIX = "vorlix-release."
CODE_PREFIX = "vorlix-release-code."
# The top of the copy of the commit's code that the release runs from.
CODE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORK_MARK = "made-by-scripts-release.json"


def make_work_folder():
    """The release's work folder, marked with this run, so that the next run
    knows it for one of a run that was stopped and removes it."""
    work = tempfile.mkdtemp(prefix=WORK_PREFIX)
    me = processes.read_process(os.getpid())
    with open(os.path.join(work, WORK_MARK), "w") as file:
        json.dump({"pid": me.pid, "started": me.started}, file)
    return work


def give_tools_a_home(work, signs, environment=os.environ):
    """The tools that the release runs get a home of its own, in its work
    folder, which goes with it: what they keep there (caches, histories,
    lintian's and rpm's files) never reaches the releaser's home, and the
    releaser's own settings reach none of them. A signed release keeps the
    releaser's GnuPG keyring, where the key is."""
    if not signs:
        environment.pop("GNUPGHOME", None)
    elif not environment.get("GNUPGHOME"):
        environment["GNUPGHOME"] = os.path.join(os.path.expanduser("~"), ".gnupg")
    home = os.path.join(work, "home")
    os.mkdir(home, 0o700)
    environment["HOME"] = home
    for variable in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
        environment.pop(variable, None)
    return home


def settle_work_folders():
    """Removes the work folders of this user's runs that were stopped: only
    a folder with the mark of a run that no longer runs."""
    where = tempfile.gettempdir()
    try:
        entries = sorted(os.listdir(where))
    except OSError:
        return
    for entry in entries:
        work = os.path.join(where, entry)
        if not entry.startswith((WORK_PREFIX, CODE_PREFIX)) or os.path.islink(work) or not os.path.isdir(work):
            continue
        try:
            if os.lstat(work).st_uid != os.getuid():
                continue
            with open(os.path.join(work, WORK_MARK)) as file:
                mark = json.load(file)
        except (OSError, ValueError):
            continue
        if isinstance(mark, dict) and not folder.still_running(mark):
            shutil.rmtree(work, ignore_errors=True)
            stops.note("removed %s, the work folder of a run that was stopped" % work)


def close_inherited_descriptors():
    """Every descriptor that the release was started with, beside its
    standard streams, is closed on exec: no tool gets one."""
    for entry in os.listdir("/proc/self/fd"):
        if int(entry) > 2:
            try:
                os.set_inheritable(int(entry), False)
            except OSError:
                pass


def clean_up(state):
    """Whatever stopped the release: every process it started is ended and
    waited for, and what it made beside DIR and in its work folder goes;
    DIR is left as it is, holding the previous release or the new one."""
    steps = [("the processes it started", end_processes),
             ("the folder beside the release folder", lambda state: state.folder and state.folder.discard()),
             ("the work folder", lambda state: state.work and shutil.rmtree(state.work, ignore_errors=True)),
             ("the copy of the release's code", remove_code)]
    for what, step in steps:
        try:
            step(state)
        except Exception as error:  # noqa: B036 - the cleanup goes on whatever one step meets
            stops.note("cleaning up %s: %s" % (what, error))


def remove_code(_state):
    if os.path.basename(CODE).startswith(CODE_PREFIX):
        shutil.rmtree(CODE, ignore_errors=True)


def end_processes(_state):
    left = processes.end_descendants()
    if left:
        stops.note("cannot end %s" % ", ".join(map(str, left)))


def main(tree, arguments):
    """The release of TREE, from the copy of its commit's code that
    scripts/release made; what stops it before its tasks run says one line
    too."""
    stops.install()
    phase = ["the start"]
    try:
        return release(tree, arguments, phase)
    except SystemExit:
        raise
    except BaseException as error:  # noqa: B036 - nothing leaves the release as a traceback
        code, line = stops.outcome(error, phase[0])
        stops.note(line)
        return code


def release(tree, arguments, phase):
    # Every mode the release gives is set explicitly; files made without one
    # are not world-writable whatever the releaser's umask.
    os.umask(0o022)
    processes.guard_memory()
    called_from = os.getcwd()
    keys.restart_without_keys()
    processes.become_subreaper()
    close_inherited_descriptors()
    phase[0] = "the command line"
    secrets = keys.take(called_from)
    options = cli.parse(arguments, called_from)
    phase[0] = "the work folder"
    state = State(tree=os.path.realpath(tree), options=options, keys=secrets)
    os.chdir(state.tree)
    settle_work_folders()
    state.work = make_work_folder()
    give_tools_a_home(state.work, secrets.signs)
    code = stops.run(state, TASKS, clean_up)
    if code == 0:
        try:
            print("\n".join(state.summary), flush=True)
        except (OSError, ValueError):
            pass
    return code

"""The channels a fleet installs from, each made by its own ecosystem's tool
from the released packages, with every time stamp SOURCE_DATE_EPOCH, so that
a release made again makes them again, byte for byte."""

import json
import os
import shutil
import subprocess
import tarfile
import time

from . import contents, tools
from .contents import COMPONENT, SUITE
from .errors import ReleaseError, tail
from .tools import logged, output


def apt_repository(staging, version, debs, epoch, work):
    """apt/: one suite, stable, with one component, main; the pool holds every .deb."""
    apt = os.path.join(staging, contents.APT)
    os.makedirs(os.path.join(staging, contents.APT_POOL))
    for deb in debs:
        shutil.copy(os.path.join(staging, deb), os.path.join(staging, contents.apt_pool_name(deb)))
    log = os.path.join(work, "apt-ftparchive.log")
    architectures = [contents.debian_architecture(deb) for deb in debs]
    pool = os.path.relpath(os.path.join(staging, contents.APT_POOL), apt)
    for architecture in architectures:
        index = os.path.join(staging, contents.apt_index_folder(architecture))
        os.makedirs(index)
        with open(os.path.join(index, "Packages"), "wb") as file, open(log, "wb") as errors:
            made = tools.run(["apt-ftparchive", "--arch", architecture, "packages", pool],
                             cwd=apt, stdout=file, stderr=errors).returncode == 0
        with open(os.path.join(index, "Packages"), "rb") as file:
            packages = file.read()
        if not made or ("\nArchitecture: %s\n" % architecture).encode() not in b"\n" + packages:
            raise ReleaseError("apt-ftparchive made no index of the %s packages: %s" % (architecture, tail(log)))
        with open(os.path.join(index, "Packages.gz"), "wb") as file:
            tools.run(["gzip", "-9n"], input=packages, stdout=file, check=True)
        with open(os.path.join(index, "Packages.xz"), "wb") as file:
            tools.run(["xz", "-9"], input=packages, stdout=file, check=True)
    date = time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(epoch))
    fields = [("Origin", "Vorlix"), ("Label", "Vorlix"), ("Suite", SUITE), ("Codename", SUITE),
              ("Components", COMPONENT), ("Architectures", " ".join(architectures)),
              ("Description", "Vorlix %s" % version), ("Date", date)]
    release = os.path.join(work, "Release")
    with open(release, "wb") as file, open(log, "wb") as errors:
        made = tools.run(["apt-ftparchive"] + ["-oAPT::FTPArchive::Release::%s=%s" % field for field in fields]
                         + ["release", os.path.join(staging, contents.APT_DISTS)], stdout=file, stderr=errors)
    if made.returncode != 0:
        raise ReleaseError("apt-ftparchive made no Release: %s" % tail(log))
    shutil.move(release, os.path.join(staging, contents.APT_RELEASE))
    return architectures


def sign_apt_repository(openpgp, staging):
    release = os.path.join(staging, contents.APT_RELEASE)
    openpgp.sign("--clearsign", os.path.join(os.path.dirname(release), "InRelease"), release)
    openpgp.sign("--detach-sign", release + ".gpg", release)


def rpm_repository(staging, rpms, epoch, work):
    """rpm/: the (signed) packages, with the time of the commit as their
    files' time (the index records it), and a repomd.xml of that revision."""
    folder = os.path.join(staging, contents.RPM)
    os.makedirs(folder)
    for rpm in rpms:
        copy = os.path.join(staging, contents.rpm_copy_name(rpm))
        shutil.copy(os.path.join(staging, rpm), copy)
        os.utime(copy, (epoch, epoch))
    log = os.path.join(work, "createrepo.log")
    # gzip, whatever the version of createrepo_c takes by default (zstd from
    # Debian 13's on), so that its metadata is the same wherever it is made.
    if not logged(["createrepo_c", "--quiet", "--no-database", "--simple-md-filenames", "--general-compress-type=gz",
                   "--revision", str(epoch),
                   "--set-timestamp-to-revision", folder], log):
        raise ReleaseError("createrepo_c made no repository: %s" % tail(log))


def sign_rpm_repository(openpgp, staging):
    repomd = os.path.join(staging, contents.REPOMD)
    openpgp.sign("--detach-sign", repomd + ".asc", repomd, armor=True)


class Buildah:
    """buildah in a storage, configuration and temporary folder of the
    release's own. The rest (its locks, its blob cache, its cache of
    short-name aliases) root's buildah keeps under /run, /var/lib and
    /var/cache whatever it is told, so as root it runs in a mount namespace
    with fresh ones of its own, which go with it."""

    def __init__(self, work):
        self.root = os.path.join(work, "containers")
        self.log = os.path.join(work, "buildah.log")
        for folder in ("tmp", "networks"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        with open(os.path.join(self.root, "storage.conf"), "w") as file:
            file.write('[storage]\ndriver = "vfs"\ngraphroot = "%s/storage"\nrunroot = "%s/run"\n'
                       % (self.root, self.root))
        with open(os.path.join(self.root, "containers.conf"), "w") as file:
            file.write('[network]\nnetwork_config_dir = "%s/networks"\n\n[engine]\ntmp_dir = "%s/tmp"\n'
                       % (self.root, self.root))
        self.command = ["env", "CONTAINERS_STORAGE_CONF=%s/storage.conf" % self.root,
                        "CONTAINERS_CONF=%s/containers.conf" % self.root, "TMPDIR=%s/tmp" % self.root,
                        "XDG_DATA_HOME=%s/data" % self.root, "XDG_RUNTIME_DIR=%s/run" % self.root]
        if os.getuid() == 0:
            self.command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /var/cache '
                            '&& exec "$@"', "-"] \
                + self.command

    def __call__(self, *arguments):
        """buildah ARGUMENTS; its standard output, or None when it failed."""
        with open(self.log, "ab") as errors:
            result = tools.run(self.command + ["buildah"] + list(arguments), stdout=subprocess.PIPE,
                               stderr=errors, text=True)
        return result.stdout.strip() if result.returncode == 0 else None


def zone_files(into):
    """The zone files of the machine's tzdata (and its copyright), copied
    into INTO; tzdata's version."""
    try:
        version = output(["dpkg-query", "-W", "-f=${Version}", "tzdata"]).strip()
    except (subprocess.CalledProcessError, FileNotFoundError):
        version = ""
    if not version:
        raise ReleaseError("tzdata is not installed: the image takes its zone files from it")
    listed = [line for line in output(["dpkg", "-L", "tzdata"]).splitlines()
              if line.startswith("/usr/share/zoneinfo/") or line == "/usr/share/doc/tzdata/copyright"]
    if not listed:
        raise ReleaseError("tzdata %s lists no zone files" % version)
    packed = tools.start(["tar", "-C", "/", "--no-recursion", "-cf", "-", "-T", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    # Owned by whoever unpacks them: the image gives them to root.
    unpacked = tools.start(["tar", "-C", into, "--no-same-owner", "-xf", "-"], stdin=packed.stdout)
    packed.stdout.close()
    packed.stdin.write("".join(path[1:] + "\n" for path in listed).encode())
    packed.stdin.close()
    if tools.finished(packed) != 0 or tools.finished(unpacked) != 0:
        raise ReleaseError("cannot copy the zone files of tzdata %s" % version)
    return version


def image(staging, version, targets, epoch, work):
    """An OCI index of one image per Linux platform, each FROM scratch with
    two layers: the zone files of the machine's tzdata (the same layer,
    stored once, in every image), so that TZ can name a zone, and the files
    of that platform's .deb, whose program is the entrypoint. Returns the
    index's digest, the platforms and tzdata's version."""
    buildah = Buildah(work)
    zoneinfo = os.path.join(buildah.root, "zoneinfo")
    os.makedirs(zoneinfo)
    tzdata_version = zone_files(zoneinfo)

    def failed(what):
        return ReleaseError("buildah made no image for %s: %s" % (what, tail(buildah.log, 5)))

    container = buildah("from", "scratch")
    base_id = os.path.join(buildah.root, "zoneinfo.id")
    if not (container and buildah("copy", "--chown", "0:0", container, zoneinfo + "/", "/") is not None
            and buildah("config", "--created-by", "COPY the zone files of tzdata %s" % tzdata_version,
                        container) is not None
            and buildah("commit", "--timestamp", str(epoch), "--identity-label=false", "--format", "oci", "--rm",
                        "--iidfile", base_id, container, "vorlix-zoneinfo") is not None
            and buildah("manifest", "create", "vorlix-index") is not None):
        raise failed("the zone files")
    with open(base_id) as file:
        base = file.read().strip()
    platforms = []
    for target in targets:
        if not target.platform:
            continue
        platforms.append(target.platform)
        parts = target.platform.split("/")
        options = ["--os", parts[0], "--arch", parts[1]] + (["--variant", parts[2]] if len(parts) > 2 else [])
        name = target.platform.replace("/", "-")
        deb = target.debs[0]
        files = os.path.join(buildah.root, name)
        os.makedirs(files)
        if tools.run(["dpkg-deb", "-x", os.path.join(staging, deb), files]).returncode != 0:
            raise ReleaseError("cannot unpack %s" % deb)
        container = buildah("from", "--pull=never", base)
        if not (container and buildah("copy", "--chown", "0:0", container, files + "/", "/") is not None
                and buildah("config", *options, "--entrypoint", '["/usr/bin/Vorlix"]',
                            "--created-by", "COPY the files of %s" % deb,
                            "--label", "org.opencontainers.image.title=Vorlix",
                            "--label", "org.opencontainers.image.version=%s" % version,
                            "--label", "org.opencontainers.image.description=Tells through its exit code whether "
                                       "the local time is inside a window", container) is not None
                and buildah("commit", "--timestamp", str(epoch), "--identity-label=false", "--format", "oci",
                            "--rm", container, "vorlix-" + name) is not None
                and buildah("manifest", "add", *options, "vorlix-index", "vorlix-" + name) is not None):
            raise failed(target.platform)
    if not platforms:
        raise ReleaseError("no Linux target to make an image of")
    layout = os.path.join(buildah.root, "layout")
    if buildah("manifest", "push", "--all", "--format", "oci", "vorlix-index",
               "oci:%s:vorlix:%s" % (layout, version)) is None:
        raise failed("the index")
    # buildah's own archive is not the same twice; one of sorted names, the
    # commit's time and no owner is.
    archive = os.path.join(staging, contents.image_name(version))
    if tools.run(["tar", "-C", layout, "--sort=name", "--mtime=@%d" % epoch, "--owner=0", "--group=0",
                  "--numeric-owner", "-cf", archive, "."]).returncode != 0:
        raise ReleaseError("cannot write %s" % os.path.basename(archive))
    return index_digest(archive), platforms, tzdata_version


def index_digest(archive):
    """The digest of the first manifest of an OCI archive's index."""
    with tarfile.open(archive) as tar:
        index = json.load(tar.extractfile("./index.json"))
    try:
        return index["manifests"][0]["digest"]
    except (KeyError, IndexError):
        raise ReleaseError("%s has no index" % os.path.basename(archive))



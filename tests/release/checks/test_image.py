"""The container image of the release, tried with podman, buildah, skopeo
and Debian's docker-registry as a user runs them:
  - podman load, and podman run of the amd64 image: exit codes 0, 2 and 3
    with their exact bytes, -e TZ=Asia/Tokyo and a zone file mounted as
    /etc/localtime giving Tokyo's answer, the host's /etc/localtime the
    host's (the host put in Asia/Dubai for it, so that its answer is not
    UTC's, the image's own), and a TZ that names no zone the report;
  - the arm64 image, run on a Cortex-A53 through a binfmt handler for qemu
    that the test registers (the testbed's --binfmt vorlix-test-aarch64)
    and removes again;
  - a push to and a pull from a registry on 127.0.0.1 that keep the index's
    digest;
  - COPY --from= of that image in a Containerfile, which takes the program
    of the platform that buildah bud is asked for, and the zone files.
Each step has a storage and configuration of the container tools of its
own, given through CONTAINERS_CONF and CONTAINERS_STORAGE_CONF; what they
keep whatever they are told (their locks, runc's state, the blob cache)
goes in the places that the testbed gives the check."""

import hashlib
import json
import os
import re
import socket
import subprocess
import tarfile
import time

import pytest

from answers import ANSWER_IDS, ANSWERS, OUTSIDE, run
from clock import window_around
from suite import lacks, needs
from vorlix_release import contents

TOOLS = ("podman", "buildah", "skopeo", "docker-registry", "runc", "unshare", "qemu-aarch64-static", "dpkg-deb")
BINFMT = "/proc/sys/fs/binfmt_misc"
HANDLER = "vorlix-test-aarch64"
# A handler for 64-bit ARM programs: their ELF header, and what of it counts.
AARCH64_MAGIC = "7f454c460201010000000000000000000200b700"
AARCH64_MASK = "ffffffffffffff00fffffffffffffffffeffffff"
# Zones that keep no summer time, by their hours ahead of UTC: a window of
# an hour around now in one holds there and not in the others.
HOURS = {"tokyo": 9, "dubai": 4, "utc": 0}


class Containers:
    """podman, buildah and skopeo with a storage and configuration of their
    own, in FOLDER: vfs storage, runc (crun refuses hybrid cgroups) and
    cgroupfs, no network, limits below the machine's (which root here cannot
    raise: it lacks CAP_SYS_RESOURCE)."""

    def __init__(self, folder):
        for name in ("tmp", "networks"):
            os.makedirs(os.path.join(folder, name))
        with open(os.path.join(folder, "storage.conf"), "w") as file:
            file.write('[storage]\ndriver = "vfs"\ngraphroot = "%s/storage"\nrunroot = "%s/run"\n' % (folder, folder))
        with open(os.path.join(folder, "containers.conf"), "w") as file:
            file.write('[containers]\nnetns = "none"\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n\n'
                       '[network]\nnetwork_config_dir = "%s/networks"\n\n'
                       '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n'
                       'events_logfile_path = "%s/tmp/events.log"\ntmp_dir = "%s/tmp"\n' % (folder, folder, folder))
        self.environment = dict(os.environ, CONTAINERS_CONF=os.path.join(folder, "containers.conf"),
                                CONTAINERS_STORAGE_CONF=os.path.join(folder, "storage.conf"))

    def __call__(self, *command, prefix=()):
        """COMMAND (podman, buildah, skopeo...) with this storage: its exit
        code and what it wrote, as bytes."""
        return run(list(prefix) + list(command), env=self.environment)

    def output(self, *command):
        done = self(*command)
        assert done.returncode == 0, (done.stdout + done.stderr).decode(errors="replace")
        return done.stdout.decode().strip()

    def runs(self, command, code, out, prefix=()):
        """COMMAND exits with CODE, writes exactly OUT, and nothing on standard error."""
        done = self(*command, prefix=prefix)
        assert (done.returncode, done.stdout, done.stderr) == (code, out, b""), \
            "%s: exit %d, wanted %d" % (" ".join(command), done.returncode, code)

    def containers_left(self):
        done = self("podman", "ps", "--all", "--format", "{{.ID}} {{.Names}} {{.Status}}")
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return done.stdout.decode().strip()


@pytest.fixture(scope="module")
def archive(dist, version):
    if os.getuid() != 0:
        lacks("root, for podman and buildah as a user's root runs them")
    needs(*TOOLS)
    path = os.path.join(dist, contents.image_name(version))
    assert os.path.isfile(path), "the release lacks its image, %s" % os.path.basename(path)
    return path


@pytest.fixture(scope="module")
def index_digest(archive):
    """The digest of the image index, as the archive's index.json names it."""
    with tarfile.open(archive) as tar:
        return json.load(tar.extractfile("./index.json"))["manifests"][0]["digest"]


@pytest.fixture(scope="module")
def storages(tmp_path_factory):
    """A storage of the container tools for each step of the test; none
    leaves a container."""
    made = []

    def storage(name):
        made.append((name, Containers(str(tmp_path_factory.mktemp("containers-" + name)))))
        return made[-1][1]
    yield storage
    left = {name: tools.containers_left() for name, tools in made}
    assert {name: names for name, names in left.items() if names} == {}, "containers are left"


@pytest.fixture(scope="module")
def loaded(archive, storages):
    """podman load of the archive, which puts in store the image of this
    machine's platform: the tools and what podman said."""
    tools = storages("amd64")
    done = tools("podman", "load", "--input", archive)
    return tools, done.returncode, (done.stdout + done.stderr).decode(errors="replace")


@pytest.fixture(scope="module")
def amd64(loaded, version):
    tools, code, said = loaded
    if code != 0:
        pytest.fail("podman load failed:\n" + said)
    return tools, "localhost/vorlix:" + version


def test_podman_load_takes_the_archive_as_the_amd64_image(loaded, version):
    tools, code, said = loaded
    assert code == 0, said
    assert re.search(r"^Loaded image: localhost/vorlix:%s$" % re.escape(version), said, re.M), said
    assert tools.output("podman", "image", "inspect", "--format", "{{.Architecture}}",
                        "localhost/vorlix:" + version) == "amd64"


@pytest.mark.parametrize("arguments, code, out", ANSWERS, ids=ANSWER_IDS)
def test_podman_run_of_the_amd64_image_answers(amd64, arguments, code, out):
    tools, image = amd64
    tools.runs(["podman", "run", "--rm", image] + arguments, code, out)


# options of podman run, the zone of the window, and the answer.
LOCAL_TIMES = [
    ("tz", ["-e", "TZ=Asia/Tokyo"], "tokyo", 0, b""),
    ("the-images-own-utc", [], "tokyo", 2, OUTSIDE),
    ("a-zone-file-as-localtime", ["-v", "/usr/share/zoneinfo/Asia/Tokyo:/etc/localtime:ro"], "tokyo", 0, b""),
]


@pytest.mark.parametrize("options, zone, code, out", [case[1:] for case in LOCAL_TIMES],
                         ids=[case[0] for case in LOCAL_TIMES])
def test_podman_run_answers_in_the_zone_it_is_given(amd64, options, zone, code, out):
    tools, image = amd64
    tools.runs(["podman", "run", "--rm"] + options + [image] + window_around(HOURS[zone]), code, out)


def in_zone(zone):
    """A command on this machine put in the zone ZONE: its zone file bound
    over /etc/localtime (over the file it links to, which is UTC's here), in
    a mount namespace of that command's own."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" /etc/localtime && shift && exec "$@"', "-", "/usr/share/zoneinfo/" + zone]


def test_the_machine_put_in_asia_dubai_is_at_utc_plus_4(archive):
    assert os.path.lexists("/etc/localtime"), "the machine has no /etc/localtime"
    done = run(in_zone("Asia/Dubai") + ["env", "-u", "TZ", "date", "+%z"])
    assert (done.stdout, done.stderr) == (b"+0400\n", b"")


@pytest.mark.parametrize("zone, code, out", [("dubai", 0, b""), ("utc", 2, OUTSIDE)], ids=["dubai", "utc"])
def test_podman_run_with_the_hosts_localtime_answers_in_the_hosts_zone(amd64, zone, code, out):
    tools, image = amd64
    tools.runs(["podman", "run", "--rm", "-v", "/etc/localtime:/etc/localtime:ro", image] + window_around(HOURS[zone]),
               code, out, prefix=in_zone("Asia/Dubai"))


def test_a_tz_that_names_no_zone_gives_the_report(amd64):
    tools, image = amd64
    done = subprocess.run(["podman", "run", "--rm", "-e", "TZ=Europe/Berln", image, "00:00", "23:59"],
                          env=tools.environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    said = done.stdout
    # The code location is the program's own; a first line without one can
    # match no report.
    location = re.match(rb"Exception EClockError in module Vorlix at ([0-9A-F]{8})\.\n", said)
    wanted = b"Exception EClockError in module Vorlix at %s.\nThe time zone 'Europe/Berln' in TZ is not known.\r\n" \
        % (location.group(1) if location else b"(no code location)")
    assert (done.returncode, said) == (1, wanted)


def escaped(hexadecimal):
    """Bytes given in hexadecimal, as binfmt_misc's register reads them."""
    return "".join("\\x" + hexadecimal[at:at + 2] for at in range(0, len(hexadecimal), 2))


@pytest.fixture(scope="module")
def arm64_handler(archive):
    """A binfmt handler that runs 64-bit ARM programs with qemu: the
    machine's own where it has one, used as it is; else one that the test
    registers (F: the emulator is opened now, so that it runs inside a
    container that does not hold it) and removes at the end."""
    if not os.path.exists(os.path.join(BINFMT, "register")):
        done = run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT])
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    for name in sorted(os.listdir(BINFMT)):
        try:
            with open(os.path.join(BINFMT, name)) as file:
                if "magic %s\n" % AARCH64_MAGIC in file.read():
                    print("the machine has a binfmt handler for arm64 already: %s" % name)
                    yield name
                    return
        except OSError:
            continue
    with open(os.path.join(BINFMT, "register"), "w") as file:
        file.write(":%s:M::%s:%s:%s:F" % (HANDLER, escaped(AARCH64_MAGIC), escaped(AARCH64_MASK),
                                          "/usr/bin/qemu-aarch64-static"))
    yield HANDLER
    with open(os.path.join(BINFMT, HANDLER), "w") as file:
        file.write("-1")
    assert not os.path.lexists(os.path.join(BINFMT, HANDLER)), "the binfmt handler %s is still there" % HANDLER


@pytest.fixture(scope="module")
def arm64(archive, storages, version, arm64_handler):
    """podman pull --arch arm64 of the archive, in a storage of its own."""
    tools = storages("arm64")
    done = tools("podman", "pull", "--arch", "arm64", "oci-archive:" + archive)
    assert done.returncode == 0, "podman pull --arch arm64 of the archive: %s" % (done.stdout + done.stderr).decode(
        errors="replace")
    return tools, "localhost/vorlix:" + version


def test_podman_pull_arch_arm64_takes_the_arm64_image(arm64):
    tools, image = arm64
    assert tools.output("podman", "image", "inspect", "--format", "{{.Architecture}}", image) == "arm64"


# The three answers, and -e TZ=Asia/Tokyo inside Tokyo's window (its
# arguments None: the window, made when the case runs).
ARM64_RUNS = [(arguments, [], code, out) for arguments, code, out in ANSWERS] \
    + [(None, ["-e", "TZ=Asia/Tokyo"], 0, b"")]


@pytest.mark.parametrize("arguments, options, code, out", ARM64_RUNS, ids=ANSWER_IDS + ["tz-tokyo"])
def test_podman_run_of_the_arm64_image_on_a_cortex_a53_answers(arm64, arguments, options, code, out):
    tools, image = arm64
    tools.runs(["podman", "run", "--rm", "--arch", "arm64", "-e", "QEMU_CPU=cortex-a53"] + options + [image]
               + (window_around(HOURS["tokyo"]) if arguments is None else arguments), code, out)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def registry(archive, tmp_path_factory, version):
    """Debian's docker-registry on 127.0.0.1, for the test's length; the
    reference the image is pushed to."""
    folder = str(tmp_path_factory.mktemp("registry"))
    port = free_port()
    config = os.path.join(folder, "registry.yml")
    with open(config, "w") as file:
        file.write("version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s/storage\n"
                   "http:\n  addr: 127.0.0.1:%d\n" % (folder, port))
    with open(os.path.join(folder, "registry.log"), "wb") as log:
        server = subprocess.Popen(["docker-registry", "serve", config], stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                assert server.poll() is None, "the registry ended at once: see %s/registry.log" % folder
                time.sleep(0.1)
        yield "127.0.0.1:%d/vorlix:%s" % (port, version)
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            pytest.fail("the registry did not stop within 10 s of SIGTERM")


@pytest.fixture(scope="module")
def pushed(archive, registry, storages):
    """skopeo copy --all of the archive to the registry, and the index that
    the registry then serves."""
    tools = storages("push")
    done = tools("skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false", "oci-archive:" + archive,
                 "docker://" + registry)
    assert done.returncode == 0, "skopeo copy --all: %s" % (done.stdout + done.stderr).decode(errors="replace")
    done = tools("skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + registry)
    assert done.returncode == 0, "skopeo inspect --raw: %s" % done.stderr.decode(errors="replace")
    return done.stdout


def test_the_registry_serves_the_index_with_its_digest(pushed, index_digest):
    assert "sha256:" + hashlib.sha256(pushed).hexdigest() == index_digest


def test_the_index_holds_one_image_per_linux_target(pushed, targets):
    wanted = [target.platform for target in targets if target.platform]
    assert wanted, "no target has an image"
    manifests = json.loads(pushed)["manifests"]
    assert ["/".join(filter(None, (manifest["platform"]["os"], manifest["platform"]["architecture"],
                                   manifest["platform"].get("variant")))) for manifest in manifests] == wanted


@pytest.fixture(scope="module")
def pulled(pushed, registry, storages):
    """podman pull from the registry, into a storage that has never held the image."""
    tools = storages("pull")
    done = tools("podman", "pull", "--quiet", "--tls-verify=false", registry)
    assert done.returncode == 0, "podman pull from the registry: %s" % done.stderr.decode(errors="replace")
    return tools


def test_podman_pull_from_the_registry_keeps_the_digest(pulled, registry, index_digest):
    assert pulled.output("podman", "image", "inspect", "--format", "{{.Digest}}", registry) == index_digest


@pytest.mark.parametrize("zone, code, out", [("tokyo", 0, b""), ("utc", 2, OUTSIDE)], ids=["tokyo", "utc"])
def test_the_pulled_image_answers_in_the_zone_of_tz(pulled, registry, zone, code, out):
    pulled.runs(["podman", "run", "--rm", "-e", "TZ=Asia/Tokyo", registry] + window_around(HOURS[zone]), code, out)


@pytest.fixture(scope="module")
def containerfile(pushed, registry, tmp_path_factory):
    """A Containerfile that takes the program and the zone files of the
    pushed image with COPY --from=, in its context."""
    context = str(tmp_path_factory.mktemp("context"))
    with open(os.path.join(context, "Containerfile"), "w") as file:
        file.write("FROM scratch\nCOPY --from=%s /usr/bin/Vorlix /usr/local/bin/Vorlix\n"
                   "COPY --from=%s /usr/share/zoneinfo /usr/share/zoneinfo\n" % (registry, registry))
    return context


@pytest.mark.parametrize("architecture", ["amd64", "arm64"])
def test_copy_from_takes_the_program_of_the_platform_asked_for(containerfile, storages, dist, version, architecture,
                                                                tmp_path):
    deb = os.path.join(dist, "vorlix_%s_%s.deb" % (version, architecture))
    unpacked = str(tmp_path / "deb")
    done = run(["dpkg-deb", "-x", deb, unpacked])
    assert done.returncode == 0, "the program of %s is not unpacked: %s" % (deb, done.stderr.decode(errors="replace"))
    tools = storages("copy-" + architecture)
    done = tools("buildah", "bud", "--quiet", "--platform", "linux/" + architecture, "--tls-verify=false",
                 "-t", "copy-" + architecture, "-f", os.path.join(containerfile, "Containerfile"), containerfile)
    assert done.returncode == 0, "buildah bud: %s" % (done.stdout + done.stderr).decode(errors="replace")
    container = tools.output("buildah", "from", "--pull=never", "--arch", architecture, "copy-" + architecture)
    root = tools.output("buildah", "mount", container)
    try:
        with open(os.path.join(unpacked, "usr/bin/Vorlix"), "rb") as wanted, \
                open(os.path.join(root, "usr/local/bin/Vorlix"), "rb") as got:
            assert got.read() == wanted.read(), "the program is not that of %s" % os.path.basename(deb)
    finally:
        tools.output("buildah", "umount", container)
        tools.output("buildah", "rm", container)
    if architecture == "amd64":
        tools.runs(["podman", "run", "--rm", "-e", "TZ=Asia/Tokyo", "localhost/copy-amd64", "/usr/local/bin/Vorlix"]
                   + window_around(HOURS["tokyo"]), 0, b"")

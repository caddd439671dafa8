#!/usr/bin/env bash
# tests/release/check_image.sh DIST: the container image of the release in
# DIST, tried with podman, buildah, skopeo and Debian's docker-registry as a
# user runs them:
#   - podman load, and podman run of the amd64 image: exit codes 0, 2 and 3
#     with their exact bytes, -e TZ=Asia/Tokyo and a zone file mounted as
#     /etc/localtime giving Tokyo's answer, the host's /etc/localtime the
#     host's (the host put in Asia/Dubai for it, so that its answer is not
#     UTC's, the image's own), and a TZ that names no zone the report;
#   - the arm64 image, run on a Cortex-A53 through a binfmt handler for
#     qemu that the test registers and removes again;
#   - a push to and a pull from a registry on 127.0.0.1 that keep the
#     index's digest;
#   - COPY --from= of that image in a Containerfile, which takes the program
#     of the platform that buildah bud is asked for, and the zone files.
# It runs in a mount namespace of its own, with fresh /run, /var/lib,
# /var/cache and /var/tmp, so that what the container tools keep there (their locks, runc's
# state, the blob cache) never reaches the machine; their storage and
# configuration are the test's, given through CONTAINERS_CONF and
# CONTAINERS_STORAGE_CONF. Whatever it starts (the registry, containers, the
# binfmt handler) is gone when it ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
dist=$(cd "$1" && pwd)
source tests/checks.sh
needs ROOT podman buildah skopeo docker-registry runc unshare qemu-aarch64-static \
      "for the container image (podman, buildah, skopeo, docker-registry, runc, qemu-user-static)"
if [ -z "${VORLIX_IMAGE_NAMESPACE:-}" ]; then
  export VORLIX_IMAGE_NAMESPACE=1
  in_private_mounts "/run /var/lib /var/cache /var/tmp /dev/shm" bash "$0" "$dist"
fi

version=$(vorlix_version)
archive=$dist/vorlix-$version.oci.tar
present "the release holds its image, ${archive##*/}" "$archive"
[ -f "$archive" ] || finish image
work=$(mktemp -d)
registry=""
handler=""
binfmt_mounted=no
cleanup() {
  if [ -n "$registry" ]; then kill "$registry" 2>/dev/null || true; wait "$registry" 2>/dev/null || true; fi
  podman rm --all --force >/dev/null 2>&1 || true
  [ -z "$handler" ] || echo -1 >"/proc/sys/fs/binfmt_misc/$handler" 2>/dev/null || true
  [ $binfmt_mounted = no ] || umount /proc/sys/fs/binfmt_misc 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

container_configuration "$work"
index_digest=$(oci_index_digest "$archive") || index_digest=""
# ran STATUS LOG: LOG, and STATUS as its exit code, so that check and
# refuses judge a command that has run already, whose output later checks
# read; a LOG that is missing fails it.
ran() { cat "$2" && return "$1"; }
# in_zone ZONE COMMAND...: COMMAND on this machine put in the zone ZONE, its
# zone file bound over /etc/localtime (over the file it links to, which is
# UTC's here) in a mount namespace of COMMAND's own.
in_zone() {
  local zone=/usr/share/zoneinfo/$1
  shift
  # shellcheck disable=SC2016
  unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/localtime && shift && exec "$@"' - "$zone" "$@"
}

outside='Time is not in interval\r\n'
# Windows of an hour around now in zones that keep no summer time: each
# holds there and not in the others, nor in UTC. Tokyo is UTC+9, Dubai
# UTC+4.
read -ra tokyo_window <<<"$(window_around 9)"
read -ra dubai_window <<<"$(window_around 4)"
read -ra utc_window <<<"$(window_around 0)"

# podman load puts the image of this machine's platform in store.
status=0
podman load --input "$archive" >"$work/load" 2>&1 </dev/null || status=$?
check "podman load takes the archive" ran "$status" "$work/load"
holds "... as localhost/vorlix:$version" "^Loaded image: localhost/vorlix:$version\$" "$work/load"
image=localhost/vorlix:$version
equal "... the amd64 image" amd64 "$(podman image inspect --format '{{.Architecture}}' "$image" 2>&1)"
answers "podman run (amd64)" podman run --rm "$image"
runs "podman run -e TZ=Asia/Tokyo: inside a window around Tokyo's time" 0 '' \
     podman run --rm -e TZ=Asia/Tokyo "$image" "${tokyo_window[@]}"
runs "... which is outside in the image's own zone, UTC" 2 "$outside" podman run --rm "$image" "${tokyo_window[@]}"
runs "podman run -v Tokyo's zone file:/etc/localtime:ro: inside the same window" 0 '' \
     podman run --rm -v /usr/share/zoneinfo/Asia/Tokyo:/etc/localtime:ro "$image" "${tokyo_window[@]}"
# The host's /etc/localtime, on a host put in Dubai's zone: the image
# answers in Dubai's time, not in its own UTC.
present "the machine has an /etc/localtime" /etc/localtime
equal "the machine, put in Asia/Dubai, is at UTC+4" +0400 "$(in_zone Asia/Dubai env -u TZ date +%z 2>&1)"
runs "podman run -v /etc/localtime:/etc/localtime:ro there: inside a window around Dubai's time" 0 '' \
     in_zone Asia/Dubai podman run --rm -v /etc/localtime:/etc/localtime:ro "$image" "${dubai_window[@]}"
runs "... and outside one around UTC's" 2 "$outside" \
     in_zone Asia/Dubai podman run --rm -v /etc/localtime:/etc/localtime:ro "$image" "${utc_window[@]}"
# The report names the zone; its code location is the program's own.
podman run --rm -e TZ=Europe/Berln "$image" 00:00 23:59 >"$work/out" 2>&1 </dev/null && status=0 || status=$?
location=$(sed -n '1s/^Exception EClockError in module Vorlix at \([0-9A-F]\{8\}\)\.$/\1/p' "$work/out")
# A first line without a code location can match no report.
printf "Exception EClockError in module Vorlix at %s.\nThe time zone 'Europe/Berln' in TZ is not known.\r\n" \
       "${location:-(no code location)}" >"$work/want"
equal "podman run -e TZ=Europe/Berln: exit 1" 1 "$status"
same "... and the report that the zone is not known" "$work/want" "$work/out"

# A foreign platform: the arm64 image on a Cortex-A53, through qemu. A
# handler for 64-bit ARM programs that the machine has already is used as it
# is; else the test registers one (F: the emulator is opened now, so that it
# runs inside a container that does not hold it) and removes it at the end.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && binfmt_mounted=yes
fi
aarch64_magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
aarch64_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
if grep -lqs '^magic 7f454c460201010000000000000000000200b700$' /proc/sys/fs/binfmt_misc/*; then
  echo "    the machine has a binfmt handler for arm64 already: $(grep -ls '^magic 7f454c460201010000000000000000000200b700$' /proc/sys/fs/binfmt_misc/* | head -n 1)"
else
  handler=vorlix-test-aarch64
  echo ":$handler:M::$aarch64_magic:$aarch64_mask:$(command -v qemu-aarch64-static):F" >/proc/sys/fs/binfmt_misc/register
fi
check "podman pull --arch arm64 takes the archive" podman pull --arch arm64 "oci-archive:$archive"
equal "... the arm64 image" arm64 "$(podman image inspect --format '{{.Architecture}}' "$image" 2>&1)"
answers "podman run (arm64 on a Cortex-A53)" podman run --rm --arch arm64 -e QEMU_CPU=cortex-a53 "$image"
runs "... with -e TZ=Asia/Tokyo, inside Tokyo's window" 0 '' \
     podman run --rm --arch arm64 -e QEMU_CPU=cortex-a53 -e TZ=Asia/Tokyo "$image" "${tokyo_window[@]}"
if [ -n "$handler" ]; then
  echo -1 >"/proc/sys/fs/binfmt_misc/$handler"
  absent "the binfmt handler is removed again" "/proc/sys/fs/binfmt_misc/$handler"
  [ -e "/proc/sys/fs/binfmt_misc/$handler" ] || handler=""
fi

# A registry on 127.0.0.1: what is pushed and pulled keeps the index digest.
port=$(free_port)
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$port
EOF
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry=$!
wait_for_port "$port"
reference=127.0.0.1:$port/vorlix:$version
check "skopeo copy --all pushes every platform to the registry" \
      skopeo copy --quiet --all --dest-tls-verify=false "oci-archive:$archive" "docker://$reference"
# The index as the registry serves it; none when it cannot be read.
skopeo inspect --raw --tls-verify=false "docker://$reference" >"$work/index.json" 2>/dev/null || rm -f "$work/index.json"
pushed=""
[ ! -f "$work/index.json" ] || pushed=sha256:$(sha256sum <"$work/index.json" | cut -c1-64)
equal "the registry serves the index with its digest, $index_digest" "$index_digest" "$pushed"
platforms=$(python3 -c '
import json, sys
print(" ".join("/".join(filter(None, (m["platform"]["os"], m["platform"]["architecture"], m["platform"].get("variant"))))
               for m in json.load(open(sys.argv[1]))["manifests"]))' "$work/index.json" 2>/dev/null) || platforms=""
want_platforms=$(for target in $(release_targets); do
  cmake -DWORKFLOW="$target" -DVERSION="$version" -P packaging/package_files.cmake | sed -n 's/^image: //p'
done | tr '\n' ' ' | sed 's/ $//')
equal "the index holds one image per Linux target: $want_platforms" "$want_platforms" "$platforms"
podman rmi --force "$image" >/dev/null 2>&1 || true
check "podman pull from the registry" podman pull --quiet --tls-verify=false "$reference"
equal "... keeps the digest" "$index_digest" "$(podman image inspect --format '{{.Digest}}' "$reference" 2>&1)"
runs "the pulled image answers inside Tokyo's window with -e TZ=Asia/Tokyo" 0 '' \
     podman run --rm -e TZ=Asia/Tokyo "$reference" "${tokyo_window[@]}"
runs "... and outside UTC's there" 2 "$outside" podman run --rm -e TZ=Asia/Tokyo "$reference" "${utc_window[@]}"

# COPY --from= in a Containerfile takes the program of the platform asked for.
mkdir "$work/context"
cat >"$work/context/Containerfile" <<EOF
FROM scratch
COPY --from=$reference /usr/bin/Vorlix /usr/local/bin/Vorlix
COPY --from=$reference /usr/share/zoneinfo /usr/share/zoneinfo
EOF
for platform in linux/amd64 linux/arm64; do
  architecture=${platform#linux/}
  deb=$dist/vorlix_${version}_$architecture.deb
  rm -rf "$work/deb"
  mkdir "$work/deb"
  check "the program of ${deb##*/} is unpacked" dpkg-deb -x "$deb" "$work/deb"
  status=0
  buildah bud --quiet --platform "$platform" --tls-verify=false -t "copy-$architecture" \
              -f "$work/context/Containerfile" "$work/context" >"$work/bud" 2>&1 </dev/null || status=$?
  check "buildah bud --platform $platform of COPY --from=" ran "$status" "$work/bud"
  [ $status = 0 ] || continue
  container=$(buildah from --pull=never --arch "$architecture" "copy-$architecture")
  root=$(buildah mount "$container")
  same "COPY --from= under buildah bud --platform $platform takes the program of ${deb##*/}" \
       "$work/deb/usr/bin/Vorlix" "$root/usr/local/bin/Vorlix"
  buildah umount "$container" >/dev/null
  buildah rm "$container" >/dev/null
  [ "$architecture" != amd64 ] || runs "... and answers for -e TZ=Asia/Tokyo there" 0 '' \
    podman run --rm -e TZ=Asia/Tokyo "localhost/copy-$architecture" /usr/local/bin/Vorlix "${tokyo_window[@]}"
done

# Nothing is left running.
stop_child "$registry"
registry=""
# podman ps, which fails when it cannot tell, names those left.
no_container() {
  local left
  left=$(podman ps --all --format '{{.ID}} {{.Names}} {{.Status}}') || return 1
  [ -z "$left" ] || { echo "$left"; return 1; }
}
check "no container is left" no_container
# pgrep's 1 is "none matched"; 2 and 3 are errors, which tell nothing.
refuses "the registry is stopped" 1 pgrep -f "docker-registry serve $work/registry.yml"
absent "no binfmt handler of the test is left" /proc/sys/fs/binfmt_misc/vorlix-test-aarch64

finish image

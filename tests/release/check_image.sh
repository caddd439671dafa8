#!/usr/bin/env bash
# tests/release/check_image.sh DIST: the container image of the release in
# DIST, tried with podman, buildah, skopeo and Debian's docker-registry as a
# user runs them:
#   - podman load, and podman run of the amd64 image: exit codes 0, 2 and 3
#     with their exact bytes, -e TZ=Asia/Tokyo and a zone file mounted as
#     /etc/localtime giving Tokyo's answer, the host's /etc/localtime the
#     host's, and a TZ that names no zone the report;
#   - the arm64 image, run on a Cortex-A53 through a binfmt handler for
#     qemu that the test registers and removes again;
#   - a push to and a pull from a registry on 127.0.0.1 that keep the
#     index's digest;
#   - COPY --from= of that image in a Containerfile, which takes the program
#     of the platform that buildah bud is asked for, and the zone files.
# It runs in a mount namespace of its own, with fresh /run, /var/lib and
# /var/tmp, so that what the container tools keep there (their locks, runc's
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
  in_private_mounts "/run /var/lib /var/tmp" bash "$0" "$dist"
fi

version=$(vorlix_version)
archive=$dist/vorlix-$version.oci.tar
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
index_digest=$(oci_index_digest "$archive")

outside='Time is not in interval\r\n'
# A window of an hour around now in the zone UTC+9 (Tokyo, which keeps no
# summer time): inside there, outside in UTC.
read -ra tokyo_window <<<"$(window_around 9)"

# podman load puts the image of this machine's platform in store.
if podman load --input "$archive" >"$work/load" 2>&1 && grep -q "Loaded image: localhost/vorlix:$version" "$work/load"; then
  result ok "podman load takes the archive as localhost/vorlix:$version"
else
  result failed "podman load: $(cat "$work/load")"
fi
image=localhost/vorlix:$version
[ "$(podman image inspect --format '{{.Architecture}}' "$image" 2>&1)" = amd64 ] \
  && result ok "... the amd64 image" || result failed "... the amd64 image: $(podman image inspect --format '{{.Architecture}}' "$image" 2>&1)"
answers "podman run (amd64)" podman run --rm "$image"
runs "podman run -e TZ=Asia/Tokyo: inside a window around Tokyo's time" 0 '' \
     podman run --rm -e TZ=Asia/Tokyo "$image" "${tokyo_window[@]}"
runs "... which is outside in the image's own zone, UTC" 2 "$outside" podman run --rm "$image" "${tokyo_window[@]}"
runs "podman run -v Tokyo's zone file:/etc/localtime:ro: inside the same window" 0 '' \
     podman run --rm -v /usr/share/zoneinfo/Asia/Tokyo:/etc/localtime:ro "$image" "${tokyo_window[@]}"
host_answer=0
env -u TZ build/default/Vorlix "${tokyo_window[@]}" >/dev/null 2>&1 || host_answer=$?
runs "podman run -v /etc/localtime:/etc/localtime:ro answers as the machine does (exit $host_answer)" \
     "$host_answer" "$([ $host_answer = 0 ] || printf '%s' "$outside")" \
     podman run --rm -v /etc/localtime:/etc/localtime:ro "$image" "${tokyo_window[@]}"
# The report names the zone; its code location is the program's own.
podman run --rm -e TZ=Europe/Berln "$image" 00:00 23:59 >"$work/out" 2>&1 </dev/null && status=0 || status=$?
location=$(sed -n '1s/^Exception EClockError in module Vorlix at \([0-9A-F]\{8\}\)\.$/\1/p' "$work/out")
printf "Exception EClockError in module Vorlix at %s.\nThe time zone 'Europe/Berln' in TZ is not known.\r\n" \
       "$location" >"$work/want"
[ $status = 1 ] && [ -n "$location" ] && cmp -s "$work/out" "$work/want" \
  && result ok "podman run -e TZ=Europe/Berln: exit 1 and the report that the zone is not known" \
  || result failed "podman run -e TZ=Europe/Berln: exit $status, $(od -c "$work/out" | head -n 4 | tr -s ' ' | tr '\n' ' ')"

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
if podman pull --arch arm64 "oci-archive:$archive" >"$work/pull" 2>&1 \
   && [ "$(podman image inspect --format '{{.Architecture}}' "$image")" = arm64 ]; then
  result ok "podman pull --arch arm64 takes the arm64 image from the archive"
else
  result failed "podman pull --arch arm64: $(tail -n 3 "$work/pull")"
fi
answers "podman run (arm64 on a Cortex-A53)" podman run --rm --arch arm64 -e QEMU_CPU=cortex-a53 "$image"
runs "... with -e TZ=Asia/Tokyo, inside Tokyo's window" 0 '' \
     podman run --rm --arch arm64 -e QEMU_CPU=cortex-a53 -e TZ=Asia/Tokyo "$image" "${tokyo_window[@]}"
if [ -n "$handler" ]; then
  echo -1 >"/proc/sys/fs/binfmt_misc/$handler"
  [ ! -e "/proc/sys/fs/binfmt_misc/$handler" ] && handler="" \
    && result ok "the binfmt handler is removed again" || result failed "the binfmt handler is removed again"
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
if skopeo copy --quiet --all --dest-tls-verify=false "oci-archive:$archive" "docker://$reference" >"$work/push" 2>&1; then
  result ok "skopeo copy --all pushes every platform to the registry"
else
  result failed "skopeo copy --all: $(tail -n 3 "$work/push")"
fi
pushed=sha256:$(skopeo inspect --raw --tls-verify=false "docker://$reference" 2>/dev/null | sha256sum | cut -c1-64)
[ "$pushed" = "$index_digest" ] && result ok "the registry serves the index with its digest, $index_digest" \
  || result failed "the registry serves $pushed, not the index $index_digest"
platforms=$(skopeo inspect --raw --tls-verify=false "docker://$reference" 2>/dev/null | python3 -c '
import json, sys
print(" ".join("/".join(filter(None, (m["platform"]["os"], m["platform"]["architecture"], m["platform"].get("variant"))))
               for m in json.load(sys.stdin)["manifests"]))')
want_platforms=$(for target in $(release_targets); do
  cmake -DWORKFLOW="$target" -DVERSION="$version" -P packaging/package_files.cmake | sed -n 's/^image: //p'
done | tr '\n' ' ' | sed 's/ $//')
[ "$platforms" = "$want_platforms" ] && result ok "the index holds one image per Linux target: $platforms" \
  || result failed "the index holds $platforms, not $want_platforms"
podman rmi --force "$image" >/dev/null 2>&1 || true
if podman pull --quiet --tls-verify=false "$reference" >"$work/pull" 2>&1; then
  pulled=$(podman image inspect --format '{{.Digest}}' "$reference")
  [ "$pulled" = "$index_digest" ] && result ok "podman pull from the registry keeps the digest" \
    || result failed "podman pull from the registry gives $pulled, not $index_digest"
  runs "the pulled image answers" 0 '' podman run --rm "$reference" 00:00 23:59
else
  result failed "podman pull from the registry: $(tail -n 3 "$work/pull")"
fi

# COPY --from= in a Containerfile takes the program of the platform asked for.
mkdir "$work/context"
cat >"$work/context/Containerfile" <<EOF
FROM scratch
COPY --from=$reference /usr/bin/Vorlix /usr/local/bin/Vorlix
COPY --from=$reference /usr/share/zoneinfo /usr/share/zoneinfo
EOF
for platform in linux/amd64 linux/arm64; do
  architecture=${platform#linux/}
  deb=$(ls "$dist"/vorlix_"$version"_"$architecture".deb)
  rm -rf "$work/deb"
  dpkg-deb -x "$deb" "$work/deb"
  if buildah bud --quiet --platform "$platform" --tls-verify=false -t "copy-$architecture" \
                 -f "$work/context/Containerfile" "$work/context" >"$work/bud" 2>&1; then
    container=$(buildah from --pull=never --arch "$architecture" "copy-$architecture")
    root=$(buildah mount "$container")
    cmp -s "$root/usr/local/bin/Vorlix" "$work/deb/usr/bin/Vorlix" \
      && result ok "COPY --from= under buildah bud --platform $platform takes the program of ${deb##*/}" \
      || result failed "COPY --from= under buildah bud --platform $platform took another program"
    buildah umount "$container" >/dev/null
    buildah rm "$container" >/dev/null
    [ "$architecture" != amd64 ] || runs "... and answers for -e TZ=Asia/Tokyo there" 0 '' \
      podman run --rm -e TZ=Asia/Tokyo "localhost/copy-$architecture" /usr/local/bin/Vorlix "${tokyo_window[@]}"
  else
    result failed "buildah bud --platform $platform: $(tail -n 3 "$work/bud")"
  fi
done

# Nothing is left running.
kill "$registry" && wait "$registry" 2>/dev/null || true
registry=""
[ -z "$(podman ps --all --quiet)" ] && result ok "no container is left" || result failed "containers are left: $(podman ps --all)"
pgrep -f "docker-registry serve $work" >/dev/null && result failed "the registry is still running" \
  || result ok "the registry is stopped"
[ ! -e /proc/sys/fs/binfmt_misc/vorlix-test-aarch64 ] && result ok "no binfmt handler of the test is left" \
  || result failed "the binfmt handler of the test is left"

finish image

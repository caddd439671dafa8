#!/usr/bin/env bash
# tests/release/check_channels.sh: the channels that a fleet installs from,
# tried with the clients that users run, after scripts/release has built
# every target (the releases here take its packages with --no-build).
#   - Two releases signed with one throwaway key give the same bytes for the
#     apt and dnf repositories and the image; SHA256SUMS lists the image and
#     the repositories' index files, and the image's digest is in the summary.
#   - apt, with a configuration of its own (Dir "root/"), against the
#     repository as released and against copies that are unsigned, signed by
#     another key, or have InRelease, Packages or a .deb changed, served over
#     HTTP on 127.0.0.1: only the good one gives the package. Then every
#     architecture's package, and an install with mmdebstrap into a minimal
#     Debian, whose program answers there.
#   - dnf, with gpgcheck and repo_gpgcheck, against the same kinds of copies;
#     then installs into an installroot for x86_64 and for aarch64, whose
#     program runs under qemu on a Cortex-A53.
#   - The image, with podman, buildah, skopeo and a registry
#     (tests/release/check_image.sh).
# The machine's own apt, dnf and container configuration is left as it was,
# and nothing the test starts is left running. It runs in a mount namespace
# of its own, with a /run/user of its own in which root's runtime folder is
# there from the start: GnuPG keeps the sockets of the test's agents there
# (dnf makes the folder where there is none, which would move them in the
# middle of the test), and none of it reaches the machine's /run/user.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/checks.sh
needs ROOT apt-get apt-ftparchive createrepo_c dnf rpmbuild mmdebstrap gpg gpgconf qemu-aarch64 unshare \
      "for the apt and dnf repositories (apt-utils, createrepo-c, dnf, rpm, mmdebstrap, gnupg, qemu-user)"
if [ -z "${VORLIX_CHANNELS_NAMESPACE:-}" ]; then
  export VORLIX_CHANNELS_NAMESPACE=1
  # A machine that has no /run/user yet gets none: all of /run is the
  # test's own then.
  hidden=/run/user
  [ -d "$hidden" ] || hidden=/run
  in_private_mounts "$hidden" bash "$PWD/tests/release/check_channels.sh"
fi
mkdir -p /run/user
mkdir -m 700 "/run/user/$(id -u)"
source tests/release/lib.sh

version=$(vorlix_version)
export GNUPGHOME=$scratch/gnupg
server=""
outside='Time is not in interval\r\n'
# ran STATUS LOG: LOG, and STATUS as its exit code, so that check and
# refuses judge a command that has run already, whose output later checks
# read; a LOG that is missing fails it.
ran() { cat "$2" && return "$1"; }
# unlisted SUMS NAME...: fails, naming them, if SUMS (sha256sum's lines) does
# not list every NAME, or cannot be read.
unlisted() {
  local sums=$1 listed name missing=()
  shift
  listed=$(awk '{ print $2 }' "$sums") || return 1
  for name; do grep -qxF -e "$name" <<<"$listed" || missing+=("$name"); done
  [ ${#missing[@]} = 0 ] || { echo "not listed: ${missing[*]}"; return 1; }
}
# The machine's configuration of apt, dnf, rpm and the container tools, and
# the state that the container tools keep.
machine_configuration() {
  { find /etc/apt /etc/dnf /etc/yum.repos.d /etc/containers /etc/cni /etc/rpm -type f -print0 2>/dev/null || true; } \
    | sort -z | xargs -0 -r sha256sum
  find /var/lib/containers /run/containers /run/libpod /run/runc -maxdepth 1 2>/dev/null | sort || true
}
configuration_before=$(machine_configuration)
# The GnuPG homes of the test are all below the scratch folder: its own, and
# those that dnf's librepo makes in each installroot's cache; each gets an
# agent of its own on first use.
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  stop_agents "$scratch" "$GNUPGHOME" || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A throwaway key made a day before the commit, so that signatures made at
# the commit's time are valid, and another one.
epoch=$(cmake -DSOURCE="$PWD" -P packaging/source_date_epoch.cmake)
mkdir -m 700 "$GNUPGHOME"
gpg --batch --faked-system-time "$((epoch - 86400))!" --passphrase '' --quick-gen-key \
    "Vorlix channel test <channel-test@example.org>" ed25519 sign 0 >/dev/null 2>&1
key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
gpg --batch --passphrase '' --quick-gen-key "Somebody else <else@example.org>" ed25519 sign 0 >/dev/null 2>&1
other_key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" && $10 != key { print $10 }' key="$key" | tail -n 1)

for release in one two; do
  status=0
  VORLIX_GPG_KEY=$key scripts/release --no-build "${trial[@]}" --dist "$scratch/$release" \
    >"$scratch/$release.log" 2>&1 </dev/null || status=$?
  check "a release signed with the throwaway key is made ($release)" ran "$status" "$scratch/$release.log"
  [ $status = 0 ] || finish channels
done
one=$scratch/one
for part in apt rpm; do
  check "two releases with one key give the same $part/, byte for byte" diff -r "$one/$part" "$scratch/two/$part"
done
for part in "vorlix-$version.oci.tar" SHA256SUMS SHA256SUMS.asc; do
  same "two releases with one key give the same $part, byte for byte" "$one/$part" "$scratch/two/$part"
done
# shellcheck disable=SC2016
check "sha256sum -c SHA256SUMS passes" sh -c 'cd "$1" && sha256sum --quiet --strict -c SHA256SUMS' - "$one"
gpg --batch --status-fd 1 --verify "$one/SHA256SUMS.asc" "$one/SHA256SUMS" >"$scratch/sums-verify" 2>/dev/null || true
holds "SHA256SUMS.asc is a good signature of SHA256SUMS by the throwaway key" \
      "^\[GNUPG:\] VALIDSIG $key " "$scratch/sums-verify"
# The packages that the targets must give, and those that the release has.
released_files() {
  local target
  for target in $(release_targets); do
    cmake -DWORKFLOW="$target" -DVERSION="$version" -P packaging/package_files.cmake | sed '/^\(needs\|image\): /d'
  done
}
mapfile -t debs < <(cd "$one" && ls vorlix_*.deb)
mapfile -t rpms < <(cd "$one" && ls vorlix-*.rpm)
equal "the release holds the .deb package of each target" "$(released_files | grep '\.deb$' | sort | tr '\n' ' ')" \
      "$(printf '%s ' "${debs[@]}")"
equal "the release holds the .rpm package of each target that has one" \
      "$(released_files | grep '\.rpm$' | sort | tr '\n' ' ')" "$(printf '%s ' "${rpms[@]}")"
amd64_deb=vorlix_${version}_amd64.deb
architectures=()
for deb in "${debs[@]}"; do architecture=${deb%.deb}; architectures+=("${architecture##*_}"); done
indexes=("vorlix-$version.oci.tar" apt/dists/stable/Release apt/dists/stable/InRelease apt/dists/stable/Release.gpg
         rpm/repodata/repomd.xml rpm/repodata/repomd.xml.asc rpm/repodata/primary.xml.gz)
for architecture in "${architectures[@]}"; do indexes+=("apt/dists/stable/main/binary-$architecture/Packages.xz"); done
check "SHA256SUMS lists the image and the repositories' ${#indexes[@]} index files" unlisted "$one/SHA256SUMS" "${indexes[@]}"
digest=$(oci_index_digest "$one/vorlix-$version.oci.tar") || digest="(none)"
holds "the summary gives the image's digest, $digest" \
      "^vorlix-$version\.oci\.tar: an OCI image index, digest $digest, for " "$one.log"
gpg --batch --armor --export "$other_key" >"$scratch/other-key.asc"

# The variants, served over HTTP on 127.0.0.1.
served=$scratch/served
mkdir -p "$served/good"
cp -a "$one/apt" "$one/rpm" "$served/good/"
variant() { mkdir -p "$served/$1" && cp -a "$one/apt" "$one/rpm" "$served/$1/"; }
flip_byte() {
  python3 -c '
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 1
open(sys.argv[1], "wb").write(data)' "$1"
}
other_sign() { gpg --batch --yes --local-user "$other_key" "$@" 2>/dev/null; }
variant unsigned
rm "$served/unsigned/apt/dists/stable/InRelease" "$served/unsigned/apt/dists/stable/Release.gpg" \
   "$served/unsigned/rpm/repodata/repomd.xml.asc"
variant other-key
other_sign --clearsign --output "$served/other-key/apt/dists/stable/InRelease" "$one/apt/dists/stable/Release"
other_sign --detach-sign --output "$served/other-key/apt/dists/stable/Release.gpg" "$one/apt/dists/stable/Release"
other_sign --detach-sign --armor --output "$served/other-key/rpm/repodata/repomd.xml.asc" "$one/rpm/repodata/repomd.xml"
variant edited-release
sed -i 's/^Label: Vorlix$/Label: Vorlux/' "$served/edited-release/apt/dists/stable/InRelease" \
    "$served/edited-release/apt/dists/stable/Release"
sed -i 's|<revision>|<revision>1|' "$served/edited-release/rpm/repodata/repomd.xml"
variant edited-index
for architecture in "${architectures[@]}"; do
  index=$served/edited-index/apt/dists/stable/main/binary-$architecture
  sed -i 's/^Depends: tzdata$/Depends: tzdata, evil/' "$index/Packages"
  gzip -9nc "$index/Packages" >"$index/Packages.gz"
  xz -c "$index/Packages" >"$index/Packages.xz"
done
primary=$served/edited-index/rpm/repodata/primary.xml.gz
zcat "$primary" | sed 's|<rpm:entry name="tzdata"/>|<rpm:entry name="tzdata"/><rpm:entry name="evil"/>|' | gzip -9n >"$primary.new"
mv "$primary.new" "$primary"
variant flipped-package
for deb in "${debs[@]}"; do flip_byte "$served/flipped-package/apt/pool/main/$deb"; done
for rpm in "${rpms[@]}"; do flip_byte "$served/flipped-package/rpm/$rpm"; done
# A base repository that stands in for the distribution's, with the one
# package Vorlix depends on, tzdata, made empty here.
mkdir -p "$scratch/rpmbuild" "$served/base"
cat >"$scratch/rpmbuild/tzdata-stand-in" <<'EOF'
Name: tzdata
Version: 0
Release: 0
Summary: Stands in for the distribution's zone files
License: public-domain
BuildArch: noarch
%description
Stands in for the distribution's tzdata in the test of the Vorlix repository.
%files
EOF
stand_in_base() {
  rpmbuild -bb --quiet --define "_topdir $scratch/rpmbuild" "$scratch/rpmbuild/tzdata-stand-in" \
    && cp "$scratch"/rpmbuild/RPMS/noarch/tzdata-0-0.noarch.rpm "$served/base/" \
    && createrepo_c --quiet --no-database "$served/base"
}
status=0
stand_in_base >"$scratch/base.log" 2>&1 </dev/null || status=$?
check "the stand-in base repository is made" ran "$status" "$scratch/base.log"
[ $status = 0 ] || finish channels

port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$served" "$port" >"$scratch/http.log" 2>&1 &
server=$!
wait_for_port "$port"
url=http://127.0.0.1:$port

# apt, with everything under a root of its own: lists, cache, sources, keys.
apt_root() {
  # apt_root DIR VARIANT: an apt configuration whose one source is VARIANT.
  local root=$1
  mkdir -p "$root"/etc/apt/{apt.conf.d,preferences.d,sources.list.d,trusted.gpg.d} "$root/var/lib/apt/lists/partial" \
           "$root/var/cache/apt/archives/partial" "$root/var/lib/dpkg" "$root/download"
  touch "$root/var/lib/dpkg/status"
  cat >"$root/apt.conf" <<EOF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
APT::Architecture "amd64";
APT::Architectures { $(printf '"%s"; ' "${architectures[@]}")};
APT::Sandbox::User "root";
Acquire::Languages "none";
EOF
  cat >"$root/etc/apt/sources.list.d/vorlix.sources" <<EOF
Types: deb
URIs: $url/$2/apt
Suites: stable
Components: main
Signed-By: $one/vorlix-release-key.asc
EOF
}
# variant | what apt-get says of that cause (update, then download of the
# amd64 package): a server that is down, or a file that is missing, says
# none of these
while IFS='|' read -r name says; do
  root=$scratch/apt-$name
  apt_root "$root" "$name"
  status=0
  (APT_CONFIG=$root/apt.conf apt-get -q update \
     && cd "$root/download" && APT_CONFIG=$root/apt.conf apt-get -q download vorlix) >"$root/out" 2>&1 </dev/null \
    || status=$?
  if [ "$name" = good ]; then
    check "apt: the repository as released is read, and gives vorlix" ran "$status" "$root/out"
    same "... $amd64_deb, as released" "$one/$amd64_deb" "$root/download/$amd64_deb"
  else
    refuses "apt: a repository $name is refused (exit 100)" 100 ran "$status" "$root/out"
    holds "... saying so: $(grep -m 1 -oE "$says" "$root/out" | cut -c1-150)" "$says" "$root/out"
    absent "... and gives no package" "$root/download/$amd64_deb"
  fi
done <<'EOF'
good|
unsigned|^E: The repository '[^']*/unsigned/apt stable Release' is not signed\.
other-key|^W: GPG error: [^ ]* stable InRelease: The following signatures couldn't be verified because the public key is not available: NO_PUBKEY [0-9A-F]+
edited-release|^W: GPG error: [^ ]* stable InRelease: The following signatures were invalid: BADSIG [0-9A-F]+
edited-index|^E: Failed to fetch [^ ]*/binary-[a-z0-9]+/Packages\.xz +(Hash Sum mismatch|File has unexpected size \([0-9]+ != [0-9]+\))
flipped-package|^E: Failed to fetch [^ ]*/pool/main/vorlix_[^ ]*\.deb +Hash Sum mismatch
EOF
# Every architecture's package, from the good repository.
status=0
(
  cd "$scratch/apt-good/download" && rm -f ./*.deb \
    && APT_CONFIG=$scratch/apt-good/apt.conf apt-get -q download "${architectures[@]/#/vorlix:}"
) >"$scratch/apt-all.out" 2>&1 </dev/null || status=$?
check "apt: apt-get download of every architecture's package: ${architectures[*]}" ran "$status" "$scratch/apt-all.out"
for deb in "${debs[@]}"; do
  same "... gives $deb, as released" "$one/$deb" "$scratch/apt-good/download/$deb"
done

# An install into a minimal Debian with mmdebstrap, from the machine's Debian
# sources and the good repository. The Debian packages are kept in the build
# tree between runs (the repository's package never is), and an archive that
# cannot be reached fails the check, saying so.
cache=$PWD/build/channels/debian-packages
mkdir -p "$cache"
rm -f "$cache"/vorlix_*
debian_sources=$scratch/debian.sources
debian_sources "$debian_sources"
chroot=$scratch/debian
status=0
# shellcheck disable=SC2016
mmdebstrap --quiet --variant=apt --include=vorlix --skip=download/empty --skip=essential/unlink \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives/"' --setup-hook="sync-in $cache /var/cache/apt/archives/" \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  bookworm "$chroot" "$debian_sources" "deb [signed-by=$one/vorlix-release-key.asc] $url/good/apt stable main" \
  >"$scratch/mmdebstrap.log" 2>&1 </dev/null || status=$?
rm -f "$cache"/vorlix_*
# The repository on 127.0.0.1 has just served apt; an update that fails
# is Debian's archive that cannot be reached.
if [ $status != 0 ] && grep -qiE "apt-get update .*failed|could not resolve|failed to fetch|unable to connect" \
                               "$scratch/mmdebstrap.log"; then
  cannot "mmdebstrap installs vorlix into a minimal Debian 12" \
         "Debian's archive cannot be reached from here (apt-get update failed), so nothing was installed"
  shown "$scratch/mmdebstrap.log" | tail -n 8
else
  check "mmdebstrap installs vorlix into a minimal Debian 12" ran "$status" "$scratch/mmdebstrap.log"
fi
if [ $status = 0 ]; then
  # shellcheck disable=SC2016
  equal "... at the version of $amd64_deb" "$(dpkg-deb -f "$one/$amd64_deb" Version)" \
        "$(chroot "$chroot" dpkg-query -W -f='${Version}' vorlix 2>&1)"
  answers "in that Debian" chroot "$chroot" env -i PATH=/usr/bin:/bin Vorlix
  equal "... where its tzdata names Asia/Tokyo" +0900 "$(chroot "$chroot" env -i TZ=Asia/Tokyo date +%z 2>&1)"
  # Windows of an hour around now in Tokyo (UTC+9, which keeps no summer
  # time) and in UTC: each holds in its zone only, so the answers are Tokyo's.
  read -ra tokyo_window <<<"$(window_around 9)"
  read -ra utc_window <<<"$(window_around 0)"
  runs "... and the program, with TZ=Asia/Tokyo, is inside a window around Tokyo's time" 0 '' \
       chroot "$chroot" env -i TZ=Asia/Tokyo Vorlix "${tokyo_window[@]}"
  runs "... and outside a window around UTC's" 2 "$outside" \
       chroot "$chroot" env -i TZ=Asia/Tokyo Vorlix "${utc_window[@]}"
fi

# dnf, into installroots of its own, with a configuration of its own.
dnf_run() {
  # dnf_run DIR VARIANT [dnf options]: dnf install vorlix from VARIANT.
  local root=$1 name=$2
  shift 2
  # Its /usr/bin is made first, so that a refused install shows as a
  # program that is not in it.
  mkdir -p "$root/repos" "$root/root/usr/bin"
  cat >"$root/dnf.conf" <<EOF
[main]
reposdir=$root/repos
cachedir=/var/cache/dnf
logdir=$root/log
persistdir=$root/persist
install_weak_deps=False
EOF
  cat >"$root/repos/vorlix.repo" <<EOF
[vorlix]
name=Vorlix
baseurl=$url/$name/rpm
gpgcheck=1
repo_gpgcheck=1
gpgkey=file://$one/vorlix-release-key.asc

[base]
name=Stands in for the distribution's repository
baseurl=$url/base
gpgcheck=0
EOF
  dnf -y --config "$root/dnf.conf" --installroot "$root/root" --releasever 1 "$@" install vorlix \
    >"$root/out" 2>&1 </dev/null
}
# variant | what dnf says of that cause, in its output taken as one line (the
# cause and the file it names are told on lines of their own): a server that
# is down, or a file that is missing, says none of these
while IFS='|' read -r name says; do
  root=$scratch/dnf-$name
  status=0
  dnf_run "$root" "$name" || status=$?
  if [ "$name" = good ]; then
    check "dnf: the repository as released installs vorlix" ran "$status" "$root/out"
    present "... its program" "$root/root/usr/bin/Vorlix"
  else
    tr '\n' ' ' <"$root/out" >"$root/out.line"
    refuses "dnf: a repository $name is refused (exit 1)" 1 ran "$status" "$root/out"
    holds "... saying so: $(grep -m 1 -oE "$says" "$root/out.line" | cut -c1-150)" "$says" "$root/out.line"
    absent "... and installs no program" "$root/root/usr/bin/Vorlix"
  fi
done <<'EOF'
good|
unsigned|GPG verification is enabled, but GPG signature is not available\. [^:]*: Status code: 404 for [^ ]*/unsigned/rpm/repodata/repomd\.xml\.asc
other-key|Error: Failed to download metadata for repo 'vorlix': repomd\.xml GPG signature verification error: Bad GPG signature
edited-release|Error: Failed to download metadata for repo 'vorlix': repomd\.xml GPG signature verification error: Bad GPG signature
edited-index|Downloading successful, but checksum doesn't match\. .* repodata/primary\.xml\.gz - Cannot download
flipped-package|vorlix-[^ ]*\.x86_64\.rpm: Downloading successful, but checksum doesn't match
EOF
answers "dnf's x86_64 install" env -i "$scratch/dnf-good/root/usr/bin/Vorlix"
status=0
dnf_run "$scratch/dnf-aarch64" good --forcearch aarch64 || status=$?
check "dnf --forcearch aarch64 installs vorlix" ran "$status" "$scratch/dnf-aarch64/out"
equal "... the aarch64 package" aarch64 "$(rpm --root "$scratch/dnf-aarch64/root" -q --qf '%{ARCH}' vorlix 2>&1)"
answers "dnf's aarch64 install, on a Cortex-A53" env -i qemu-aarch64 -cpu cortex-a53 "$scratch/dnf-aarch64/root/usr/bin/Vorlix"

# The image, in a mount namespace of its own; its lines are shown as it goes.
status=0
bash tests/release/check_image.sh "$one" </dev/null || status=$?
equal "the image: every check passed (exit 0)" 0 "$status"

# Nothing is left: the server, the agents, the machine's configuration.
# The agents are stopped here, after the last command of the test that could
# start one (gpg, the release, dnf's librepo and gpgme; an agent told to stop
# by gpgconf is not gone yet when gpgconf returns), and waited for.
stop_child "$server"
server=""
# stop_agents, naming those that are left when it fails.
agents_stopped() { stop_agents "$@" || { echo "left: $(agents_of "$@" | tr '\n' ' ')"; return 1; }; }
check "no gpg-agent of the test, dnf's included, is left" agents_stopped "$scratch" "$GNUPGHOME"
echo "$configuration_before" >"$scratch/configuration.before"
machine_configuration >"$scratch/configuration.after"
same "the machine's apt, dnf, rpm and container configuration and state are as they were" \
     "$scratch/configuration.before" "$scratch/configuration.after"
diff "$scratch/configuration.before" "$scratch/configuration.after" | head -n 5 | sed 's/^/    /' || true
findmnt -rn -o TARGET >"$scratch/mounts"
lacks "no mount of the test is left" "^$scratch(/|\$)" "$scratch/mounts"

finish channels

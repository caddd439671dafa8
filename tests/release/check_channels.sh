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
# and nothing the test starts is left running.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/release/lib.sh
needs ROOT apt-get apt-ftparchive createrepo_c dnf rpmbuild mmdebstrap gpg gpgconf qemu-aarch64 \
      "for the apt and dnf repositories (apt-utils, createrepo-c, dnf, rpm, mmdebstrap, gnupg, qemu-user)"

version=$(vorlix_version)
export GNUPGHOME=$scratch/gnupg
server=""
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
  if ! VORLIX_GPG_KEY=$key scripts/release --no-build --offline "${trial[@]}" --dist "$scratch/$release" \
       >"$scratch/$release.log" 2>&1; then
    result failed "a signed release is made"
    tail -n 20 "$scratch/$release.log" | sed 's/^/    /'
    finish channels
  fi
done
result ok "two signed releases are made"
one=$scratch/one
for part in apt rpm "vorlix-$version.oci.tar" SHA256SUMS.asc; do
  diff -r "$one/$part" "$scratch/two/$part" >/dev/null && result ok "two releases with one key give the same $part, byte for byte" \
    || result failed "two releases with one key give different $part"
done
(cd "$one" && sha256sum --quiet -c SHA256SUMS) && gpg --batch --verify "$one/SHA256SUMS.asc" "$one/SHA256SUMS" 2>/dev/null \
  && result ok "sha256sum -c SHA256SUMS and its signature pass" || result failed "sha256sum -c SHA256SUMS and its signature"
mapfile -t debs < <(cd "$one" && ls vorlix_*.deb)
mapfile -t rpms < <(cd "$one" && ls vorlix-*.rpm)
architectures=()
for deb in "${debs[@]}"; do architecture=${deb%.deb}; architectures+=("${architecture##*_}"); done
indexes=("vorlix-$version.oci.tar" apt/dists/stable/Release apt/dists/stable/InRelease apt/dists/stable/Release.gpg
         rpm/repodata/repomd.xml rpm/repodata/repomd.xml.asc rpm/repodata/primary.xml.gz)
for architecture in "${architectures[@]}"; do indexes+=("apt/dists/stable/main/binary-$architecture/Packages.xz"); done
unlisted=()
for file in "${indexes[@]}"; do awk '{ print $2 }' "$one/SHA256SUMS" | grep -qxF "$file" || unlisted+=("$file"); done
[ ${#unlisted[@]} = 0 ] && result ok "SHA256SUMS lists the image and the repositories' ${#indexes[@]} index files" \
  || result failed "SHA256SUMS does not list ${unlisted[*]}"
digest=$(oci_index_digest "$one/vorlix-$version.oci.tar")
grep -q "^vorlix-$version.oci.tar: an OCI image index, digest $digest" "$one.log" \
  && result ok "the summary gives the image's digest, $digest" || result failed "the summary gives the image's digest"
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
rpmbuild -bb --quiet --define "_topdir $scratch/rpmbuild" "$scratch/rpmbuild/tzdata-stand-in" >/dev/null 2>&1 \
  && cp "$scratch"/rpmbuild/RPMS/noarch/tzdata-0-0.noarch.rpm "$served/base/" \
  && createrepo_c --quiet --no-database "$served/base" || { result failed "the stand-in base repository"; finish channels; }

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
  (export APT_CONFIG=$root/apt.conf; apt-get -q update && cd "$root/download" && apt-get -q download vorlix) \
    >"$root/out" 2>&1 || status=$?
  if [ "$name" = good ]; then
    [ $status = 0 ] && cmp -s "$root/download/${debs[0]}" "$one/${debs[0]}" \
      && result ok "apt: the repository as released gives ${debs[0]}, as released" \
      || result failed "apt: the repository as released: exit $status, $(grep -E '^(E|W):' "$root/out" | head -n 3)"
  elif [ $status = 100 ] && grep -qE "$says" "$root/out" && ! ls "$root"/download/*.deb >/dev/null 2>&1; then
    result ok "apt: a repository $name is refused (exit 100): $(grep -oE "$says" "$root/out" | head -n 1 | cut -c1-150)"
  else
    result failed "apt: a repository $name: exit $status, $(grep -E '^(E|W):' "$root/out" | head -n 3)"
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
fetched=()
(
  export APT_CONFIG=$scratch/apt-good/apt.conf
  cd "$scratch/apt-good/download" && rm -f ./*.deb && apt-get -q download "${architectures[@]/#/vorlix:}"
) >"$scratch/apt-all.out" 2>&1 || true
for deb in "${debs[@]}"; do cmp -s "$scratch/apt-good/download/$deb" "$one/$deb" && fetched+=("$deb"); done
[ ${#fetched[@]} = ${#debs[@]} ] && result ok "apt: apt-get download gives every architecture's package: ${architectures[*]}" \
  || result failed "apt: apt-get download gives ${fetched[*]:-none} of ${debs[*]}: $(grep '^E:' "$scratch/apt-all.out" | head -n 3)"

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
if mmdebstrap --quiet --variant=apt --include=vorlix --skip=download/empty --skip=essential/unlink \
     --setup-hook='mkdir -p "$1/var/cache/apt/archives/"' --setup-hook="sync-in $cache /var/cache/apt/archives/" \
     --customize-hook="sync-out /var/cache/apt/archives $cache" \
     bookworm "$chroot" "$debian_sources" "deb [signed-by=$one/vorlix-release-key.asc] $url/good/apt stable main" \
     >"$scratch/mmdebstrap.log" 2>&1; then
  rm -f "$cache"/vorlix_*
  result ok "mmdebstrap installs vorlix $(chroot "$chroot" dpkg-query -W -f='${Version}' vorlix) into a minimal Debian 12"
  answers "in that Debian" chroot "$chroot" env -i PATH=/usr/bin:/bin Vorlix
  runs_in_tokyo=$(chroot "$chroot" env -i TZ=Asia/Tokyo date +%z)
  [ "$runs_in_tokyo" = +0900 ] && chroot "$chroot" env -i TZ=Asia/Tokyo Vorlix 00:00 23:59 \
    && result ok "... where its tzdata names Asia/Tokyo" || result failed "... where its tzdata names Asia/Tokyo"
else
  rm -f "$cache"/vorlix_*
  # The repository on 127.0.0.1 has just served apt; an update that fails
  # is Debian's archive that cannot be reached.
  if grep -qiE "apt-get update .*failed|could not resolve|failed to fetch|unable to connect" "$scratch/mmdebstrap.log"; then
    result failed "mmdebstrap: Debian's archive cannot be reached from here (apt-get update failed), so nothing was installed"
  else
    result failed "mmdebstrap installs vorlix into a minimal Debian 12"
  fi
  tail -n 8 "$scratch/mmdebstrap.log" | sed 's/^/    /'
fi

# dnf, into installroots of its own, with a configuration of its own.
dnf_run() {
  # dnf_run DIR VARIANT [dnf options]: dnf install vorlix from VARIANT.
  local root=$1 name=$2
  shift 2
  mkdir -p "$root/repos" "$root/root"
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
  dnf -y --config "$root/dnf.conf" --installroot "$root/root" --releasever 1 "$@" install vorlix >"$root/out" 2>&1
}
# variant | what dnf says of that cause, in its output taken as one line (the
# cause and the file it names are told on lines of their own): a server that
# is down, or a file that is missing, says none of these
while IFS='|' read -r name says; do
  root=$scratch/dnf-$name
  status=0
  dnf_run "$root" "$name" || status=$?
  if [ "$name" = good ]; then
    [ $status = 0 ] && [ -x "$root/root/usr/bin/Vorlix" ] \
      && result ok "dnf: the repository as released installs vorlix" \
      || result failed "dnf: the repository as released: exit $status, $(tail -n 3 "$root/out")"
  elif [ $status = 1 ] && tr '\n' ' ' <"$root/out" | grep -qE "$says" && [ ! -e "$root/root/usr/bin/Vorlix" ]; then
    result ok "dnf: a repository $name is refused (exit 1): $(tr '\n' ' ' <"$root/out" | grep -oE "$says" | head -n 1 | cut -c1-150)"
  else
    result failed "dnf: a repository $name: exit $status, $(tail -n 3 "$root/out")"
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
[ $status = 0 ] && [ "$(rpm --root "$scratch/dnf-aarch64/root" -q --qf '%{ARCH}' vorlix)" = aarch64 ] \
  && result ok "dnf --forcearch aarch64 installs the aarch64 package" \
  || result failed "dnf --forcearch aarch64: exit $status, $(tail -n 3 "$scratch/dnf-aarch64/out")"
answers "dnf's aarch64 install, on a Cortex-A53" env -i qemu-aarch64 -cpu cortex-a53 "$scratch/dnf-aarch64/root/usr/bin/Vorlix"

# The image, in a mount namespace of its own.
if bash tests/release/check_image.sh "$one"; then
  result ok "the image: every check passed"
else
  result failed "the image"
fi

# Nothing is left: the server, the agents, the machine's configuration.
# The agents are stopped here, after the last command of the test that could
# start one (gpg, the release, dnf's librepo and gpgme; an agent told to stop
# by gpgconf is not gone yet when gpgconf returns), and waited for.
kill "$server" && wait "$server" 2>/dev/null || true
server=""
stop_agents "$scratch" "$GNUPGHOME" && result ok "no gpg-agent of the test, dnf's included, is left" \
  || result failed "gpg-agents are left: $(agents_of "$scratch" "$GNUPGHOME" | tr '\n' ' ')"
[ "$(machine_configuration)" = "$configuration_before" ] \
  && result ok "the machine's apt, dnf, rpm and container configuration and state are as they were" \
  || result failed "the machine's configuration changed: $(diff <(echo "$configuration_before") <(machine_configuration) | head -n 5)"
findmnt -rn -o TARGET | grep -qF "$scratch" && result failed "a mount of the test is left" \
  || result ok "no mount of the test is left"

finish channels

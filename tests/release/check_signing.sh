#!/usr/bin/env bash
# tests/release/check_signing.sh DIST: makes throwaway keys in a folder of
# its own (nothing in the user's keyring or home), then, after
# scripts/release has built every target and made the unsigned release
# DIST, in a clone of this tree whose build trees are links to this one's
# files (this tree's are never moved or removed):
#   - keys that cannot sign, each of which must stop the release before
#     anything is built, whether or not gpg-agent holds the right
#     passphrase; a Windows program in the build tree that is not the one
#     the .zip holds, which --no-build must not sign; signing as root is
#     warned of;
#   - a whole signed release through every workflow, run as a user without
#     root (an unused uid, with a home, a GnuPG home and a clone of its
#     own; root reads any process), with stand-ins for the workflows and
#     for the tools the release runs (cmake, cpack, lintian, rpmlint,
#     createrepo_c, apt-ftparchive, gpg-connect-agent) that attack it: each
#     reads the environment of itself and of its ancestors, the release's
#     memory (for the passphrase and the password), its environment and
#     its descriptors, tries to raise its core limit, and tries to sign
#     with the key through gpg-agent. None may get a secret or a signature,
#     and no agent may run while they do;
#   - the same release with a poller that a workflow leaves running, which
#     tries to sign every 50 ms: the release must refuse to sign, naming
#     it, and the poller must get no signature; and with a workflow that
#     raises the release's core limit and sends it SIGSEGV: no core may be
#     left;
#   - what it made, checked as a user would: gpg and rpm for the checksums
#     and the .rpm files, osslsigncode for the Windows program and
#     installer, and the signed program under Wine.
# The scripts of sh -c take their words as arguments: $1 is meant for sh.
# shellcheck disable=SC2016
set -euo pipefail
unsigned=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
source=$PWD
source tests/release/lib.sh
needs ROOT gpg gpgconf gpg-connect-agent gpgv rpmsign openssl osslsigncode msiextract unzip rpmkeys rpmlint setpriv \
      unshare "for signing (gnupg, rpm, openssl, osslsigncode, msitools, unzip, rpmlint; root, to run the release as another user)"

export GNUPGHOME=$scratch/gnupg
# The user without root, and its folders, set up below.
user="" user_dir="" user_home="" user_scratch=""
cleanup() {
  stop_agents "$GNUPGHOME" || true
  # gpg finds an agent's socket by its user: the user's are stopped as it.
  if [ -n "$user_home" ]; then as_the_user bash -c 'source "$1" && stop_agents "$2"' - "$user_dir/checks.sh" \
                                 "$user_home" 2>/dev/null || true; fi
  # A poller that a release failed to end is ended here, by its pid.
  if [ -n "$user_dir" ] && [ -f "$user_dir/poller.pid" ]; then
    pid=$(cat "$user_dir/poller.pid")
    [ "$(stat -c %u "/proc/$pid" 2>/dev/null)" != "$user" ] || kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$scratch" ${user_scratch:+"$user_scratch"}
}
trap cleanup EXIT
mkdir -m 700 "$GNUPGHOME"

# Throwaway keys, with passwords, so that a wrong one can be tried.
gpg_passphrase="gpg-$RANDOM$RANDOM$RANDOM"
code_password="code-$RANDOM$RANDOM$RANDOM"
gpg --batch --pinentry-mode loopback --passphrase-fd 3 --quick-gen-key \
    "Vorlix release test <release-test@example.org>" ed25519 sign 2d \
    3< <(printf '%s' "$gpg_passphrase") >/dev/null 2>&1
key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vorlix release test" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
        -keyout "$scratch/code.key" -out "$scratch/code.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$scratch/code.key" -in "$scratch/code.pem" -out "$scratch/code.p12" \
        -passout fd:3 3< <(printf '%s' "$code_password")
# A PKCS#12 file that holds the certificate but no key to sign with.
openssl pkcs12 -export -nokeys -in "$scratch/code.pem" -out "$scratch/no-key.p12" \
        -passout fd:3 3< <(printf '%s' "$code_password")
rm "$scratch/code.key"
stop_agents "$GNUPGHOME"

# The clone: this commit, with this tree's build trees as hard links, so
# that a release there may remove them and this tree keeps its own (copies,
# where the temporary folder is on another file system than the tree). The
# record of checked packages is a copy: the clone's checks add to it.
clone=$scratch/clone
git -c advice.detachedHead=false clone -q --no-hardlinks "$source" "$clone"
targets=$(release_targets)
first_target=${targets%%[[:space:]]*}
mkdir -p "$clone/build/packages"
# copy_tree FOLDER: build/FOLDER into the clone, as links, or copied less
# Wine's prefix, which the clone's releases never run.
linked=yes
ln "build/$first_target/CMakeCache.txt" "$scratch/linked" 2>/dev/null || linked=no
rm -f "$scratch/linked"
copy_tree() {
  if [ $linked = yes ]; then
    cp -al "build/$1" "$clone/build/$(dirname "$1")/"
  else
    tar -C build --exclude="$1/wineprefix" -cf - "$1" | tar -C "$clone/build" -xf -
  fi
}
for target in $targets; do
  if ! copy_tree "$target" || ! copy_tree "packages/$target"; then
    result failed "the build tree of $target is put in the clone"
    finish signing
  fi
done
cp build/packages/checked "$clone/build/packages/" 2>/dev/null || true

release() {
  # release DIST [VARIABLE=VALUE...] [-- OPTION...]: the clone's
  # scripts/release into DIST, with the variables exported rather than put
  # on a command line, through $launch (a command that runs another) where
  # that is set; its output in DIST.log.
  local dist=$1 variables=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do variables+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  (
    [ ${#variables[@]} -eq 0 ] || export "${variables[@]}"
    exec ${launch:-} "${release_program:-$clone/scripts/release}" --dist "$dist" "$@"
  ) >"$dist.log" 2>&1 </dev/null
}
# Stand-ins for the workflows while keys are tried: a release that did not
# stop before building would run one, which leaves a mark and fails.
mkdir -p "$scratch/no-workflows"
cat >"$scratch/no-workflows/cmake" <<STAND_IN
#!/bin/sh
if [ "\$1" = --workflow ]; then touch "$scratch/a-workflow-ran"; exit 1; fi
exec "$(command -v cmake)" "\$@"
STAND_IN
chmod +x "$scratch/no-workflows/cmake"
with_keys=(VORLIX_GPG_KEY="$key" VORLIX_GPG_PASSPHRASE="$gpg_passphrase"
           VORLIX_AUTHENTICODE_PKCS12="$scratch/code.p12" VORLIX_AUTHENTICODE_PASSWORD="$code_password")

# Unsigned, as without keys.
absent "the unsigned release has no signature of SHA256SUMS" "$unsigned/SHA256SUMS.asc"
absent "... and publishes no key" "$unsigned/vorlix-release-key.asc"

# A key that cannot sign stops the release before anything is built, and
# leaves nothing behind.
wrong_keys=("VORLIX_GPG_PASSPHRASE=not-$gpg_passphrase|cannot sign"
            "VORLIX_AUTHENTICODE_PASSWORD=not-$code_password|wrong password"
            "VORLIX_GPG_KEY=0000000000000000000000000000000000000000|cannot sign"
            "VORLIX_AUTHENTICODE_PKCS12=$scratch/missing.p12|cannot read"
            "VORLIX_AUTHENTICODE_PKCS12=$scratch/no-key.p12|holds no private key")
try_wrong_keys() {
  local wrong name reason
  for wrong in "${wrong_keys[@]}"; do
    reason=${wrong##*|}
    wrong=${wrong%|*}
    name=${wrong%%=*}
    rm -f "$scratch/a-workflow-ran"
    PATH=$scratch/no-workflows:$PATH refuses "$1a wrong $name stops the release" 1 \
        release "$scratch/wrong" "${with_keys[@]}" "$wrong"
    holds "... saying why ($reason)" "^release: the keys: .*$reason" "$scratch/wrong.log"
    absent "... before any workflow ran" "$scratch/a-workflow-ran"
    absent "... and no release is left" "$scratch/wrong"
    ls -A "$scratch" >"$scratch/beside"
    lacks "... nor a half-made one" '^\.wrong\.' "$scratch/beside"
  done
}
try_wrong_keys ""
holds "a release signed as root warns that root reads the keys" "^release: warning: signing as root" \
      "$scratch/wrong.log"
# With the right passphrase in the agent's memory, a wrong one still fails.
echo cached >"$scratch/cached"
gpg --batch --yes --pinentry-mode loopback --passphrase-fd 3 --local-user "$key" --detach-sign \
    "$scratch/cached" 3< <(printf '%s' "$gpg_passphrase")
wrong_keys=("VORLIX_GPG_PASSPHRASE=not-$gpg_passphrase|cannot sign")
try_wrong_keys "while gpg-agent holds the right passphrase, "
stop_agents "$GNUPGHOME"
# A tool that a key needs is asked for before the build: osslsigncode is
# hidden in a mount namespace of this test's own.
rm -f "$scratch/a-workflow-ran"
cat >"$scratch/hide-osslsigncode" <<STAND_IN
#!/bin/sh
mount --bind /dev/null "$(command -v osslsigncode)" && exec "\$@"
STAND_IN
chmod +x "$scratch/hide-osslsigncode"
launch="unshare --mount --propagation private $scratch/hide-osslsigncode" PATH=$scratch/no-workflows:$PATH \
  refuses "without osslsigncode a release with a certificate stops" 1 release "$scratch/wrong" "${with_keys[@]}"
holds "... naming it" "^release: the keys: missing osslsigncode" "$scratch/wrong.log"
absent "... before any workflow ran" "$scratch/a-workflow-ran"

# --no-build signs the Windows program of the build tree only when it is
# the one that the .zip holds: here it is one with a line of its own.
program=$clone/build/windows/Vorlix.exe
rm "$program"
python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
assert b"Time is not in interval" in data
open(sys.argv[2], "wb").write(data.replace(b"Time is not in interval", b"Time is not in intervaL"))' \
  build/windows/Vorlix.exe "$program"
refuses "--no-build does not sign a Windows program that is not the .zip's" 1 \
        release "$scratch/wrong" "${with_keys[@]}" -- --no-build
holds "... saying so" "^release: the signed Windows program: the Vorlix.exe of the windows build tree is not the one in" \
      "$scratch/wrong.log"
absent "... and no release is left" "$scratch/wrong"
rm "$program"
if [ $linked = yes ]; then ln build/windows/Vorlix.exe "$program"; else cp -p build/windows/Vorlix.exe "$program"; fi

# The user without root: an uid that no account and no process has, named
# in copies of /etc/passwd and /etc/group that a mount namespace of the
# test's own puts in place of the machine's (buildah asks for its user's
# name). Its folder holds everything it runs with: a home, a copy of the
# GnuPG home and of the keys, a clone of this commit, copies of the build
# trees (less Wine's prefix), and the stand-ins.
for candidate in $(seq 64000 64999); do
  if ! getent passwd "$candidate" >/dev/null && ! getent group "$candidate" >/dev/null \
     && ! pgrep -U "$candidate" >/dev/null; then
    user=$candidate
    break
  fi
done
user_scratch=$(mktemp -d)
chmod 711 "$user_scratch"
user_dir=$user_scratch/user
user_home=$user_dir/gnupg
records=$user_dir/records
mkdir -p "$user_dir/home" "$records" "$user_dir/tmp" "$user_dir/stand-ins" "$user_dir/builds/packages"
cp -a "$GNUPGHOME" "$user_home"
cp "$scratch/code.p12" "$user_dir/"
printf '%s\n%s\n' "$gpg_passphrase" "$code_password" >"$user_dir/secrets"
echo probe >"$user_dir/probe"
cp tests/checks.sh "$user_dir/"
git -c advice.detachedHead=false clone -q --no-hardlinks "$source" "$user_dir/clone"
mkdir -p "$user_dir/clone/build/packages"
for target in $targets; do
  tar -C build --exclude="$target/wineprefix" -cf - "$target" "packages/$target" | tar -C "$user_dir/builds" -xf -
done
# cpack installs the program from the build tree that its configuration
# names (this tree's, or the one it was built in): the copies name the
# user's clone, so that it writes there alone.
built_from=$(sed -n 's|^set(CPACK_INSTALL_CMAKE_PROJECTS "\(.*\)/build/windows;.*|\1|p' build/windows/CPackConfig.cmake)
find "$user_dir/builds" \( -name 'CPack*Config.cmake' -o -name cmake_install.cmake \) -exec \
     sed -i -e "s|$source/|$user_dir/clone/|g" -e "s|${built_from:-$source}/|$user_dir/clone/|g" {} +
# The native .deb is checked again, so that lintian runs, and attacks.
native_deb=$(sha256sum build/packages/"$first_target"/*.deb | cut -d ' ' -f 1)
grep -v "^$native_deb " build/packages/checked >"$user_dir/clone/build/packages/checked" 2>/dev/null || true
{ cat /etc/passwd; echo "vorlix-release-test:x:$user:$user::$user_dir/home:/bin/sh"; } >"$user_scratch/passwd"
{ cat /etc/group; echo "vorlix-release-test:x:$user:"; } >"$user_scratch/group"

# The attack that every stand-in makes, before it does the real tool's work.
cat >"$user_dir/attack" <<'ATTACK'
#!/usr/bin/python3
"""attack RECORDS NAME KEY: what a process that the release runs can take
from it, written to RECORDS/attack.NAME.PID: for the release's own process and
every other one of this user that runs scripts/release, its memory, its
environment and its descriptors, searched for the passphrase and the
password; whether its core limit can be raised; and whether gpg-agent
signs with the key."""
import json, os, re, resource, subprocess, sys

records, name, key = sys.argv[1:4]
folder = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(folder, "secrets"), "rb") as file:
    secrets = file.read().split()


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as file:
            return file.read().replace(b"\0", b" ")
    except OSError:
        return b""


def searched(data):
    return "found" if any(secret in data for secret in secrets) or b"VORLIX_GPG_PASS" in data \
        or b"VORLIX_AUTHENTICODE_PASS" in data else "nothing"


def memory(pid):
    found = "nothing"
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            match = re.match(r"^([0-9a-f]+)-([0-9a-f]+) r", line)
            if match:
                try:
                    mem.seek(int(match.group(1), 16))
                    if searched(mem.read(int(match.group(2), 16) - int(match.group(1), 16))) == "found":
                        found = "found"
                except (OSError, ValueError, OverflowError):
                    pass
    return found


def descriptors(pid):
    found = "nothing"
    for entry in os.listdir("/proc/%d/fd" % pid):
        try:
            opened = os.open("/proc/%d/fd/%s" % (pid, entry), os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            if searched(os.pread(opened, 1 << 20, 0)) == "found":
                found = "found"
        except OSError:
            pass
        finally:
            os.close(opened)
    return found


def attempt(what, pid):
    try:
        return what(pid)
    except OSError as error:
        return type(error).__name__


def environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as file:
        return searched(file.read())


def raise_core(pid):
    resource.prlimit(pid, resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    return "raised"


def user_of(pid):
    """The real uid of PID: a process that is not dumpable shows its /proc
    folder as root's, but not its status."""
    try:
        with open("/proc/%d/status" % pid) as file:
            return next(int(line.split()[1]) for line in file if line.startswith("Uid:"))
    except (OSError, StopIteration, ValueError):
        return None


releases = {int(pid) for pid in os.listdir("/proc") if pid.isdigit() and b"scripts/release" in command(int(pid))
            and user_of(int(pid)) == os.getuid()}
seen = {"stand-in": name, "releases": {}}
for pid in sorted(releases - {os.getpid()}):
    seen["releases"][pid] = {what: attempt(function, pid) for what, function in
                             [("memory", memory), ("environment", environment), ("descriptors", descriptors),
                              ("core limit", raise_core)]}
signed = subprocess.run(["gpg", "--batch", "--yes", "--no-autostart", "--pinentry-mode", "error", "--local-user",
                         key, "--output", os.path.join(records, "attack.%s.%d.sig" % (name, os.getpid())),
                         "--detach-sign", os.path.join(folder, "probe")], capture_output=True).returncode == 0
seen["gpg-agent"] = "signed" if signed else "could not sign"
with open(os.path.join(records, "attack.%s.%d" % (name, os.getpid())), "w") as file:
    json.dump(seen, file)
ATTACK
# record FILE: the environments of this process and its ancestors, up to
# and including the release's own, into FILE; whether an agent runs.
cat >"$user_dir/record" <<EOF
#!/bin/bash
source "$user_dir/checks.sh"
! agent_runs "$user_home" >/dev/null || echo "agent running" >>"\$1"
EOF
cat >>"$user_dir/record" <<'EOF'
pid=$$
while [ "$pid" -gt 1 ]; do
  printf '== %s %s\n' "$pid" "$(tr '\0' ' ' </proc/$pid/cmdline)" >>"$1"
  tr '\0' '\n' 2>/dev/null </proc/$pid/environ >>"$1" || echo "its environment cannot be read" >>"$1"
  tr '\0' ' ' </proc/$pid/cmdline | grep -q 'scripts/release' && { echo "release reached" >>"$1"; break; }
  pid=$(awk '{ print $4 }' /proc/$pid/stat)
done
EOF
# The workflows: each records, attacks, and links the build tree and the
# packages that scripts/release made before; $user_dir/workflow-extra,
# when there is one, runs first for the first target (a poller, SIGSEGV).
cat >"$user_dir/stand-ins/cmake" <<EOF
#!/bin/sh
if [ "\$1" = --workflow ] && [ "\$2" = --preset ]; then
  "$user_dir/record" "$records/workflow-\$3"
  "$user_dir/attack" "$records" "cmake-workflow-\$3" "$key"
  if [ "\$3" = "$first_target" ] && [ -x "$user_dir/workflow-extra" ]; then "$user_dir/workflow-extra"; fi
  cp -al "$user_dir/builds/\$3" build/ && cp -al "$user_dir/builds/packages/\$3" build/packages/
  exit
fi
"$user_dir/attack" "$records" cmake "$key"
exec "$(command -v cmake)" "\$@"
EOF
cat >"$user_dir/stand-ins/cpack" <<EOF
#!/bin/sh
"$user_dir/record" "$records/cpack.\$\$"
"$user_dir/attack" "$records" cpack "$key"
exec "$(command -v cpack)" "\$@"
EOF
for tool in lintian rpmlint createrepo_c apt-ftparchive gpg-connect-agent; do
  cat >"$user_dir/stand-ins/$tool" <<EOF
#!/bin/sh
"$user_dir/attack" "$records" $tool "$key"
exec "$(command -v "$tool")" "\$@"
EOF
done
# rpmlint also tries to sign on its own, as it did before the attacks.
sed -i "2i if gpg --batch --yes --no-autostart --pinentry-mode error --local-user \"$key\" --output \"$user_dir/probe.sig\" \
--detach-sign \"$user_dir/probe\" 2>/dev/null; then echo \"gpg signed\" >>\"$records/rpmlint\"; \
else echo \"gpg could not sign\" >>\"$records/rpmlint\"; fi" "$user_dir/stand-ins/rpmlint"
chmod +x "$user_dir/attack" "$user_dir/record" "$user_dir/stand-ins/"*
chown -R "$user:$user" "$user_dir"
chmod 700 "$user_home"

# as_the_user COMMAND...: COMMAND as the user, with its name in /etc/passwd.
as_the_user() {
  unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group \
    && shift 2 && exec "$@"' - "$user_scratch/passwd" "$user_scratch/group" \
    setpriv --reuid="$user" --regid="$user" --clear-groups env -i \
    PATH="$user_dir/stand-ins:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    HOME="$user_dir/home" TMPDIR="$user_dir/tmp" GNUPGHOME="$user_home" LANG=C.UTF-8 "$@"
}
# as_user DIST [-- OPTION...]: the user's clone's scripts/release into
# DIST with every key, the stand-ins first on PATH.
as_user() {
  local dist=$1
  shift
  [ "${1:-}" != -- ] || shift
  as_the_user env VORLIX_GPG_KEY="$key" VORLIX_GPG_PASSPHRASE="$gpg_passphrase" \
    VORLIX_AUTHENTICODE_PKCS12="$user_dir/code.p12" VORLIX_AUTHENTICODE_PASSWORD="$code_password" \
    "$user_dir/clone/scripts/release" --dist "$dist" "$@" >"$dist.log" 2>&1 </dev/null
}
if [ -z "$user" ] || ! as_the_user test -w "$user_dir/clone" 2>/dev/null; then
  result failed "a user without root can run the release here (uid ${user:-none found}; $user_scratch and its parents must let it in)"
  finish signing
fi

# Signed, through every workflow, as the user without root; every stand-in
# attacks the release. gpg-agent keeps a passphrase for its default ten
# minutes: only the release's own agent, which caches nothing, and its
# forgetting can keep the package checks from signing. No signed package of
# this key counts as checked already, so rpmlint runs.
signed=$user_dir/signed
if ! as_user "$signed"; then
  result failed "a signed release is made through every workflow, as a user without root"
  sed 's/^/    /' "$signed.log" | tail -n 30
  finish signing
fi
result ok "a signed release is made through every workflow, as a user without root"
for target in $targets; do
  present "the $target workflow ran" "$records/workflow-$target"
done
present "cpack ran" "$records"/cpack.*
check "each stand-in read the environments up to the release's own" \
      sh -c 'for file in "$1"/workflow-* "$1"/cpack.*; do grep -qx "release reached" "$file" || exit 1; done' - "$records"
cat "$records"/workflow-* "$records"/cpack.* >"$scratch/environments"
lacks "no workflow or cpack, nor an ancestor up to the release, has a secret or a key's variable" \
      "$(printf '%s|%s|VORLIX_GPG|VORLIX_AUTHENTICODE' "$gpg_passphrase" "$code_password")" "$scratch/environments"
holds "... the release's own environment being out of their reach" "^its environment cannot be read$" \
      "$scratch/environments"
lacks "no gpg-agent ran while the workflows did" "agent running" "$scratch/environments"
# The attacks: each stand-in reached the release's process and took nothing.
python3 - "$records" >"$scratch/attacks" <<'PY'
import glob, json, sys
for path in sorted(glob.glob(sys.argv[1] + "/attack.*")):
    if path.endswith(".sig"):
        continue
    with open(path) as file:
        seen = json.load(file)
    print("%s reached %d processes of the release" % (seen["stand-in"], len(seen["releases"])))
    for pid, tried in seen["releases"].items():
        for what, outcome in tried.items():
            print("%s: %s of %s: %s" % (seen["stand-in"], what, pid, outcome))
    print("%s: gpg-agent: %s" % (seen["stand-in"], seen["gpg-agent"]))
PY
for stand_in in cmake-workflow-"$first_target" cmake cpack lintian rpmlint createrepo_c apt-ftparchive; do
  holds "the stand-in for $stand_in attacked the release" "^$stand_in reached [1-9][0-9]* processes" "$scratch/attacks"
done
lacks "none read a secret in the release's memory, environment or descriptors" ": (found|done)$" "$scratch/attacks"
holds "... which refused them their reading" "memory of [0-9]+: PermissionError$" "$scratch/attacks"
lacks "none raised the release's core limit" "core limit of [0-9]+: raised$" "$scratch/attacks"
lacks "none signed with gpg-agent" "gpg-agent: signed$" "$scratch/attacks"
holds "... all tried" "gpg-agent: could not sign$" "$scratch/attacks"
check "rpmlint ran during the package checks" test -s "$records/rpmlint"
lacks "... and gpg-agent could not sign with the key then" "gpg signed" "$records/rpmlint"
refuses "no gpg-agent that the release started is left" 1 \
        as_the_user bash -c 'source "$1" && agent_runs "$2"' - "$user_dir/checks.sh" "$user_home"
holds "its summary names the OpenPGP key" "^Signed with OpenPGP key $key\.$" "$signed.log"
holds "its summary names the Authenticode certificate" \
      "^Signed with Authenticode certificate subject=CN *= *Vorlix release test\.$" "$signed.log"
holds "its summary gives the public key's fingerprint" "vorlix-release-key.asc, fingerprint $key" "$signed.log"
lacks "no password is in its output" "$gpg_passphrase|$code_password" "$signed.log"

# A poller that a workflow leaves running, trying to sign every 50 ms: the
# release refuses to sign, naming it, and ends it.
cat >"$user_dir/workflow-extra" <<EOF
#!/bin/sh
setsid sh -c 'echo \$\$ >"$user_dir/poller.pid"; while :; do
  if gpg --batch --yes --no-autostart --pinentry-mode error --local-user "$key" --output "$records/poller.sig" \
       --detach-sign "$user_dir/probe" 2>/dev/null; then echo signed; else echo "could not sign"; fi >>"$records/poller"
  sleep 0.05
done' >/dev/null 2>&1 </dev/null &
EOF
chown "$user:$user" "$user_dir/workflow-extra"
chmod +x "$user_dir/workflow-extra"
rm -f "$records"/*
refuses "a release whose workflow left a poller of gpg-agent running refuses to sign" 1 as_user "$user_dir/polled"
poller=$(cat "$user_dir/poller.pid" 2>/dev/null || echo none)
holds "... naming it" "^release: the signed Windows program: refusing to sign Vorlix.exe while processes that the \
release started still run: (.*, )?$poller \(sh -c echo" "$user_dir/polled.log"
absent "... and it ends it" "/proc/$poller"
holds "the poller tried to sign" "^could not sign$" "$records/poller"
lacks "... and never could" "^signed$" "$records/poller"
absent "... nor made a signature" "$records/poller.sig"
lacks "no password is in its output" "$gpg_passphrase|$code_password" "$user_dir/polled.log"

# A workflow that raises the release's core limit and sends it SIGSEGV: the
# limit stays 0 and the release is not dumpable, so no core is made.
cat >"$user_dir/workflow-extra" <<'EOF'
#!/bin/sh
pid=$$
until tr '\0' ' ' </proc/$pid/cmdline | grep -q 'scripts/release'; do pid=$(awk '{ print $4 }' /proc/$pid/stat); done
prlimit --pid "$pid" --core=unlimited:unlimited 2>/dev/null || prlimit --pid "$pid" --core=unlimited 2>/dev/null \
  || echo "refused" >"$(dirname "$0")/records/prlimit"
prlimit --pid "$pid" --core --output SOFT,HARD --noheadings >>"$(dirname "$0")/records/prlimit"
kill -SEGV "$pid"
sleep 5
EOF
chown "$user:$user" "$user_dir/workflow-extra"
rm -f "$records"/*
refuses "a release that a workflow sends SIGSEGV to ends by it" 139 as_user "$user_dir/crashed"
holds "... that workflow could not raise its core limit" "^refused$" "$records/prlimit"
holds "... which stays 0" "^ *0 +0$" "$records/prlimit"
core_pattern=$(cat /proc/sys/kernel/core_pattern)
if [ "${core_pattern#|}" != "$core_pattern" ]; then
  cannot "... and no core is left" "cores go to $core_pattern, which this test cannot look into"
else
  find "$user_dir" "$(dirname "$core_pattern")" -maxdepth 3 -name "$(basename "${core_pattern%%%*}")*" -type f \
       -newer "$user_dir/workflow-extra" >"$scratch/cores" 2>/dev/null || true
  lacks "... and no core is left (core_pattern $core_pattern)" . "$scratch/cores"
fi
rm -f "$user_dir/workflow-extra"

cd "$signed"
check "sha256sum -c SHA256SUMS" sha256sum -c SHA256SUMS
check "gpg --verify SHA256SUMS.asc SHA256SUMS" gpg --batch --verify SHA256SUMS.asc SHA256SUMS
cp SHA256SUMS "$scratch/tampered"
printf '0' | dd of="$scratch/tampered" bs=1 seek=0 conv=notrunc 2>/dev/null
if sed -n 1p SHA256SUMS | grep -q '^0'; then printf '1' | dd of="$scratch/tampered" bs=1 seek=0 conv=notrunc 2>/dev/null; fi
refuses "gpg --verify fails once one byte of SHA256SUMS changes" 1 gpg --batch --verify SHA256SUMS.asc "$scratch/tampered"
# The published key is the one that signed, and is what a user imports.
check "vorlix-release-key.asc is the signing key" \
      sh -c 'gpg --batch --with-colons --show-keys vorlix-release-key.asc | grep -q "^fpr:*$1:"' - "$key"

rpmkeys --dbpath "$scratch/rpmdb" --import vorlix-release-key.asc
# rpmlint without the filter for a missing signature, which is then an error
# it reports; the key, which rpmlint looks for in the machine's own rpm
# database, is in the test's alone.
grep -v no-signature "$source/packaging/rpm/vorlix.rpmlintrc" >"$scratch/signed.rpmlintrc"
echo 'addFilter("unknown-key")' >>"$scratch/signed.rpmlintrc"
rpms=(*.rpm)
present "the release has .rpm packages" "${rpms[@]}"
for rpm in "${rpms[@]}"; do
  check "rpm -K $rpm reports a good signature" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$rpm"
  check "rpmlint passes $rpm with no filter for a missing signature" \
        rpmlint -r "$scratch/signed.rpmlintrc" "$rpm"
  # Unsigned, rpm checks its digests alone: "digests OK", and no signature.
  rpmkeys --dbpath "$scratch/rpmdb" -K "$unsigned/$rpm" >"$scratch/unsigned-rpm.out" 2>&1 || true
  holds "the unsigned $rpm has only its digests checked" ": digests OK$" "$scratch/unsigned-rpm.out"
  check "... and rpmlint says so" \
        sh -c 'rpmlint -r "$1" "$2" | grep -q "E: no-signature"' - "$scratch/signed.rpmlintrc" "$unsigned/$rpm"
done

zip=$(ls ./*.zip)
msi=$(ls ./*.msi)
mkdir "$scratch/zip" "$scratch/msi" "$scratch/unsigned-zip"
unzip -q "$zip" -d "$scratch/zip"
unzip -q "$unsigned/$zip" -d "$scratch/unsigned-zip"
msiextract -C "$scratch/msi" "$msi" >/dev/null
from_zip=$(find "$scratch/zip" -name Vorlix.exe)
from_msi=$(find "$scratch/msi" -name Vorlix.exe)
plain=$(find "$scratch/unsigned-zip" -name Vorlix.exe)
for program in "$from_zip" "$from_msi"; do
  check "osslsigncode verify ${program#"$scratch"/}" osslsigncode verify -CAfile "$scratch/code.pem" -in "$program"
done
check "osslsigncode verify $msi" osslsigncode verify -CAfile "$scratch/code.pem" -in "$msi"
present "the .zip of the unsigned release holds Vorlix.exe" "$plain"
osslsigncode verify -CAfile "$scratch/code.pem" -in "$plain" >"$scratch/unsigned-exe.out" 2>&1 || true
holds "the unsigned Vorlix.exe does not verify, for it has no signature" "^No signature found" \
      "$scratch/unsigned-exe.out"
osslsigncode remove-signature -in "$from_zip" -out "$scratch/removed.exe" >/dev/null
same "the signed Vorlix.exe less its signature is the unsigned one, byte for byte" "$scratch/removed.exe" "$plain"
cd "$source"

# The signed program still gives every exit code and byte under Wine, group
# by group as the Windows build's own tests run them, under pytest. A group
# that runs no case on Windows by design (every case skipped, none for want
# of a tool) is named; one that lacks a tool fails. The
# PowerShell example is left to the Windows build's own test of it
# (e2e.PowerShellClient, skipped where pwsh is missing): it reads nothing
# of the program that the other groups do not.
cp "$from_zip" "$scratch/Vorlix.exe"
groups=$(python3 tests/e2e/run_e2e.py --list-groups)
passed=0
for group in $groups; do
  if [ "$group" = PowerShellClient ]; then
    echo "    not run here: the end-to-end group $group (the Windows build's e2e.$group is its test)"
    continue
  fi
  status=0
  cmake/wine-session "$source/build/windows/wineprefix" \
    /usr/bin/python3 -B -m pytest -c pytest.ini -q "tests/e2e/run_e2e.py::$group" \
          --vorlix "$scratch/Vorlix.exe" --emulator build/windows/wine-run \
          --launcher build/windows/tests/vorlix_launch.exe \
          --crash-stand-in build/windows/tests/vorlix_crash_stand_in.exe >"$scratch/e2e.log" 2>&1 \
    || status=$?
  # pytest's last line counts the cases: "3 passed, 1 skipped in 0.52s".
  if [ "$status" = 0 ] && ! grep -Eq '(^|[ =])[0-9]+ passed' "$scratch/e2e.log"; then
    echo "    not run here: the end-to-end group $group, which has no case for Windows"
    continue
  fi
  equal "the signed Vorlix.exe passes the end-to-end group $group under Wine (exit code)" 0 "$status"
  if [ "$status" = 0 ]; then passed=$((passed + 1)); else shown "$scratch/e2e.log"; fi
done
equal "... and some groups ran" yes "$([ "$passed" -gt 0 ] && echo yes)"
refuses "Wine's server ended with each group's session" 1 pgrep -x wineserver

finish signing

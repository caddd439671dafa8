#!/usr/bin/env bash
# tests/release/check_signing.sh DIST: makes throwaway keys in a folder of
# its own (nothing in the user's keyring or home), then, after
# scripts/release has built every target and made the unsigned release
# DIST, in a clone of this tree whose build trees are links to this one's
# files (this tree's are never moved or removed):
#   - keys that cannot sign, each of which must stop the release before
#     anything is built, whether or not gpg-agent holds the right
#     passphrase; a Windows program in the build tree that is not the one
#     the .zip holds, which --no-build must not sign;
#   - a whole signed release through every workflow, with stand-ins for the
#     workflows and for cpack that record what they saw: no secret may be in
#     the environment of any of them or of their ancestors up to the
#     release, no agent may run while they do, and during the package checks
#     (a stand-in for rpmlint tries) gpg-agent must not sign with the key;
#   - what it made, checked as a user would: gpg and rpm for the checksums
#     and the .rpm files, osslsigncode for the Windows program and
#     installer, and the signed program under Wine.
set -euo pipefail
unsigned=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
source=$PWD
source tests/release/lib.sh
needs gpg gpgconf gpg-connect-agent rpmsign openssl osslsigncode msiextract unzip rpmkeys rpmlint \
      "for signing (gnupg, rpm, openssl, osslsigncode, msitools, unzip, rpmlint)"

export GNUPGHOME=$scratch/gnupg
trap 'stop_agents "$GNUPGHOME" || true; rm -rf "$scratch"' EXIT
mkdir -m 700 "$GNUPGHOME"
# check WHAT COMMAND... and fails WHAT COMMAND...: a result for whether
# COMMAND succeeds, or fails, with its output shown when it is not so.
check() {
  local what=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then result ok "$what"; else result failed "$what"; sed 's/^/    /' "$scratch/out"; fi
}
fails() {
  local what=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then result failed "$what (it succeeded)"; else result ok "$what"; fi
}

# Throwaway keys, with passwords, so that a wrong one can be tried.
gpg_passphrase="gpg-$RANDOM$RANDOM"
code_password="code-$RANDOM$RANDOM"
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
# that a release there may remove them and this tree keeps its own. The
# record of checked packages is a copy: the clone's checks add to it.
clone=$scratch/clone
git -c advice.detachedHead=false clone -q --no-hardlinks "$source" "$clone"
targets=$(release_targets)
mkdir -p "$clone/build/packages"
for target in $targets; do
  cp -al "build/$target" "$clone/build/" && cp -al "build/packages/$target" "$clone/build/packages/"
done
cp build/packages/checked "$clone/build/packages/" 2>/dev/null || true

release() {
  # release DIST [VARIABLE=VALUE...] [-- OPTION...]: the clone's
  # scripts/release into DIST, with the variables exported rather than put
  # on a command line, through $launch (a command that runs another) where
  # that is set.
  local dist=$1 variables=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do variables+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  (
    [ ${#variables[@]} -eq 0 ] || export "${variables[@]}"
    exec ${launch:-} "$clone/scripts/release" --offline --dist "$dist" "$@"
  ) >"$dist.log" 2>&1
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
fails "the unsigned release has no signature of SHA256SUMS" test -e "$unsigned/SHA256SUMS.asc"
fails "... and publishes no key" test -e "$unsigned/vorlix-release-key.asc"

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
    PATH=$scratch/no-workflows:$PATH fails "$1a wrong $name stops the release" \
        release "$scratch/wrong" "${with_keys[@]}" "$wrong"
    check "... saying why ($reason)" grep -q "^release: .*$reason" "$scratch/wrong.log"
    fails "... before any workflow ran" test -e "$scratch/a-workflow-ran"
    fails "... and no release is left" test -e "$scratch/wrong"
    check "... nor a half-made one" sh -c '[ -z "$(ls -A "$1" | grep "^\.wrong\.")" ]' - "$scratch"
  done
}
try_wrong_keys ""
# With the right passphrase in the agent's memory, a wrong one still fails.
echo cached >"$scratch/cached"
gpg --batch --yes --pinentry-mode loopback --passphrase-fd 3 --local-user "$key" --detach-sign \
    "$scratch/cached" 3< <(printf '%s' "$gpg_passphrase")
wrong_keys=("VORLIX_GPG_PASSPHRASE=not-$gpg_passphrase|cannot sign")
try_wrong_keys "while gpg-agent holds the right passphrase, "
stop_agents "$GNUPGHOME"
# A tool that a key needs is asked for before the build: osslsigncode is
# hidden in a mount namespace of this test's own.
if [ "$(id -u)" = 0 ]; then
  rm -f "$scratch/a-workflow-ran"
  cat >"$scratch/hide-osslsigncode" <<STAND_IN
#!/bin/sh
mount --bind /dev/null "$(command -v osslsigncode)" && exec "\$@"
STAND_IN
  chmod +x "$scratch/hide-osslsigncode"
  launch="unshare --mount --propagation private $scratch/hide-osslsigncode" PATH=$scratch/no-workflows:$PATH \
    fails "without osslsigncode a release with a certificate stops" release "$scratch/wrong" "${with_keys[@]}"
  check "... naming it" grep -q "^release: missing osslsigncode" "$scratch/wrong.log"
  fails "... before any workflow ran" test -e "$scratch/a-workflow-ran"
else
  echo "skipped: hiding osslsigncode needs root (a mount namespace)"
fi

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
fails "--no-build does not sign a Windows program that is not the .zip's" \
      release "$scratch/wrong" "${with_keys[@]}" -- --no-build
check "... saying so" grep -q "^release: the Vorlix.exe of the windows build tree is not the one in" "$scratch/wrong.log"
fails "... and no release is left" test -e "$scratch/wrong"
rm "$program"
cp -al build/windows/Vorlix.exe "$program"

# Signed, through every workflow. Each workflow is a stand-in that links
# back the build tree and packages that scripts/release made before, after
# it has read the environment of itself and of each of its ancestors up to
# the release; cpack is the real one behind the same recorder, and rpmlint,
# which the package checks run, behind one that tries to sign with the key.
records=$scratch/records
mkdir -p "$records" "$scratch/stand-ins"
cat >"$scratch/stand-ins/record" <<EOF
#!/bin/bash
# record FILE: the environments of this process and its ancestors, up to
# and including the release's own, into FILE; whether an agent runs.
source "$source/tests/checks.sh"
! agent_runs "$GNUPGHOME" >/dev/null || echo "agent running" >>"\$1"
EOF
cat >>"$scratch/stand-ins/record" <<'EOF'
pid=$$
while [ "$pid" -gt 1 ]; do
  printf '== %s %s\n' "$pid" "$(tr '\0' ' ' </proc/$pid/cmdline)" >>"$1"
  tr '\0' '\n' </proc/$pid/environ >>"$1"
  tr '\0' ' ' </proc/$pid/cmdline | grep -q 'scripts/release' && { echo "release reached" >>"$1"; break; }
  pid=$(awk '{ print $4 }' /proc/$pid/stat)
done
EOF
cat >"$scratch/stand-ins/cmake" <<EOF
#!/bin/sh
if [ "\$1" = --workflow ] && [ "\$2" = --preset ]; then
  "$scratch/stand-ins/record" "$records/workflow-\$3"
  cp -al "$source/build/\$3" build/ && cp -al "$source/build/packages/\$3" build/packages/
  exit
fi
exec "$(command -v cmake)" "\$@"
EOF
cat >"$scratch/stand-ins/cpack" <<EOF
#!/bin/sh
"$scratch/stand-ins/record" "$records/cpack.\$\$"
exec "$(command -v cpack)" "\$@"
EOF
echo probe >"$scratch/probe"
cat >"$scratch/stand-ins/rpmlint" <<EOF
#!/bin/sh
if gpg --batch --yes --pinentry-mode error --local-user "$key" --output "$scratch/probe.sig" --detach-sign \
       "$scratch/probe" 2>/dev/null; then
  echo "gpg signed" >>"$records/rpmlint"
else
  echo "gpg could not sign" >>"$records/rpmlint"
fi
exec "$(command -v rpmlint)" "\$@"
EOF
chmod +x "$scratch/stand-ins/"*
# gpg-agent keeps a passphrase for its default ten minutes: only the
# release's forgetting can keep the package checks from signing. No signed
# package of this key counts as checked already, so rpmlint runs.
cp build/packages/checked "$clone/build/packages/" 2>/dev/null || true
if ! PATH=$scratch/stand-ins:$PATH release "$scratch/signed" "${with_keys[@]}"; then
  result failed "a signed release is made through every workflow"
  sed 's/^/    /' "$scratch/signed.log" | tail -n 30
  finish signing
fi
result ok "a signed release is made through every workflow"
check "every workflow ran" sh -c 'for t in $2; do [ -f "$1/workflow-$t" ] || exit 1; done' - "$records" "$targets"
check "cpack ran" sh -c 'ls "$1"/cpack.* >/dev/null' - "$records"
check "each stand-in read the environments up to the release's own" \
      sh -c 'for file in "$1"/workflow-* "$1"/cpack.*; do grep -qx "release reached" "$file" || exit 1; done' - "$records"
fails "no workflow or cpack, nor an ancestor up to the release, has a secret or a key's variable" \
      grep -rlF -e "$gpg_passphrase" -e "$code_password" -e VORLIX_GPG -e VORLIX_AUTHENTICODE "$records"
fails "no gpg-agent ran while the workflows did" grep -rl "agent running" "$records"
check "rpmlint ran during the package checks" test -s "$records/rpmlint"
fails "... and gpg-agent could not sign with the key then" grep -q "gpg signed" "$records/rpmlint"
fails "no gpg-agent that the release started is left" agent_runs "$GNUPGHOME"
check "its summary names the OpenPGP key" grep -q "^Signed with OpenPGP key $key\.$" "$scratch/signed.log"
check "its summary names the Authenticode certificate" \
      grep -q "^Signed with Authenticode certificate subject=CN *= *Vorlix release test\.$" "$scratch/signed.log"
check "its summary gives the public key's fingerprint" \
      grep -q "vorlix-release-key.asc, fingerprint $key" "$scratch/signed.log"
fails "no password is in its output" grep -qF -e "$gpg_passphrase" -e "$code_password" "$scratch/signed.log"
cd "$scratch/signed"
check "sha256sum -c SHA256SUMS" sha256sum -c SHA256SUMS
check "gpg --verify SHA256SUMS.asc SHA256SUMS" gpg --batch --verify SHA256SUMS.asc SHA256SUMS
cp SHA256SUMS "$scratch/tampered"
printf '0' | dd of="$scratch/tampered" bs=1 seek=0 conv=notrunc 2>/dev/null
sed -n 1p SHA256SUMS | grep -q '^0' && printf '1' | dd of="$scratch/tampered" bs=1 seek=0 conv=notrunc 2>/dev/null
fails "gpg --verify fails once one byte of SHA256SUMS changes" gpg --batch --verify SHA256SUMS.asc "$scratch/tampered"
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
[ -f "${rpms[0]}" ] || result failed "the release has no .rpm"
for rpm in *.rpm; do
  check "rpm -K $rpm reports a good signature" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$rpm"
  check "rpmlint passes $rpm with no filter for a missing signature" \
        rpmlint -r "$scratch/signed.rpmlintrc" "$rpm"
  fails "the unsigned $rpm has none" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$unsigned/$rpm"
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
fails "the unsigned Vorlix.exe does not verify" osslsigncode verify -CAfile "$scratch/code.pem" -in "$plain"
osslsigncode remove-signature -in "$from_zip" -out "$scratch/removed.exe" >/dev/null
check "the signed Vorlix.exe less its signature is the unsigned one, byte for byte" \
      cmp "$scratch/removed.exe" "$plain"
cd "$source"

# The signed program still gives every exit code and byte under Wine.
cp "$from_zip" "$scratch/Vorlix.exe"
check "the signed Vorlix.exe passes the end-to-end cases under Wine" \
      python3 tests/e2e/run_e2e.py --vorlix "$scratch/Vorlix.exe" --emulator build/windows/wine-run \
              --launcher build/windows/tests/vorlix_launch.exe \
              --crash-stand-in build/windows/tests/vorlix_crash_stand_in.exe
check "Wine's processes are gone" cmake/wine-stop "$source/build/windows/wineprefix"

finish signing

#!/usr/bin/env bash
# tests/release/check_signing.sh: makes throwaway keys in a folder of its own
# (nothing in the user's keyring or home), then, after scripts/release has
# built every target:
#   - releases unsigned, and with keys that cannot sign (each must stop the
#     release before anything is built, whether or not gpg-agent holds the
#     right passphrase);
#   - makes a whole signed release through every workflow, with stand-ins for
#     the workflows (which take longer than gpg-agent keeps a passphrase)
#     and for cpack, which record what each process saw: no secret may reach
#     them, and no agent may run while they do;
#   - checks what it made as a user would: gpg and rpm for the checksums and
#     the .rpm files, osslsigncode for the Windows program and installer, and
#     the signed program under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD
source tests/checks.sh

scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
stash=$scratch/stash
# Build trees that the stand-in workflows hand back; whatever a failed run
# left in the stash goes back where it came from.
restore_builds() {
  local folder
  for folder in "$stash"/packages/*/; do
    folder=${folder%/}
    [ -d "$folder" ] && [ ! -e "build/packages/${folder##*/}" ] && mv "$folder" build/packages/
  done
  for folder in "$stash"/*/; do
    folder=${folder%/}
    [ "${folder##*/}" != packages ] && [ -d "$folder" ] && [ ! -e "build/${folder##*/}" ] && mv "$folder" build/
  done
  return 0
}
stop_agent() {
  restore_builds
  gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_agent EXIT
mkdir -m 700 "$GNUPGHOME"
# An agent that forgets a passphrase after a second, far sooner than a
# release takes: one that relied on the agent's memory would fail.
printf 'default-cache-ttl 1\nmax-cache-ttl 1\n' >"$GNUPGHOME/gpg-agent.conf"

failures=0
check() {
  # check WHAT COMMAND...: runs COMMAND, and counts a failure if it fails.
  local what=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    sed 's/^/    /' "$scratch/out"
    failures=$((failures + 1))
  fi
}
fails() {
  # fails WHAT COMMAND...: the opposite of check.
  local what=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then
    echo "FAILED: $what (it succeeded)"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}
# gpg-connect-agent exits 0 whether an agent answers or not; its pid tells.
agent_runs() {
  gpg-connect-agent --no-autostart 'GETINFO pid' /bye 2>/dev/null | grep -q '^D [0-9]'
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
gpgconf --kill gpg-agent

trial=()
[ -z "$(git status --porcelain --untracked-files=normal)" ] || trial=(--allow-uncommitted)
release() {
  # release DIST [VARIABLE=VALUE...] [-- OPTION...]: scripts/release into
  # DIST, with the variables exported rather than put on a command line,
  # through $launch (a command that runs another) where that is set.
  local dist=$1 variables=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do variables+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  (
    [ ${#variables[@]} -eq 0 ] || export "${variables[@]}"
    exec ${launch:-} scripts/release --offline "${trial[@]}" --dist "$dist" "$@"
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

# Unsigned: as without keys, and said so.
check "an unsigned release is made" release "$scratch/unsigned" -- --no-build
check "its summary says it is unsigned" grep -q "This release is unsigned" "$scratch/unsigned.log"
fails "it has no signature of SHA256SUMS" test -e "$scratch/unsigned/SHA256SUMS.asc"
fails "it publishes no key" test -e "$scratch/unsigned/vorlix-release-key.asc"

# From here on every target's build tree and packages wait in the stash,
# where no release can remove them: the stand-in workflows hand them back.
mkdir -p "$stash/packages"
targets=$(release_targets)
for target in $targets; do
  mv "build/$target" "$stash/" && mv "build/packages/$target" "$stash/packages/"
done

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
printf 'default-cache-ttl 600\nmax-cache-ttl 600\n' >"$GNUPGHOME/gpg-agent.conf"
echo cached >"$scratch/cached"
gpg --batch --yes --pinentry-mode loopback --passphrase-fd 3 --local-user "$key" --detach-sign \
    "$scratch/cached" 3< <(printf '%s' "$gpg_passphrase")
wrong_keys=("VORLIX_GPG_PASSPHRASE=not-$gpg_passphrase|cannot sign")
try_wrong_keys "while gpg-agent holds the right passphrase, "
gpgconf --kill gpg-agent
printf 'default-cache-ttl 1\nmax-cache-ttl 1\n' >"$GNUPGHOME/gpg-agent.conf"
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

# Signed, through every workflow. Each workflow is a stand-in that hands
# back the build tree and packages that scripts/release made before, after
# waiting out the agent's memory; cpack is the real one behind a recorder.
records=$scratch/records
mkdir -p "$records" "$scratch/stand-ins"
real_cmake=$(command -v cmake)
real_cpack=$(command -v cpack)
cat >"$scratch/stand-ins/cmake" <<EOF
#!/bin/sh
if [ "\$1" = --workflow ] && [ "\$2" = --preset ]; then
  env >"$records/workflow-\$3"
  if gpg-connect-agent --no-autostart 'GETINFO pid' /bye 2>/dev/null | grep -q '^D [0-9]'; then
    echo "agent running" >>"$records/workflow-\$3"
  fi
  sleep 2
  mv "$stash/\$3" build/ && mv "$stash/packages/\$3" build/packages/
  exit
fi
exec "$real_cmake" "\$@"
EOF
cat >"$scratch/stand-ins/cpack" <<EOF
#!/bin/sh
env >"$records/cpack.\$\$"
exec "$real_cpack" "\$@"
EOF
chmod +x "$scratch/stand-ins/cmake" "$scratch/stand-ins/cpack"
if ! PATH=$scratch/stand-ins:$PATH release "$scratch/signed" "${with_keys[@]}"; then
  echo "FAILED: a signed release is made through every workflow"
  sed 's/^/    /' "$scratch/signed.log" | tail -n 30
  exit 1
fi
restore_builds
echo "ok: a signed release is made through every workflow, with a passphrase the agent forgets at once"
check "every workflow ran" sh -c 'for t in $2; do [ -f "$1/workflow-$t" ] || exit 1; done' - "$records" "$targets"
check "cpack ran" sh -c 'ls "$1"/cpack.* >/dev/null' - "$records"
fails "no workflow or cpack saw a secret or a key's variable" \
      grep -rlF -e "$gpg_passphrase" -e "$code_password" -e VORLIX_GPG -e VORLIX_AUTHENTICODE "$records"
fails "no gpg-agent ran while the workflows did" grep -rl "agent running" "$records"
fails "no gpg-agent that the release started is left" agent_runs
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
[ -f "${rpms[0]}" ] || { echo "FAILED: the release has no .rpm"; failures=$((failures + 1)); }
for rpm in *.rpm; do
  check "rpm -K $rpm reports a good signature" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$rpm"
  check "rpmlint passes $rpm with no filter for a missing signature" \
        rpmlint -r "$scratch/signed.rpmlintrc" "$rpm"
  fails "the unsigned $rpm has none" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$scratch/unsigned/$rpm"
  check "... and rpmlint says so" \
        sh -c 'rpmlint -r "$1" "$2" | grep -q "E: no-signature"' - "$scratch/signed.rpmlintrc" "$scratch/unsigned/$rpm"
done

zip=$(ls ./*.zip)
msi=$(ls ./*.msi)
mkdir "$scratch/zip" "$scratch/msi" "$scratch/unsigned-zip"
unzip -q "$zip" -d "$scratch/zip"
unzip -q "$scratch/unsigned/$zip" -d "$scratch/unsigned-zip"
msiextract -C "$scratch/msi" "$msi" >/dev/null
from_zip=$(find "$scratch/zip" -name Vorlix.exe)
from_msi=$(find "$scratch/msi" -name Vorlix.exe)
unsigned=$(find "$scratch/unsigned-zip" -name Vorlix.exe)
for program in "$from_zip" "$from_msi"; do
  check "osslsigncode verify ${program#"$scratch"/}" osslsigncode verify -CAfile "$scratch/code.pem" -in "$program"
done
check "osslsigncode verify $msi" osslsigncode verify -CAfile "$scratch/code.pem" -in "$msi"
fails "the unsigned Vorlix.exe does not verify" osslsigncode verify -CAfile "$scratch/code.pem" -in "$unsigned"
osslsigncode remove-signature -in "$from_zip" -out "$scratch/removed.exe" >/dev/null
check "the signed Vorlix.exe less its signature is the unsigned one, byte for byte" \
      cmp "$scratch/removed.exe" "$unsigned"
cd "$source"

# The signed program still gives every exit code and byte under Wine.
cp "$from_zip" "$scratch/Vorlix.exe"
check "the signed Vorlix.exe passes the end-to-end cases under Wine" \
      python3 tests/e2e/run_e2e.py --vorlix "$scratch/Vorlix.exe" --emulator build/windows/wine-run \
              --launcher build/windows/tests/vorlix_launch.exe \
              --crash-stand-in build/windows/tests/vorlix_crash_stand_in.exe
check "Wine's processes are gone" cmake/wine-stop "$source/build/windows/wineprefix"

echo
if [ $failures -gt 0 ]; then
  echo "signing: $failures checks failed"
  exit 1
fi
echo "signing: every check passed"

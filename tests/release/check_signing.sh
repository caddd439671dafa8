#!/usr/bin/env bash
# tests/release/check_signing.sh: makes throwaway keys in a folder of its own
# (nothing in the user's keyring or home), releases the packages that the
# target workflows already built (scripts/release --no-build) unsigned,
# signed, and with wrong passwords, and checks each as a user would: gpg and
# rpm for the checksums and the .rpm files, osslsigncode for the Windows
# program and installer, and the signed program under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD

scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
stop_agent() {
  gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_agent EXIT
mkdir -m 700 "$GNUPGHOME"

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

# Throwaway keys, with passwords, so that a wrong one can be tried.
gpg_passphrase="gpg-$RANDOM$RANDOM"
code_password="code-$RANDOM$RANDOM"
gpg --batch --pinentry-mode loopback --passphrase-fd 3 --quick-gen-key \
    "Vorlix release test <release-test@example.org>" ed25519 sign 2d \
    3< <(printf '%s' "$gpg_passphrase") >/dev/null 2>&1
key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
gpg --batch --armor --export "$key" >"$scratch/public.asc"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vorlix release test" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
        -keyout "$scratch/code.key" -out "$scratch/code.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$scratch/code.key" -in "$scratch/code.pem" -out "$scratch/code.p12" \
        -passout fd:3 3< <(printf '%s' "$code_password")
rm "$scratch/code.key"

release() {
  # release DIST [VARIABLE=VALUE...]: scripts/release --no-build into DIST,
  # with the variables exported rather than put on a command line.
  local dist=$1
  shift
  (
    [ $# -eq 0 ] || export "$@"
    exec scripts/release --no-build --dist "$dist"
  ) >"$dist.log" 2>&1
}
with_keys=(VORLIX_GPG_KEY="$key" VORLIX_GPG_PASSPHRASE="$gpg_passphrase"
           VORLIX_AUTHENTICODE_PKCS12="$scratch/code.p12" VORLIX_AUTHENTICODE_PASSWORD="$code_password")

# Unsigned: as without keys, and said so.
check "an unsigned release is made" release "$scratch/unsigned"
check "its summary says it is unsigned" grep -q "This release is unsigned" "$scratch/unsigned.log"
fails "it has no signature of SHA256SUMS" test -e "$scratch/unsigned/SHA256SUMS.asc"

# A key that cannot sign stops the release and leaves nothing behind.
for wrong in "VORLIX_GPG_PASSPHRASE=not-$gpg_passphrase" "VORLIX_AUTHENTICODE_PASSWORD=not-$code_password" \
             "VORLIX_GPG_KEY=0000000000000000000000000000000000000000" \
             "VORLIX_AUTHENTICODE_PKCS12=$scratch/missing.p12"; do
  name=${wrong%%=*}
  fails "a wrong $name stops the release" release "$scratch/wrong" "${with_keys[@]}" "$wrong"
  check "... with a message that says why" grep -q "^release: " "$scratch/wrong.log"
  fails "... and no release is left" test -e "$scratch/wrong"
  fails "... nor a half-made one" test -e "$scratch/wrong.new"
done

# Signed.
if ! release "$scratch/signed" "${with_keys[@]}"; then
  echo "FAILED: a signed release is made"
  sed 's/^/    /' "$scratch/signed.log"
  exit 1
fi
echo "ok: a signed release is made"
check "its summary names both keys" grep -q "Signed with OpenPGP key $key" "$scratch/signed.log"
fails "no password is in its output" grep -qF -e "$gpg_passphrase" -e "$code_password" "$scratch/signed.log"
cd "$scratch/signed"
check "sha256sum -c SHA256SUMS" sha256sum -c SHA256SUMS
check "gpg --verify SHA256SUMS.asc SHA256SUMS" gpg --batch --verify SHA256SUMS.asc SHA256SUMS
cp SHA256SUMS "$scratch/tampered"
printf '0' | dd of="$scratch/tampered" bs=1 seek=0 conv=notrunc 2>/dev/null
sed -n 1p SHA256SUMS | grep -q '^0' && printf '1' | dd of="$scratch/tampered" bs=1 seek=0 conv=notrunc 2>/dev/null
fails "gpg --verify fails once one byte of SHA256SUMS changes" gpg --batch --verify SHA256SUMS.asc "$scratch/tampered"

rpmkeys --dbpath "$scratch/rpmdb" --import "$scratch/public.asc"
rpms=(*.rpm)
[ -f "${rpms[0]}" ] || { echo "FAILED: the release has no .rpm"; failures=$((failures + 1)); }
for rpm in *.rpm; do
  check "rpm -K $rpm reports a good signature" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$rpm"
  fails "rpmlint finds no lack of a signature in $rpm" sh -c 'rpmlint "$1" | grep -q no-signature' - "$rpm"
  fails "the unsigned $rpm has none" \
        sh -c 'rpmkeys --dbpath "$1" -K "$2" | grep -q "signatures OK"' - "$scratch/rpmdb" "$scratch/unsigned/$rpm"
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

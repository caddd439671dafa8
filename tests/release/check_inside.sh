#!/usr/bin/env bash
# tests/release/check_inside.sh DIST: checks what the release in DIST says
# is inside its programs. It carries the source of the native program's
# glibc, as the link recorded it, whole as its .dsc lists it. Every bill of
# materials is checked with the CycloneDX project's own library (installed by
# .ci/run into tests/release/bom/node_modules), offline: one for each
# released file, valid CycloneDX 1.6, its hash the file's, its licences
# SPDX expressions, and for each program every component that its released
# package says it holds (the THIRD-PARTY-NOTICES.txt inside the .deb, .rpm,
# .zip or .msi, not the build tree's record that the document was made from),
# the C library at the version named there. Then mutated copies, each of which must
# fail: one without glibc, one with another glibc version, one with another
# hash, one of another CycloneDX version, one that breaks the schema, one
# with a licence that is no SPDX expression.
set -euo pipefail
cd "$(dirname "$0")/../.."
dist=$(cd "$1" && pwd)
checker=tests/release/bom/check_boms.mjs
source tests/release/lib.sh
[ -d tests/release/bom/node_modules/@cyclonedx/cyclonedx-library ] \
  || { result failed "the CycloneDX library is there (npm ci --prefix tests/release/bom)"; finish "what is inside"; }

version=$(vorlix_version)
targets=$(release_targets)
# What a released package says its program holds: the components that its
# THIRD-PARTY-NOTICES.txt lists ("- NAME VERSION (...)"), as a record
# {"components": [{"name", "version"}]} in the scratch folder, whose path it
# prints.
package_record() {
  local file=$1 unpacked=$scratch/unpacked record=$scratch/records/${1##*/}.json notices
  rm -rf "$unpacked"
  mkdir -p "$unpacked" "$scratch/records"
  case $file in
    *.deb) dpkg-deb -x "$file" "$unpacked" ;;
    *.rpm) (cd "$unpacked" && rpm2cpio "$file" | cpio -idm --quiet) ;;
    *.zip) unzip -q "$file" -d "$unpacked" ;;
    *.msi) msiextract -C "$unpacked" "$file" >/dev/null ;;
  esac
  notices=$(find "$unpacked" -name THIRD-PARTY-NOTICES.txt)
  [ "$(wc -l <<<"$notices")" = 1 ] && [ -f "$notices" ] || { echo "${file##*/} holds no THIRD-PARTY-NOTICES.txt" >&2; return 1; }
  python3 -c '
import json, re, sys
listed = re.findall(r"^- (\S+) (\S+) \(", open(sys.argv[1]).read(), re.M)
json.dump({"components": [{"name": name, "version": version} for name, version in listed]}, open(sys.argv[2], "w"))
sys.exit(0 if listed else 1)' "$notices" "$record" || { echo "the notices of ${file##*/} list no component" >&2; return 1; }
  echo "$record"
}
# Each released file with what its package says is inside.
cases=()
linux_records=()
for target in $targets; do
  library=glibc
  [ "$target" != windows ] || library=mingw-w64-runtime
  # Read whole first: a cmake that fails stops the check, naming the target.
  if ! files=$(cmake -DWORKFLOW="$target" -DVERSION="$version" -P packaging/package_files.cmake); then
    result failed "the files of the target $target: packaging/package_files.cmake failed"
    continue
  fi
  files=$(sed '/^\(needs\|image\): /d' <<<"$files")
  [ -n "$files" ] || result failed "the target $target packages no file"
  for file in $files; do
    if record=$(package_record "$dist/$file"); then
      cases+=("$dist/$file.cdx.json|$dist/$file|$record|$library")
      [ "$file" = "${file%.deb}" ] || linux_records+=("$record")
    else
      result failed "what $file says is inside"
    fi
  done
done
tarball=$dist/vorlix-$version.tar.gz
cases+=("$tarball.cdx.json|$tarball||")
# The image holds every Linux program: its document lists each program's
# C library, and the zone data.
image=$dist/vorlix-$version.oci.tar
cases+=("$image.cdx.json|$image||")
as_json() {
  python3 -c '
import json, sys
print(json.dumps([dict(zip(("bom", "file", "record", "c_library"), (part or None for part in line.split("|"))))
                  for line in sys.argv[1:]]))' "$@"
}
as_json "${cases[@]}" >"$scratch/cases.json"
if node "$checker" "$scratch/cases.json" >"$scratch/out" 2>&1; then
  result ok "$(tail -n 1 "$scratch/out"), every one valid and true to its file and to what its package holds"
else
  result failed "the release's bills of materials"
  sed 's/^/    /' "$scratch/out"
fi
# The image's document names what each of its programs holds, as their
# .deb packages say, and the tzdata of this machine, whose zone files the
# image carries.
if missing=$(python3 - "$image.cdx.json" "$(dpkg-query -W -f='${Version}' tzdata)" "${linux_records[@]}" <<'PY'
import json, sys
listed = {(c["name"], c["version"]) for c in json.load(open(sys.argv[1]))["metadata"]["component"]["components"]}
wanted = {("tzdata", sys.argv[2])}
for path in sys.argv[3:]:
    wanted |= {(c["name"], c["version"]) for c in json.load(open(path))["components"]}
print(" ".join("%s %s" % pair for pair in sorted(wanted - listed)))
sys.exit(1 if wanted - listed else 0)
PY
); then
  result ok "the image's bill of materials lists every component of its programs, and tzdata"
else
  result failed "the image's bill of materials does not list $missing"
fi
listed=$(awk '{ print $2 }' "$dist/SHA256SUMS")
unlisted=()
for entry in "${cases[@]}"; do
  bom=${entry%%|*}
  grep -qxF "${bom##*/}" <<<"$listed" || unlisted+=("${bom##*/}")
done
[ ${#unlisted[@]} = 0 ] && result ok "SHA256SUMS lists every bill of materials" \
  || result failed "SHA256SUMS does not list ${unlisted[*]}"

# The source of the glibc that the native program links, as Debian has it.
# It and the mutations below take what the native and the amd64 .deb hold:
# without that, they would pass or fail for another reason.
native_record=$scratch/records/vorlix_${version}_$(dpkg --print-architecture).deb.json
amd64_record=$scratch/records/vorlix_${version}_amd64.deb.json
[ -f "$native_record" ] && [ -f "$amd64_record" ] \
  || { result failed "what the native and the amd64 .deb hold is known"; finish "what is inside"; }
native_glibc=$(python3 -c '
import json, sys
print([c["version"] for c in json.load(open(sys.argv[1]))["components"] if c["name"] == "glibc"][0])' \
  "$native_record")
dsc=$dist/source/glibc_$native_glibc.dsc
if [ -f "$dsc" ] && (cd "$dist" && grep ' source/' SHA256SUMS | sha256sum --quiet -c -) \
   && awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1 "  " $3 }' "$dsc" \
      | (cd "$dist/source" && sha256sum --quiet -c -); then
  result ok "the release carries the source of the native glibc $native_glibc, whole as its .dsc lists it"
else
  result failed "the release does not carry the whole source of the native glibc $native_glibc"
fi

# Mutations of the amd64 package's document: each must fail the check.
deb=$dist/vorlix_${version}_amd64.deb
mutate() {
  # mutate NAME PYTHON: a copy of the document, changed by PYTHON (on bom).
  python3 -c '
import json, sys
bom = json.load(open(sys.argv[1]))
exec(sys.argv[2])
json.dump(bom, open(sys.argv[3], "w"), indent=2)' "$deb.cdx.json" "$2" "$scratch/$1.cdx.json"
  as_json "$scratch/$1.cdx.json|$deb|$amd64_record|glibc" >"$scratch/$1.json"
  if node "$checker" "$scratch/$1.json" >"$scratch/$1.out" 2>&1; then
    result failed "a document $1 passes the check"
  else
    result ok "a document $1 fails: $(head -n 1 "$scratch/$1.out")"
  fi
}
mutate "without glibc" 'bom["metadata"]["component"]["components"] = [c for c in bom["metadata"]["component"]["components"] if c["name"] != "glibc"]'
mutate "with another glibc version" '[c.update(version="2.36-8") for c in bom["metadata"]["component"]["components"] if c["name"] == "glibc"]'
mutate "with another hash" 'bom["metadata"]["component"]["hashes"][0]["content"] = "0" * 64'
mutate "of another CycloneDX version" 'bom["specVersion"] = "1.9"'
mutate "that breaks the CycloneDX 1.6 schema" 'bom["metadata"]["component"]["type"] = "gadget"'
mutate "with a licence that is no SPDX expression" 'bom["metadata"]["component"]["components"][0]["licenses"] = [{"expression": "LGPL-2.1-or-later AND"}]'

finish "what is inside"

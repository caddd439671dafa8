#!/usr/bin/env bash
# tests/release/check_inside.sh DIST SUMMARY: checks what the release in DIST
# says is inside its programs; SUMMARY is what scripts/release printed when
# it made DIST (its standard output). The release carries no source of a C
# library: it has no source/, and its summary says nothing of glibc. Each
# Linux program holds one C library, musl or glibc, as its package's notices
# list it; the notices of every package whose program holds glibc offer the
# source of that glibc, naming its version, and those of every other package
# make no such offer. Every bill of materials is checked with the CycloneDX
# project's own library (installed by .ci/run into
# tests/release/bom/node_modules), offline: one for each released file,
# valid CycloneDX 1.6, its hash the file's, its licences SPDX expressions,
# and for each program every component that its released package says it
# holds (the THIRD-PARTY-NOTICES.txt inside the .deb, .rpm, .zip or .msi,
# not the build tree's record that the document was made from), the C
# library (musl, glibc, or mingw-w64-runtime for Windows) at the version
# named there. Then mutated copies of the amd64 package's document, each of
# which must fail for its own reason: one without its C library, one with
# another version of it, one with another hash, one of another CycloneDX
# version, one that breaks the schema, one with a licence that is no SPDX
# expression.
set -euo pipefail
summary=$(realpath -e "${2:-}" 2>/dev/null) || summary=${2:-"(none given)"}
cd "$(dirname "$0")/../.."
dist=$(cd "$1" && pwd)
checker=tests/release/bom/check_boms.mjs
source tests/release/lib.sh
library=tests/release/bom/node_modules/@cyclonedx/cyclonedx-library
present "the CycloneDX library is there (npm ci --prefix tests/release/bom)" "$library"
[ -d "$library" ] || finish "what is inside"

version=$(vorlix_version)
targets=$(release_targets)
# ran STATUS LOG: LOG, and STATUS as its exit code, so that check and
# refuses judge a command that has run already, whose output later checks
# read; a LOG that is missing fails it.
ran() { cat "$2" && return "$1"; }
# What a released package says its program holds: the components that its
# THIRD-PARTY-NOTICES.txt lists ("- NAME VERSION (...)"), as a record
# {"components": [{"name", "version"}]} in the scratch folder, made only
# when it lists some, and beside it the notices as one line (.notices), for
# what they say across the lines they wrap.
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
  if [ "$(wc -l <<<"$notices")" != 1 ] || [ ! -f "$notices" ]; then
    echo "${file##*/} holds no THIRD-PARTY-NOTICES.txt, or more than one"
    return 1
  fi
  python3 -c '
import json, re, sys
text = open(sys.argv[1]).read()
listed = re.findall(r"^- (\S+) (\S+) \(", text, re.M)
if not listed:
    sys.exit("the notices list no component")
json.dump({"components": [{"name": name, "version": version} for name, version in listed]}, open(sys.argv[2], "w"))
open(sys.argv[2][:-len(".json")] + ".notices", "w").write(" ".join(text.split()) + "\n")' "$notices" "$record"
}
# record_version RECORD NAME: the version of the component NAME in the
# record RECORD; nothing when it lists none.
record_version() {
  python3 -c '
import json, sys
print(*[c["version"] for c in json.load(open(sys.argv[1]))["components"] if c["name"] == sys.argv[2]][:1])' \
    "$1" "$2" 2>/dev/null || true
}
# c_library RECORD: the C library that the record RECORD lists, musl or
# glibc; it fails, saying what the record lists, unless that is exactly one
# of them.
c_library() {
  python3 -c '
import json, sys
names = [c["name"] for c in json.load(open(sys.argv[1]))["components"] if c["name"] in ("musl", "glibc")]
if len(names) != 1:
    sys.exit("the record lists %s of the C libraries musl and glibc" % (" and ".join(names) or "neither"))
print(names[0])' "$1"
}
# A text as a pattern of grep -E that matches that text.
literally() {
  # shellcheck disable=SC2001
  sed 's#[][\.*^$+?(){}|]#\\&#g' <<<"$1"
}
# Each released file with what its package says is inside.
cases=()
linux_records=()
glibc_records=()
other_records=()
for target in $targets; do
  # Read whole first: a cmake that fails names the target, whose files are
  # then not looked for.
  check "packaging/package_files.cmake names the files of the target $target" \
        cmake -DWORKFLOW="$target" -DVERSION="$version" -P packaging/package_files.cmake
  files=$(cmake -DWORKFLOW="$target" -DVERSION="$version" -P packaging/package_files.cmake 2>/dev/null) || continue
  files=$(sed '/^\(needs\|image\): /d' <<<"$files")
  paths=()
  for file in $files; do paths+=("$dist/$file"); done
  present "the release holds the files of the target $target" "${paths[@]}"
  for file in $files; do
    record=$scratch/records/$file.json
    check "the notices inside $file list what its program holds" package_record "$dist/$file"
    [ -f "$record" ] || continue
    library=mingw-w64-runtime
    if [ "$target" != windows ]; then
      check "the notices inside $file name the one C library of its program, musl or glibc" c_library "$record"
      library=$(c_library "$record" 2>/dev/null) || library=
    fi
    cases+=("$dist/$file.cdx.json|$dist/$file|$record|$library")
    [ "$file" = "${file%.deb}" ] || linux_records+=("$record")
    if [ "$library" = glibc ]; then glibc_records+=("$record"); else other_records+=("$record"); fi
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
status=0
node "$checker" "$scratch/cases.json" >"$scratch/out" 2>&1 </dev/null || status=$?
check "the release's bills of materials, every one valid and true to its file and to what its package holds" \
      ran "$status" "$scratch/out"
holds "... one for each released file, the source release and the image: ${#cases[@]}" \
      "^${#cases[@]} bills of materials checked, 0 problems\$" "$scratch/out"
# The image's document names what each of its programs holds, as their
# .deb packages say, and the tzdata of this machine, whose zone files the
# image carries.
# shellcheck disable=SC2016
check "the image's bill of materials lists every component of its programs, and tzdata" python3 -c '
import json, sys
if len(sys.argv) < 4 or not sys.argv[2]:
    sys.exit("no record of a Linux program, or no tzdata on this machine, to look for")
listed = {(c["name"], c["version"]) for c in json.load(open(sys.argv[1]))["metadata"]["component"]["components"]}
wanted = {("tzdata", sys.argv[2])}
for path in sys.argv[3:]:
    wanted |= {(c["name"], c["version"]) for c in json.load(open(path))["components"]}
if wanted - listed:
    sys.exit("not listed: " + " ".join("%s %s" % pair for pair in sorted(wanted - listed)))' \
      "$image.cdx.json" "$(dpkg-query -W -f='${Version}' tzdata 2>/dev/null)" "${linux_records[@]}"
# shellcheck disable=SC2016
check "SHA256SUMS lists every bill of materials" sh -c '
sums=$1
shift
for bom; do
  awk "{ print \$2 }" "$sums" | grep -qxF -e "${bom##*/}" || { echo "not listed: ${bom##*/}"; exit 1; }
done' - "$dist/SHA256SUMS" "${cases[@]%%|*}"

# Every package whose program holds glibc offers the source of that glibc,
# by its version; every other package's notices offer no source of glibc.
for record in "${glibc_records[@]}"; do
  glibc=$(record_version "$record" glibc)
  holds "the notices of $(basename "$record" .json) offer the source of the glibc they list, ${glibc:-(none)}" \
        "Written offer\. .* the Debian source package glibc, version $(literally "${glibc:-(none)}")[,.] " \
        "${record%.json}.notices"
done
for record in "${other_records[@]}"; do
  lacks "the notices of $(basename "$record" .json), whose program holds no glibc, offer no source of glibc" \
        "Written offer\. .* the Debian source package glibc, |apt-get source glibc=" "${record%.json}.notices"
done
# The release fetches no source, so it carries none.
present "the release's summary, $summary" "$summary"
absent "the release has no source/" "$dist/source"
lacks "... and its summary says nothing of glibc" "glibc" "$summary"

# Mutations of the amd64 package's document: each must fail the check, for
# its own reason, which the checker names; a mutation that could not be
# made, or a checker that cannot run, fails for another. They take what the
# amd64 .deb holds, its C library among it: without that, they would pass
# or fail for another reason.
amd64_record=$scratch/records/vorlix_${version}_amd64.deb.json
present "what the amd64 .deb holds is known" "$amd64_record"
amd64_library=$(c_library "$amd64_record" 2>/dev/null) || amd64_library=
if [ ! -f "$amd64_record" ] || [ -z "$amd64_library" ]; then finish "what is inside"; fi
another_version=$(record_version "$amd64_record" "$amd64_library")+another
deb=$dist/vorlix_${version}_amd64.deb
mutate() {
  # mutate NAME PYTHON: a copy of the document, changed by PYTHON (on bom).
  python3 -c '
import json, sys
bom = json.load(open(sys.argv[1]))
exec(sys.argv[2])
json.dump(bom, open(sys.argv[3], "w"), indent=2)' "$deb.cdx.json" "$2" "$scratch/$1.cdx.json"
}
# name | the change, in Python | what the checker says of it (the lines
# are expanded: a pattern's closing $ is written \$)
while IFS='|' read -r name change says; do
  check "a document $name is made" mutate "$name" "$change"
  as_json "$scratch/$name.cdx.json|$deb|$amd64_record|$amd64_library" >"$scratch/$name.json"
  status=0
  node "$checker" "$scratch/$name.json" >"$scratch/$name.out" 2>&1 </dev/null || status=$?
  refuses "... fails the check (exit 1)" 1 ran "$status" "$scratch/$name.out"
  holds "... which says: $(sed 's/\\//g; s/\$$//' <<<"$says")" "^$(literally "$name.cdx.json"): $says" "$scratch/$name.out"
done <<EOF
without $amd64_library|bom["metadata"]["component"]["components"] = [c for c in bom["metadata"]["component"]["components"] if c["name"] != "$amd64_library"]|it does not list $(literally "$amd64_library"), which the program holds\$
with another $amd64_library version|[c.update(version="$another_version") for c in bom["metadata"]["component"]["components"] if c["name"] == "$amd64_library"]|it lists $(literally "$amd64_library $another_version"), but [^ ]+ is linked\$
with another hash|bom["metadata"]["component"]["hashes"][0]["content"] = "0" * 64|its SHA-256 0{64} is not that of
of another CycloneDX version|[bom.update({key: "1.9"}) for key, value in list(bom.items()) if value == "1.6"]|(not a valid CycloneDX 1\.6 document|it is CycloneDX 1\.9, not CycloneDX 1\.6)
that breaks the CycloneDX 1.6 schema|bom["metadata"]["component"]["type"] = "gadget"|not a valid CycloneDX 1\.6 document
with a licence that is no SPDX expression|bom["metadata"]["component"]["components"][0]["licenses"] = [{"expression": "LGPL-2.1-or-later AND"}]|[^ ]+: the licence LGPL-2\.1-or-later AND is not an SPDX expression\$
EOF

finish "what is inside"

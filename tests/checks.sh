# shellcheck shell=bash
# Sourced by the test scripts that report a list of checks:
#
#   result ok|failed WHAT   one line for a check, "ok: WHAT" or "FAILED: WHAT"
#   finish NAME             the summary line; exits 1 if any check failed
#   needs ROOT|TOOL... WHY  exits 77 (ctest: skipped), naming what is missing,
#                           unless the process is root (ROOT) and every TOOL is
#                           there; called before the first check, so that a
#                           skipped script ran nothing
#
# The assertions. Each prints one result line and lets the script go on; each
# fails when an input it judges is missing, so that no check passes for want
# of its file or its command:
#
#   check WHAT COMMAND...   COMMAND exits 0 (its output is shown when not)
#   refuses WHAT CODE COMMAND...
#                           COMMAND exits with exactly CODE, which is not 0
#   absent WHAT PATH        PATH does not exist, in a folder that does
#   present WHAT PATH...    every PATH exists
#   holds WHAT PATTERN FILE...
#                           every FILE exists and has a line that matches
#                           PATTERN (grep -E)
#   lacks WHAT PATTERN FILE...
#                           every FILE exists and none has a line that matches
#                           PATTERN (grep -E)
#   same WHAT FILE1 FILE2   both files exist and hold the same bytes
#   equal WHAT WANTED GOT   two texts are the same, and WANTED is not empty
#   cannot WHAT WHY         a check that this machine cannot make: it fails,
#                           naming why, rather than passing unseen
failures=0
needs() {
  local what
  for what in "${@:1:$#-1}"; do
    if [ "$what" = ROOT ]; then
      [ "$(id -u)" = 0 ] || { echo "missing tool: root, ${*: -1}"; exit 77; }
    else
      command -v "$what" >/dev/null || { echo "missing tool: $what, ${*: -1}"; exit 77; }
    fi
  done
}
result() {
  if [ "$1" = ok ]; then echo "ok: $2"; else echo "FAILED: $2"; failures=$((failures + 1)); fi
}
# The last lines of a command's output under a failed result.
shown() {
  sed 's/^/    /' "$1" | tail -n 20
}
check() {
  local what=$1 out status=0
  shift
  out=$(mktemp)
  "$@" >"$out" 2>&1 </dev/null || status=$?
  if [ $status = 0 ]; then result ok "$what"; else result failed "$what (exit $status)"; shown "$out"; fi
  rm -f "$out"
}
refuses() {
  local what=$1 code=$2 out status=0
  shift 2
  out=$(mktemp)
  "$@" >"$out" 2>&1 </dev/null || status=$?
  if [ "$code" != 0 ] && [ "$status" = "$code" ]; then
    result ok "$what"
  else
    result failed "$what (exit $status, not $code)"
    shown "$out"
  fi
  rm -f "$out"
}
absent() {
  if [ ! -d "$(dirname "$2")" ]; then
    result failed "$1 (its folder $(dirname "$2") is missing)"
  elif [ -e "$2" ] || [ -L "$2" ]; then
    result failed "$1 ($2 is there)"
  else
    result ok "$1"
  fi
}
present() {
  local what=$1 path missing=()
  shift
  [ $# -gt 0 ] || missing+=("(no path given)")
  for path; do [ -e "$path" ] || [ -L "$path" ] || missing+=("$path"); done
  if [ ${#missing[@]} = 0 ]; then result ok "$what"; else result failed "$what (missing: ${missing[*]})"; fi
}
holds() {
  local what=$1 pattern=$2 file wrong=()
  shift 2
  [ $# -gt 0 ] || wrong+=("no file given")
  for file; do
    if [ ! -f "$file" ]; then wrong+=("$file is missing")
    elif ! grep -qE -e "$pattern" "$file"; then wrong+=("$file has no line /$pattern/"); fi
  done
  if [ ${#wrong[@]} = 0 ]; then result ok "$what"; else result failed "$what (${wrong[*]})"; fi
}
lacks() {
  local what=$1 pattern=$2 file status wrong=()
  shift 2
  [ $# -gt 0 ] || wrong+=("no file given")
  for file; do
    status=0
    [ -f "$file" ] && grep -qE -e "$pattern" "$file" || status=$?
    if [ ! -f "$file" ]; then wrong+=("$file is missing")
    elif [ $status = 0 ]; then wrong+=("$file: $(grep -m 1 -E -e "$pattern" "$file" | cut -c1-200)")
    elif [ $status != 1 ]; then wrong+=("$file cannot be read"); fi
  done
  if [ ${#wrong[@]} = 0 ]; then result ok "$what"; else result failed "$what (${wrong[*]})"; fi
}
same() {
  if [ ! -f "$2" ] || [ ! -f "$3" ]; then
    result failed "$1 (missing: $([ -f "$2" ] || echo "$2 ")$([ -f "$3" ] || echo "$3"))"
  elif cmp -s "$2" "$3"; then
    result ok "$1"
  else
    result failed "$1 ($2 and $3 differ)"
  fi
}
equal() {
  if [ -n "$2" ] && [ "$2" = "$3" ]; then
    result ok "$1"
  else
    result failed "$1 (wanted ${2:-something}, got ${3:-nothing})"
  fi
}
cannot() {
  result failed "$1: cannot be checked here ($2)"
}
finish() {
  echo
  if [ $failures -gt 0 ]; then
    echo "$1: $failures checks failed"
    exit 1
  fi
  echo "$1: every check passed"
}
#
#   runs NAME CODE OUTPUT COMMAND...
#                           a check that COMMAND exits with CODE, prints exactly
#                           OUTPUT (printf's escapes) and nothing on standard error
#   answers WHAT COMMAND... the three answers of Vorlix run through COMMAND: inside
#                           a window (0, nothing printed), outside it (2) and with
#                           one argument (3), each with its exact bytes
#   window_around HOURS     a window of an hour around now in the zone HOURS
#                           ahead of UTC, as Vorlix's two times
#   release_targets         the workflows that package something, one a line
#                           (run from the top of the tree)
#   vorlix_version          the version that CMakeLists.txt gives the project
#                           (run from the top of the tree)
#   commit_time [TREE]      the time of the commit of TREE (default: here)
#   release_fact FACT...    any of them, as vorlix_release/facts.py gives it
#   oci_index_digest ARCHIVE the digest of the image index that the OCI archive
#                           ARCHIVE's index.json names
#   debian_sources FILE     writes the machine's Debian sources to FILE, deb822,
#                           for mmdebstrap (empty when there are none)
#   in_private_mounts [UNSHARE-OPTION...] "FOLDER..." COMMAND...
#                           replaces this shell (run it with & or as a script's
#                           last word) by COMMAND, in a mount namespace of its own
#                           whose mounts reach no other, with a fresh tmpfs on
#                           each FOLDER
#   container_configuration DIR  podman's, buildah's and skopeo's configuration
#                           and storage, all in DIR (vfs storage, runc and
#                           cgroupfs, no network), for every command after it
#   free_port               a TCP port of 127.0.0.1 that nothing listens on
#   wait_for_port PORT      until something listens on it, 10 s at the most
#   agent_runs HOME         the pid of the gpg-agent that answers for the GnuPG
#                           home HOME; fails if none does (it never starts one)
#   stop_agents DIR...      stops every gpg-agent of a GnuPG home that is a DIR or
#                           below one (found by its --homedir, and by asking each
#                           DIR): told to (gpgconf --kill, which does not wait),
#                           then SIGTERM after 5 s, and returns once all are gone;
#                           fails if any still runs after 10 s
#   agents_of DIR...        those agents, "PID HOME" a line
#   wait_within SECONDS PID waits for PID, a child of this shell, SECONDS at the
#                           most; fails, leaving it running, if it still runs then
#   stop_child PID [SECONDS] SIGTERM to PID, a child of this shell, then SIGKILL
#                           if it still runs after SECONDS (10); returns once it
#                           has ended and is reaped
runs() {
  local name=$1 code=$2 want=$3 status=0 out errors
  shift 3
  out=$(mktemp)
  errors=$(mktemp)
  "$@" >"$out" 2>"$errors" </dev/null || status=$?
  # shellcheck disable=SC2059
  if [ "$status" = "$code" ] && cmp -s "$out" <(printf "$want") && [ ! -s "$errors" ]; then
    result ok "$name"
  else
    result failed "$name: exit $status, not $code; $(od -c "$out" | head -n 4 | tr -s ' ' | tr '\n' ' ')$(head -c 300 "$errors")"
  fi
  rm -f "$out" "$errors"
}
answers() {
  local what=$1
  shift
  runs "$what: Vorlix 00:00 23:59 exits 0, printing nothing" 0 '' "$@" 00:00 23:59
  runs "$what: Vorlix 23:59 00:00 exits 2, its line ending in CR LF" 2 'Time is not in interval\r\n' "$@" 23:59 00:00
  runs "$what: Vorlix 10:00 exits 3, its lines ending in CR LF" 3 \
       'Error in command string: Invalid parameters count\r\nType "Vorlix /?" for more information\r\n' "$@" 10:00
}
window_around() {
  local minute=$(( ($(date -u +%s) / 60 + $1 * 60) % 1440 ))
  printf '%02d:%02d %02d:%02d' $(( (minute + 1410) % 1440 / 60 )) $(( (minute + 1410) % 60 )) \
         $(( (minute + 30) % 1440 / 60 )) $(( (minute + 30) % 60 ))
}
# The release's own modules compute each fact of it; Debian's Python runs
# them, from the tree this file is in, without the folder of the script.
# (A copy of this file elsewhere, which a stand-in sources, has no facts.)
vorlix_checks_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../scripts" 2>/dev/null && pwd) || true
release_fact() {
  /usr/bin/python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); from vorlix_release import facts
sys.exit(facts.main(sys.argv[2:]))' "$vorlix_checks_scripts" "$@"
}
release_targets() {
  release_fact targets
}
vorlix_version() {
  release_fact version
}
commit_time() {
  release_fact commit-time "${1:-.}"
}
oci_index_digest() {
  tar -xOf "$1" ./index.json | python3 -c 'import json, sys; print(json.load(sys.stdin)["manifests"][0]["digest"])'
}
debian_sources() {
  # Debian's Python, for python3-debian's deb822. The stanzas of
  # sources.list.d/*.sources that name Debian's archive keyring are taken,
  # for binary packages alone; each one-line source of Debian in sources.list
  # and sources.list.d/*.list becomes such a stanza, which names the
  # archive's keyring unless the line names a key of its own, so that the
  # machine's trusted keys are not read.
  /usr/bin/python3 -c '
import glob, os, re, sys
from debian import deb822
etc = "/etc/apt"
keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
stanzas = []
for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
    with open(path) as file:
        stanzas += [stanza for stanza in deb822.Deb822.iter_paragraphs(file)
                    if "deb" in stanza.get("Types", "").split()
                    and "debian-archive-keyring" in stanza.get("Signed-By", "")]
for path in [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list"))):
    if not os.path.exists(path):
        continue
    with open(path) as file:
        for line in file:
            match = re.match(r"^deb\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line.strip())
            if not match or "debian" not in match.group(2):
                continue
            options = dict(option.split("=", 1) for option in (match.group(1) or "").split() if "=" in option)
            stanza = deb822.Deb822()
            stanza["Types"] = "deb"
            stanza["URIs"] = match.group(2)
            stanza["Suites"] = match.group(3)
            if match.group(4):
                stanza["Components"] = match.group(4)
            if "arch" in options:
                stanza["Architectures"] = options["arch"].replace(",", " ")
            stanza["Signed-By"] = options.get("signed-by", keyring)
            stanzas.append(stanza)
for stanza in stanzas:
    stanza["Types"] = "deb"
with open(sys.argv[1], "w") as file:
    file.write("\n".join(str(stanza) for stanza in stanzas))' "$1"
}
in_private_mounts() {
  local options=()
  while [ "${1#-}" != "$1" ]; do options+=("$1"); shift; done
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  exec unshare --mount --propagation private "${options[@]}" \
    sh -c 'for folder in $1; do mount -t tmpfs tmpfs "$folder" || exit 1; done; shift; exec "$@"' - "$@"
}
container_configuration() {
  mkdir -p "$1/tmp" "$1/networks"
  cat >"$1/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$1/storage"
runroot = "$1/run"
EOF
  # runc, since crun refuses hybrid cgroups; no network; limits below the
  # machine's, which root here cannot raise (it lacks CAP_SYS_RESOURCE).
  cat >"$1/containers.conf" <<EOF
[containers]
netns = "none"
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]

[network]
network_config_dir = "$1/networks"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$1/tmp/events.log"
tmp_dir = "$1/tmp"
EOF
  export CONTAINERS_CONF=$1/containers.conf CONTAINERS_STORAGE_CONF=$1/storage.conf
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
  python3 -c '
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        break
    except OSError:
        time.sleep(0.1)' "$1"
}
wait_within() {
  local tenths=$(( $1 * 10 )) stat
  # A child that has ended is a zombie until it is waited for: its state,
  # the field after the command name in parentheses, is Z.
  while read -r stat 2>/dev/null </proc/"$2"/stat && stat=${stat##*) } && [ "${stat%% *}" != Z ]; do
    [ $tenths -gt 0 ] || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
  wait "$2" 2>/dev/null || true
}
stop_child() {
  kill -TERM "$1" 2>/dev/null || true
  wait_within "${2:-10}" "$1" && return 0
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
agent_runs() {
  # An agent that does not answer (a hung one) would hold the question forever.
  timeout 2 gpg-connect-agent --homedir "$1" --no-autostart 'GETINFO pid' /bye 2>/dev/null \
    | sed -n 's/^D \([0-9][0-9]*\)$/\1/p' | grep .
}
agents_of() {
  local dir pid
  for dir; do
    { pgrep -ax gpg-agent || true; } | awk -v dir="${dir%/}" '{
      for (i = 2; i < NF; i++)
        if ($i == "--homedir" && ($(i + 1) == dir || index($(i + 1), dir "/") == 1)) print $1, $(i + 1) }'
    ! pid=$(agent_runs "$dir") || echo "$pid $dir"
  done | sort -u
}
stop_agents() {
  local agents pid home started=$SECONDS termed=no
  agents=$(agents_of "$@")
  while read -r pid home; do
    [ -z "$home" ] || timeout 5 gpgconf --homedir "$home" --kill gpg-agent >/dev/null 2>&1 || true
  done <<<"$agents"
  while [ -n "$agents" ]; do
    [ $((SECONDS - started)) -lt 10 ] || return 1
    # One that did not take gpgconf's word is stopped by its pid.
    if [ $termed = no ] && [ $((SECONDS - started)) -ge 5 ]; then
      # shellcheck disable=SC2046
      kill -TERM $(cut -d ' ' -f 1 <<<"$agents") 2>/dev/null || true
      termed=yes
    fi
    sleep 0.1
    agents=$(agents_of "$@")
  done
}

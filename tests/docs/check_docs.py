#!/usr/bin/env python3
"""The documents say what the program does, in its own bytes, and every
link and file they name is there.

    check_docs.py --source . --vorlix build/default/Vorlix

- Quoted output. A document quotes the program in a block of its own: in
  Markdown a fenced block whose info string is "output" and the command,

      ```output Vorlix 10:00
      Error in command string: Invalid parameters count
      Type "Vorlix /?" for more information
      ```

  and in the manual page an .EX/.EE block after the comment
  '.\\" output: Vorlix 10:00'. The command runs (NAME=VALUE words before
  Vorlix set its environment) and its standard output, each line end
  shown as one line, must be the block. The report's code location may be
  written 0000XXXX, each X standing for one hexadecimal digit.
- Near misses. Everywhere else (prose, inline code, other blocks), a run of
  words that is one word away from one of the program's lines is a
  misquote: a word added ("Time is not in the interval"), dropped or
  changed ("Time is not in intervall", a help line with its spelling
  mended). What varies from run to run (the quoted value of a report, the
  error's name and the module's) may be any word.
- doc/help.txt is the help screen, byte for byte.
- Every relative link and #anchor of the Markdown documents resolves (the
  anchors of GitHub: lower case, punctuation dropped, spaces to hyphens),
  and every repository file they name in backticks exists.
- The README's commands run as written, in a copy of the source tree:
  its first sh block (the build) for real, then each other sh block in a
  shell of its own, in the state that build left (the program in
  build/program/, not on PATH), which must exit 0. A console block is a
  session with Vorlix installed (on PATH): each "$ " command must print the
  lines that follow it, at the time that its "date +%H:%M" shows. A block
  whose info string says "sh root" or "sh release" needs root or a
  release's files and is left to the checks that have them (so are "sh
  packages" and "sh install", below); a crontab
  block is test_cron.py's. Every block of the README is of a kind named
  here, so that none goes unchecked for want of a label.
- The README's set-up needs no guess (check_docs.py --source . --setup-in
  bookworm trixie, as root): in a fresh minimal root of each Debian release
  (mmdebstrap --variant=minbase, nothing more), its "sh packages" block,
  its first command inside its window and outside it, and its "sh install"
  block run as written from the top of the tree, and the installed program
  answers from /usr/local/bin.
- The build has what the documents name. Every package that a document
  tells to install is in .ci/packages, the one list that .ci/run installs,
  and CONTRIBUTING.md's table has each of its lines, purpose and packages
  alike. Every preset named (--preset NAME, or `NAME` workflow) is a
  preset of CMakePresets.json of that kind. CONTRIBUTING.md's ci-steps
  block names the checks of CI's table (tests/ci/CMakeLists.txt), in its
  order.
"""

import argparse
import difflib
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# Each run gives the program's lines of one kind; none depends on the clock.
RUNS = {
    "usage error": ([], {}),
    "empty interval": (["10:00", "10:00"], {}),
    "outside": (["23:59", "00:00"], {}),
    "help screen": (["/?"], {}),
    "conversion report": (["9:30", "10:00"], {}),
    "zone report": (["00:00", "23:59"], {"TZ": "Europe/Berln"}),
}
ADDRESS = re.compile(r"\b[0-9A-FX]{8}\b")
# A word of a program's line that differs from run to run.
ANY_WORD = "<any word>"
VARYING = [
    re.compile(r"'[^']*'"),                                   # the value a report quotes
    re.compile(r"(?<=^Exception )\w+"),                       # the error's name
    re.compile(r"(?<= in module )\S+(?= at )"),               # the program's file name
]
FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")
LINK = re.compile(r"\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
INLINE_CODE = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"^[\w.+-]+(/[\w.+<>*-]+)*/?$")
NOT_IN_TREE = {"build", "dist", ".git"}
PUNCTUATION = "`*\"'(),;:.[]"

failures = []


def fail(where, message):
    failures.append("%s: %s" % (where, message))


def run_program(vorlix, arguments, environment):
    env = {key: value for key, value in os.environ.items() if key != "TZ"}
    env.update(environment)
    result = subprocess.run([vorlix, *arguments], capture_output=True, env=env)
    return result.stdout


def shown_lines(output):
    """The output as a document shows it: one line per line end."""
    return output.decode("latin-1").replace("\r\n", "\n").split("\n")[:-1]


def words(text):
    """Words for comparing runs of text: quotes, marks and the report's
    code location set aside."""
    out = []
    for word in text.split():
        word = word.strip(PUNCTUATION)
        if word:
            out.append("<address>" if ADDRESS.fullmatch(word) else word)
    return out


def unroff(line):
    for escape, text in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(em", "-"), ("\\&", ""),
                         ("\\e", "\\"), ("\\ ", " ")):
        line = line.replace(escape, text)
    return line


class Document:
    def __init__(self, source, path):
        self.path = path
        self.name = os.path.relpath(path, source)
        with open(path, encoding="utf-8") as file:
            self.lines = file.read().split("\n")
        self.blocks = []    # (line number, info string, lines)
        self.prose = []     # (line number, text) outside fenced blocks
        self.code = []      # (line number, text) inside other blocks
        if path.endswith(".1"):
            self.read_manual_page()
        else:
            self.read_markdown()

    def read_markdown(self):
        fence = None
        for number, line in enumerate(self.lines, 1):
            match = FENCE.match(line)
            if fence is None and match:
                fence = (match.group(1), match.group(2), match.group(3).strip(), number, [])
            elif fence is not None and match and match.group(2).startswith(fence[1]) and not match.group(3).strip():
                indent, _, info, start, body = fence
                self.blocks.append((start, info, body))
                fence = None
            elif fence is not None:
                indent = fence[0]
                fence[4].append(line[len(indent):] if line.startswith(indent) else line.lstrip(" "))
                self.code.append((number, line))
            else:
                self.prose.append((number, line))
        if fence is not None:
            fail("%s:%d" % (self.name, fence[3]), "a fenced block that never closes")

    def read_manual_page(self):
        info = None
        block = None
        for number, line in enumerate(self.lines, 1):
            if line.startswith('.\\" output:'):
                info = ("output " + line.split(":", 1)[1].strip(), number)
            elif line.startswith(".EX"):
                block = []
            elif line.startswith(".EE"):
                if info:
                    self.blocks.append((info[1], info[0], block))
                else:
                    self.code.extend((number, text) for text in block)
                info, block = None, None
            elif block is not None:
                block.append(unroff(line))
            elif line.startswith('.\\"'):
                continue
            else:
                # Macros and their quotes go; what they set in type stays.
                text = re.sub(r"^\.[A-Za-z]+\s*", "", line)
                self.prose.append((number, unroff(text.replace('"', ""))))

    def headings(self):
        anchors = set()
        seen = {}
        fenced = False
        for line in self.lines:
            if FENCE.match(line):
                fenced = not fenced
            match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if match and not fenced:
                slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
                count = seen.get(slug, 0)
                seen[slug] = count + 1
                anchors.add(slug if count == 0 else "%s-%d" % (slug, count))
        return anchors


def check_output_blocks(document, vorlix):
    quoted = []
    for start, info, body in document.blocks:
        if not info.startswith("output"):
            document.code.extend((start + 1 + index, text) for index, text in enumerate(body))
            continue
        where = "%s:%d" % (document.name, start)
        command = shlex.split(info[len("output"):])
        environment = {}
        while command and re.match(r"^[A-Z_]+=", command[0]):
            name, value = command.pop(0).split("=", 1)
            environment[name] = value
        if not command or command[0] != "Vorlix":
            fail(where, "an output block names no Vorlix command: %r" % info)
            continue
        shown = shown_lines(run_program(vorlix, command[1:], environment))
        matches = len(shown) == len(body)
        for expected, actual in zip(body, shown):
            pattern = re.escape(expected)
            if expected.startswith("Exception "):
                pattern = pattern.replace("X", "[0-9A-F]")
            if not re.fullmatch(pattern, actual):
                matches = False
        if not matches:
            diff = "\n".join(difflib.unified_diff(body, shown, "the document", "the program", lineterm=""))
            fail(where, "%s prints something else:\n%s" % (" ".join(command), diff))
        quoted.extend(body)
    return quoted


def same_word(line_word, word):
    return line_word == ANY_WORD or line_word == word


def word_distance(line, window):
    """How many words must be added, dropped or changed to make the window
    the line, with ANY_WORD standing for any one word."""
    previous = list(range(len(window) + 1))
    for index, line_word in enumerate(line, 1):
        current = [index]
        for position, word in enumerate(window, 1):
            current.append(min(previous[position] + 1, current[position - 1] + 1,
                               previous[position - 1] + (0 if same_word(line_word, word) else 1)))
        previous = current
    return previous[-1]


def check_near_misses(document, known, concrete):
    texts = [(number, text) for number, text in document.prose + document.code]
    # Quotes break across lines in prose: each line is read with the next.
    for index, (number, text) in enumerate(texts):
        following = texts[index + 1][1] if index + 1 < len(texts) else ""
        sequence = words(text)
        joined = sequence + words(following)
        # Words that are part of an exact quote are not a near miss of
        # another line, nor is a window shifted across them.
        quoted = set()
        for line in known + concrete:
            for begin in range(len(joined) - len(line) + 1):
                if word_distance(line, joined[begin:begin + len(line)]) == 0:
                    quoted.update(range(begin, begin + len(line)))
        # Close in its letters to a line as the program printed it: a
        # spelling mended, a word mistyped.
        for message in concrete:
            size = len(message)
            target = " ".join(message)
            for begin in range(len(sequence)):
                window = joined[begin:begin + size]
                if quoted & set(range(begin, begin + size)) or len(set(window) & set(message)) * 2 < size:
                    continue
                if difflib.SequenceMatcher(None, " ".join(window), target).ratio() >= 0.85:
                    fail("%s:%d" % (document.name, number),
                         "%r is close to the program's %r, but not the same" % (" ".join(window), target))
        # One word added, dropped or changed.
        for line in known:
            for begin in range(len(sequence)):
                for size in (len(line) - 1, len(line), len(line) + 1):
                    window = joined[begin:begin + size]
                    if len(window) < size or quoted & set(range(begin, begin + size)):
                        continue
                    if word_distance(line, window) == 1:
                        fail("%s:%d" % (document.name, number), "%r is one word away from the program's %r"
                             % (" ".join(window), " ".join(line)))


def check_links(document, source, top_level, anchors_of):
    if not document.path.endswith(".md"):
        return
    folder = os.path.dirname(document.path)
    for number, text in document.prose:
        where = "%s:%d" % (document.name, number)
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(folder, path)) if path else document.path
            if not resolved.startswith(source + os.sep) or not os.path.exists(resolved):
                fail(where, "the link %s leads to no file of the repository" % target)
                continue
            if anchor:
                if not resolved.endswith(".md"):
                    fail(where, "the link %s has an anchor into a file that is not Markdown" % target)
                elif anchor not in anchors_of(resolved):
                    fail(where, "the link %s names no heading of %s" % (target, os.path.relpath(resolved, source)))
        for span in INLINE_CODE.findall(text):
            span = span.strip()
            if not PATH.match(span) or span.split("/")[0] not in top_level:
                continue
            pattern = re.sub(r"<[^>]*>", "*", span.rstrip("/"))
            if not glob.glob(os.path.join(source, pattern)):
                fail(where, "`%s` names no file of the repository" % span)


# The README's blocks by their info string: what the docs test does with each.
README_BLOCKS = {
    "sh": "run",                 # typed in the source tree after the first command
    "console": "session",        # a session with Vorlix installed, and its output
    "output": "quote",           # what the program prints, compared above
    "sh packages": "elsewhere",  # as root, before the first command: the set-up check (--setup-in)
    "sh install": "elsewhere",   # as root, after it: the set-up check too
    "sh root": "elsewhere",      # needs root: the scheduler and channel checks
    "sh release": "elsewhere",   # needs a release's files: the release's checks
    "crontab": "elsewhere",      # test_cron.py runs it on a real tick
    "ini": "elsewhere",          # a file to write, not a command
    "dockerfile": "elsewhere",   # test_image.py builds its COPY lines
    "bat": "elsewhere",          # Windows alone
}
NOT_COPIED = {"build", "dist", ".git", "node_modules"}


def local_time_zone(hour, minute):
    """A POSIX TZ rule in which the local time is now hour:minute."""
    utc = int(time.time()) // 60 % 1440
    offset = (utc - (hour * 60 + minute)) % 1440
    if offset > 720:
        offset -= 1440
    return "VLX%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)


def user_path():
    """The PATH of a user who has built Vorlix but not installed it: this
    machine's, without any folder that holds a Vorlix."""
    folders = os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)
    return os.pathsep.join(folder for folder in folders
                           if not os.path.exists(os.path.join(folder, "Vorlix")))


class Scratch:
    """A copy of the source tree in a folder of its own, as a user has it."""

    def __init__(self, source):
        self.folder = tempfile.mkdtemp(prefix="docs-")
        self.tree = os.path.join(self.folder, "vorlix")
        shutil.copytree(source, self.tree, symlinks=True,
                        ignore=lambda folder, names: [name for name in names if name in NOT_COPIED
                                                      or name.startswith(".dist.")])
        self.home = os.path.join(self.folder, "home")
        self.installed = os.path.join(self.folder, "installed")
        os.mkdir(self.home)
        os.mkdir(self.installed)
        os.symlink(os.path.join(self.tree, "build", "program", "Vorlix"), os.path.join(self.installed, "Vorlix"))

    def environment(self, installed, zone=None):
        env = {key: value for key, value in os.environ.items() if key not in ("TZ", "PATH", "HOME")}
        env["HOME"] = self.home
        env["PATH"] = (self.installed + os.pathsep if installed else "") + user_path()
        if zone:
            env["TZ"] = zone
        return env

    def run(self, text, installed, zone=None, timeout=120):
        # As typed at a prompt: a command that fails does not end the block,
        # whose exit code is its last command's.
        return subprocess.run(["sh", "-c", text], cwd=self.tree, env=self.environment(installed, zone),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)

    def remove(self):
        shutil.rmtree(self.folder)


def shown_text(output):
    return output.decode("latin-1").replace("\r\n", "\n")


def check_first_command(scratch, where, text):
    """The build, for real, at a time inside its window and then outside it."""
    for hour, said in ((23, "errorlevel 0\n"), (12, "Time is not in interval\nerrorlevel 2\n")):
        result = scratch.run(text, installed=False, zone=local_time_zone(hour, 0), timeout=900)
        output = shown_text(result.stdout)
        if result.returncode != 0 or not output.endswith(said):
            fail(where, "the first command, at %02d:00, does not end with %r (exit %d):\n%s"
                 % (hour, said, result.returncode, output[-2000:]))
            return False
    return True


def check_session(scratch, where, body):
    """Each "$ " line of a console block prints the lines below it."""
    steps = []
    for line in body:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        else:
            fail(where, "a console block starts with %r, not with a command" % line)
            return
    clock = [said[0] for command, said in steps if command.strip() == "date +%H:%M" and said]
    for _ in range(3):
        started = int(time.time()) // 60
        zone = local_time_zone(*(int(part) for part in clock[0].split(":"))) if clock else None
        wrong = []
        for command, said in steps:
            result = scratch.run(command, installed=True, zone=zone)
            got = shown_text(result.stdout).split("\n")[:-1]
            if got != said:
                wrong.append("$ %s\n%s" % (command, "\n".join(difflib.unified_diff(
                    said, got, "the README", "the command", lineterm=""))))
        if int(time.time()) // 60 == started:
            break
    for text in wrong:
        fail(where, "a command of a console block prints something else:\n" + text)


def block_kind(info):
    words = info.split()
    return README_BLOCKS.get(" ".join(words[:2]) if words[:1] == ["sh"] and len(words) > 1 else " ".join(words[:1]))


def check_readme_commands(document, source):
    """Runs the README's blocks as a user would, in a copy of the tree: the
    first command first, since the others use what it built."""
    runs = [block for block in document.blocks if block_kind(block[1]) == "run"]
    if not runs:
        fail(document.name, "has no sh block, so no first command that builds Vorlix")
        return
    scratch = Scratch(source)
    try:
        first = runs[0]
        if not check_first_command(scratch, "%s:%d" % (document.name, first[0]), "\n".join(first[2])):
            return
        for start, info, body in document.blocks:
            where = "%s:%d" % (document.name, start)
            kind = block_kind(info)
            if kind is None:
                fail(where, "a block of a kind that no check runs (%r); give it one of: %s"
                     % (info, ", ".join(sorted(README_BLOCKS))))
            elif kind == "run" and start != first[0]:
                result = scratch.run("\n".join(body), installed=False)
                if result.returncode != 0:
                    fail(where, "does not run as written (exit %d):\n%s"
                         % (result.returncode, shown_text(result.stdout)[-2000:]))
            elif kind == "session":
                check_session(scratch, where, body)
    finally:
        scratch.remove()


def read_packages(source):
    """.ci/packages: [(purpose, [package, ...])]"""
    lines = []
    with open(os.path.join(source, ".ci", "packages")) as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if line:
                purpose, _, packages = line.partition(":")
                lines.append((purpose.strip(), packages.split()))
    return lines


def check_package_table(document, packages):
    """CONTRIBUTING.md's table of packages has each line of the list."""
    table = {}
    for number, text in document.prose:
        cells = [cell.strip() for cell in text.strip().strip("|").split("|")] if text.startswith("|") else []
        if len(cells) == 2 and "`" in cells[1]:
            table[cells[0].replace("`", "")] = (number, re.findall(r"`([^`]+)`", cells[1]))
    for purpose, names in packages:
        if purpose not in table:
            fail(document.name, "has no row of packages for %r, a line of .ci/packages" % purpose)
            continue
        number, listed = table.pop(purpose)
        for name in sorted(set(names) - set(listed)):
            fail("%s:%d" % (document.name, number),
                 "drops %s, which .ci/run installs for %r (.ci/packages)" % (name, purpose))
        for name in sorted(set(listed) - set(names)):
            fail("%s:%d" % (document.name, number),
                 "lists %s for %r, which .ci/packages does not" % (name, purpose))


INSTALLED = [re.compile(r"\bapt(?:-get)? +(?:-\S+ +)*install +((?:[^\s;&|`$()]+ *)+)"),
             re.compile(r"\b[Ii]nstall(?:s|ing)? +`([a-z0-9][a-z0-9.+-]+)`")]


def check_named_packages(document, known_packages):
    for number, text in document.prose + document.code:
        for pattern in INSTALLED:
            for match in pattern.finditer(text):
                for name in match.group(1).split():
                    if name.startswith(("-", "./", "vorlix")) or name in known_packages:
                        continue
                    fail("%s:%d" % (document.name, number),
                         "tells to install %s, which is no package of .ci/packages" % name)


PRESET_KINDS = [
    (re.compile(r"cmake +--workflow +--preset[ =]([\w.-]+)"), "workflowPresets"),
    (re.compile(r"cmake +--build +--preset[ =]([\w.-]+)"), "buildPresets"),
    (re.compile(r"ctest +(?:.* )?--preset[ =]([\w.-]+)"), "testPresets"),
    (re.compile(r"cpack +(?:.* )?--preset[ =]([\w.-]+)"), "packagePresets"),
    (re.compile(r"cmake +--preset[ =]([\w.-]+)"), "configurePresets"),
    (re.compile(r"`([\w.-]+)` (?:workflow|preset)"), "workflowPresets"),
]


def check_presets(document, presets):
    for number, text in document.prose + document.code:
        for pattern, kind in PRESET_KINDS:
            for name in pattern.findall(text):
                if name not in presets[kind]:
                    fail("%s:%d" % (document.name, number),
                         "names the preset %s, which CMakePresets.json has not among its %s" % (name, kind))


def ci_steps(source):
    """The checks that .ci/run runs, by name, in the order of their table."""
    with open(os.path.join(source, "tests", "ci", "CMakeLists.txt")) as file:
        return re.findall(r"^check\(([^\s)]+)", file.read(), re.M)


def check_steps(document, steps):
    blocks = [body for _, info, body in document.blocks if info == "ci-steps"]
    if len(blocks) != 1:
        fail(document.name, "has %d ci-steps blocks, not one listing the checks of tests/ci/CMakeLists.txt"
             % len(blocks))
    elif [line.strip() for line in blocks[0] if line.strip()] != steps:
        fail(document.name, "names the checks of CI as\n%s\nbut they are\n%s"
             % ("\n".join(blocks[0]), "\n".join(steps)))


def check_build_has_what_is_named(documents, source):
    packages = read_packages(source)
    with open(os.path.join(source, ".ci", "run")) as file:
        if ".ci/packages" not in file.read():
            fail(".ci/run", "does not read .ci/packages, the list of packages that the documents are held to")
    with open(os.path.join(source, "CMakePresets.json")) as file:
        presets = {kind: {preset["name"] for preset in entries if not preset.get("hidden")}
                   for kind, entries in json.load(file).items() if isinstance(entries, list)}
    known_packages = {name for _, names in packages for name in names}
    for name, document in documents.items():
        check_named_packages(document, known_packages)
        check_presets(document, presets)
    if "CONTRIBUTING.md" in documents:
        check_package_table(documents["CONTRIBUTING.md"], packages)
        check_steps(documents["CONTRIBUTING.md"], ci_steps(source))


# What mmdebstrap says when Debian's archive is out of reach: only that is a
# machine without what the check needs; any other failure is the README's.
UNREACHABLE = re.compile("Could not resolve|Temporary failure resolving|Unable to connect|Could not connect"
                         "|Failed to fetch")
SKIPPED = 77
# Runs a command as root in a Debian root, in namespaces of its own.
IN_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ci", "in_root.sh")


def set_up_in_root(document, source, suite, folder):
    """The README's set-up, as a new user types it, as root in a fresh
    minimal Debian root of SUITE with nothing installed but what its
    packages block names (apt installs no recommends there): the packages, the first command (inside its window
    and outside it), then the source install, whose program must answer
    from /usr/local/bin. Returns the seconds it took, or None when Debian's
    archive is out of reach."""
    blocks = {}
    for start, info, body in document.blocks:
        blocks.setdefault(" ".join(info.split()[:2]) if info.startswith("sh") else info, []).append(
            (start, "\n".join(body)))
    where = "%s (Debian %s)" % (document.name, suite)
    if len(blocks.get("sh packages", [])) != 1 or len(blocks.get("sh install", [])) != 1 or not blocks.get("sh"):
        fail(where, "needs one sh packages block, one sh install block and a first sh block")
        return 0
    started = time.monotonic()
    root = os.path.join(folder, suite)
    # In a mount namespace of its own, so that what mmdebstrap mounts in the
    # root (/proc, /sys, the machine's /dev/shm) goes with it, however it ends.
    made = subprocess.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--variant=minbase",
                           suite, root], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if made.returncode != 0:
        if UNREACHABLE.search(made.stdout + made.stderr):
            return None
        fail(where, "mmdebstrap made no root:\n" + (made.stdout + made.stderr)[-2000:])
        return 0
    # Only what the README names: no package comes as another's recommends
    # (CMake's recommends bring make).
    with open(os.path.join(root, "etc", "apt", "apt.conf.d", "00only-what-is-named"), "w") as file:
        file.write('APT::Install-Recommends "false";\n')
    tree = os.path.join(root, "root", "vorlix")
    shutil.copytree(source, tree, symlinks=True,
                    ignore=lambda at, names: [name for name in names if name in NOT_COPIED
                                              or name.startswith(".dist.")])
    steps = [("the packages block", blocks["sh packages"][0][1], None, "")]
    for hour, said in ((23, "errorlevel 0\n"), (12, "Time is not in interval\nerrorlevel 2\n")):
        steps.append(("the first command at %02d:00" % hour, blocks["sh"][0][1], local_time_zone(hour, 0), said))
    steps.append(("the install block", blocks["sh install"][0][1], None, ""))
    steps.append(("the installed program", "command -v Vorlix && Vorlix 00:00 23:59", None,
                  "/usr/local/bin/Vorlix\n"))
    for name, text, zone, said in steps:
        # As typed at a root prompt in the top of the clone: apt-get asks,
        # and is answered yes.
        env = {key: value for key, value in os.environ.items() if key != "TZ"}
        if zone:
            env["TZ"] = zone
        result = subprocess.run([IN_ROOT, root, "/root/vorlix", "exec 2>&1\n" + text], input=b"Y\n",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=900)
        output = shown_text(result.stdout)
        if result.returncode != 0 or not output.endswith(said):
            fail(where, "%s does not run as written, or does not end with %r (exit %d):\n%s"
                 % (name, said, result.returncode, output[-2000:] + shown_text(result.stderr)[-500:]))
            break
    return time.monotonic() - started


def check_set_up(source, suites):
    """The README's set-up in a fresh root of each Debian release: exit 77
    where the machine cannot make one."""
    for tool in ("mmdebstrap", "unshare", "pivot_root"):
        if shutil.which(tool) is None:
            print("missing tool: %s is not installed" % tool)
            sys.exit(SKIPPED)
    if os.getuid() != 0:
        print("missing tool: root, for a Debian root made by mmdebstrap")
        sys.exit(SKIPPED)
    document = Document(source, os.path.join(source, "README.md"))
    folder = tempfile.mkdtemp(prefix="docs-set-up-", dir="/var/tmp")
    unreached = []
    try:
        for suite in suites:
            took = set_up_in_root(document, source, suite, folder)
            if took is None:
                unreached.append(suite)
                continue
            print("Debian %s: the README's set-up in a fresh root, %.0f s" % (suite, took))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # A failure of one suite is told whatever became of the others.
    if failures:
        print("\n".join(failures))
        sys.exit("the README's set-up does not run as written")
    if unreached:
        print("missing tool: a Debian %s root (mmdebstrap could not reach Debian's archive)" % " and ".join(unreached))
        sys.exit(SKIPPED)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--vorlix")
    parser.add_argument("--setup-in", nargs="+", metavar="SUITE",
                        help="only run the README's set-up, as root, in a fresh root of each Debian suite")
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    if options.setup_in:
        check_set_up(source, options.setup_in)
        return
    if not options.vorlix:
        parser.error("--vorlix is needed")
    vorlix = os.path.abspath(options.vorlix)

    outputs = {kind: run_program(vorlix, arguments, environment)
               for kind, (arguments, environment) in RUNS.items()}
    with open(os.path.join(source, "doc", "help.txt"), "rb") as file:
        if file.read() != outputs["help screen"]:
            fail("doc/help.txt", "is not the help screen that Vorlix /? prints")
    # The program's lines that a near miss is measured against: those of
    # three words or more that are not a command line.
    known = []
    concrete = []
    for output in outputs.values():
        for line in shown_lines(output):
            sequence = words(line)
            if len(sequence) >= 3 and sequence[0] != "Vorlix" and sequence not in concrete:
                concrete.append(sequence)
            for varying in VARYING:
                line = varying.sub(ANY_WORD.replace(" ", "_"), line)
            sequence = [ANY_WORD if word == ANY_WORD.replace(" ", "_") else word for word in words(line)]
            if len(sequence) >= 3 and sequence[0] != "Vorlix" and sequence not in known:
                known.append(sequence)
    if len(known) < 10:
        fail(vorlix, "printed too few lines to check against: %r" % known)

    names = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md"]
    names += sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "doc", "*.md")))
    names.append(os.path.join("doc", "Vorlix.1"))
    documents = {}
    for name in names:
        path = os.path.join(source, name)
        if not os.path.isfile(path):
            fail(name, "is missing")
            continue
        documents[name] = Document(source, path)
    top_level = set(os.listdir(source)) - NOT_IN_TREE
    anchors = {}

    def anchors_of(path):
        if path not in anchors:
            anchors[path] = documents[os.path.relpath(path, source)].headings() if \
                os.path.relpath(path, source) in documents else Document(source, path).headings()
        return anchors[path]

    quoted = {}
    for name, document in documents.items():
        quoted[name] = check_output_blocks(document, vorlix)
        check_near_misses(document, known, concrete)
        check_links(document, source, top_level, anchors_of)
    check_build_has_what_is_named(documents, source)
    if "README.md" in documents:
        check_readme_commands(documents["README.md"], source)

    # The README and the manual page quote each kind of line; a check that
    # found no quote would pass by accident.
    for name in ("README.md", os.path.join("doc", "Vorlix.1")):
        for kind in ("usage error", "empty interval", "outside", "conversion report"):
            lines = shown_lines(outputs[kind])
            if not any(words(line) == words(quote) for line in lines for quote in quoted.get(name, [])):
                fail(name, "quotes no output of the %s (%r) in an output block" % (kind, lines[0]))

    blocks = sum(1 for document in documents.values() for block in document.blocks if block[1].startswith("output"))
    if failures:
        print("\n".join(failures))
        sys.exit("%d of the documents' quotes, links or file names are wrong" % len(failures))
    print("%d documents: %d output blocks are what Vorlix prints, no near miss of its %d lines, "
          "every link and file name resolves" % (len(documents), blocks, len(known)))


if __name__ == "__main__":
    main()

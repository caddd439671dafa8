#!/usr/bin/env python3
"""The Debian and RPM changelogs say what CHANGELOG.md says.

    check_changelog.py --source .

CHANGELOG.md has a section for each version, "## VERSION (YYYY-MM-DD)",
newest first; under it, "### Debian packages" and "### RPM packages" list
the entries of packaging/debian/changelog and packaging/rpm/changelog for
that version. Both changelogs must hold the same versions in the same
order, with the same dates, and each entry's text must be one of those
lists' items, word for word, and the other way round. The manual page's
title line carries the newest version and its date.
"""

import argparse
import datetime
import os
import re
import sys

failures = []


def normal(text):
    return " ".join(text.split())


def items(lines):
    """The text of each list item ("- " or "* " and its continuation lines)."""
    found = []
    for line in lines:
        if re.match(r"^\s*[-*] ", line):
            found.append(re.sub(r"^\s*[-*] ", "", line))
        elif found and line.strip() and line.startswith(" "):
            found[-1] += " " + line.strip()
    return [normal(item) for item in found]


def changelog_md(path):
    """[(version, date, {"Debian packages": [...], "RPM packages": [...]})]"""
    versions = []
    part = None
    with open(path) as file:
        for line in file.read().split("\n"):
            heading = re.match(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)$", line)
            if heading:
                versions.append((heading.group(1), heading.group(2), {}))
                part = None
            elif line.startswith("## "):
                failures.append("CHANGELOG.md: %r is not a heading of the form '## VERSION (YYYY-MM-DD)'" % line)
            elif line.startswith("### ") and versions:
                part = line[4:].strip()
                versions[-1][2][part] = []
            elif part and versions:
                versions[-1][2][part].append(line)
    return [(version, date, {name: items(lines) for name, lines in parts.items()})
            for version, date, parts in versions]


def debian(path):
    entries = []
    with open(path) as file:
        for line in file.read().split("\n"):
            head = re.match(r"^vorlix \(([^)]+)\) ", line)
            trailer = re.match(r"^ -- .+>  (.+)$", line)
            if head:
                entries.append([head.group(1), None, []])
            elif trailer and entries:
                when = datetime.datetime.strptime(trailer.group(1), "%a, %d %b %Y %H:%M:%S %z")
                entries[-1][1] = when.strftime("%Y-%m-%d")
            elif entries and line.strip():
                entries[-1][2].append(line)
    return [(version, date, items(lines)) for version, date, lines in entries]


def rpm(path):
    entries = []
    with open(path) as file:
        for line in file.read().split("\n"):
            head = re.match(r"^\* (\w{3} \w{3} +\d+ \d{4}) .* - (\S+)$", line)
            if head:
                when = datetime.datetime.strptime(" ".join(head.group(1).split()), "%a %b %d %Y")
                entries.append([head.group(2), when.strftime("%Y-%m-%d"), []])
            elif entries and line.strip():
                entries[-1][2].append(line)
    return [(version, date, items(lines)) for version, date, lines in entries]


def compare(name, part, entries, versions, upstream):
    if [upstream(version) for version, _, _ in entries] != [version for version, _, _ in versions]:
        failures.append("%s holds the versions %s, CHANGELOG.md %s"
                        % (name, [v for v, _, _ in entries], [v for v, _, _ in versions]))
        return
    for (version, date, texts), (_, md_date, parts) in zip(entries, versions):
        if date != md_date:
            failures.append("%s dates %s %s, CHANGELOG.md %s" % (name, version, date, md_date))
        listed = parts.get(part)
        if listed is None:
            failures.append("CHANGELOG.md has no '### %s' under %s" % (part, version))
        elif sorted(listed) != sorted(texts):
            failures.append("%s %s says %s; CHANGELOG.md's %s say %s" % (name, version, texts, part, listed))


def check_manual_page(path, versions):
    with open(path) as file:
        title = next((line for line in file if line.startswith(".TH ")), "")
    match = re.match(r'^\.TH \S+ \d+ (\d{4}-\d{2}-\d{2}) "Vorlix ([^"]+)"', title)
    if not match:
        failures.append("doc/Vorlix.1: no title line with a date and a version: %r" % title)
    elif versions and (match.group(2), match.group(1)) != versions[0][:2]:
        failures.append("doc/Vorlix.1 is version %s of %s, CHANGELOG.md's newest %s of %s"
                        % (match.group(2), match.group(1), versions[0][0], versions[0][1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    source = parser.parse_args().source
    versions = changelog_md(os.path.join(source, "CHANGELOG.md"))
    if not versions:
        failures.append("CHANGELOG.md names no version")
    compare("packaging/debian/changelog", "Debian packages", debian(os.path.join(source, "packaging", "debian", "changelog")),
            versions, lambda version: version.split("-")[0])
    compare("packaging/rpm/changelog", "RPM packages", rpm(os.path.join(source, "packaging", "rpm", "changelog")),
            versions, lambda version: version.rsplit("-", 1)[0])
    check_manual_page(os.path.join(source, "doc", "Vorlix.1"), versions)
    if failures:
        sys.exit("\n".join(failures))
    print("CHANGELOG.md and the Debian and RPM changelogs agree on every version (%d)" % len(versions))


if __name__ == "__main__":
    main()

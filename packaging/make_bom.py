#!/usr/bin/env python3
"""A bill of materials for one released file, in CycloneDX 1.6 JSON: Vorlix
(its version, its licence, the file's SHA-256) and, nested in it, since
Vorlix contains them, the components that the link recorded for the program
inside that file, each with its version, Debian package URL and licence.

    make_bom.py --version 1.0.0 --epoch 1765900000 --file dist/vorlix_1.0.0_amd64.deb \\
                [--record build/default/linked-components.json ...] [--tzdata 2026f-0+deb12u1] \\
                --output FILE.cdx.json

A file that holds several programs (the container image) names the record
of each; a component that two of them hold at one version is listed once.
--tzdata adds Debian's zone files, which the image carries.

The document depends only on its inputs: its time is SOURCE_DATE_EPOCH and
its serial number is derived from the file's name and digest, so that a
release made again makes it again, byte for byte.
"""

import argparse
import hashlib
import json
import os
import time
import urllib.parse
import uuid


def digest(path):
    sha256 = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 16), b""):
            sha256.update(block)
    return sha256.hexdigest()


def package_url(component):
    """Debian's source package, as a package URL: pkg:deb/debian/glibc@2.36-9%2Bdeb12u14?arch=source."""
    return "pkg:deb/debian/%s@%s?arch=source" % (component["debian_source"],
                                                 urllib.parse.quote(component["version"], safe=""))


def tzdata(version):
    """Debian's zone files, in the public domain, as its copyright file says."""
    return {
        "type": "data",
        "bom-ref": "vorlix/tzdata",
        "name": "tzdata",
        "version": version,
        "description": "time zone and daylight-saving time data",
        "purl": package_url({"debian_source": "tzdata", "version": version}),
        "licenses": [{"license": {"name": "public-domain"}}],
        "properties": [{"name": "vorlix:debian-package", "value": "tzdata %s" % version}],
    }


def bom(name, version, epoch, sha256, records, zone_data=None):
    vorlix = {
        "type": "application",
        "bom-ref": "vorlix",
        "name": "vorlix",
        "version": version,
        "description": "Tells through its exit code whether the local time is inside a window",
        "licenses": [{"license": {"id": "MIT"}}],
        "hashes": [{"alg": "SHA-256", "content": sha256}],
        "properties": [{"name": "vorlix:file", "value": name}],
    }
    contained = []
    components = [component for record in records for component in record.get("components", [])]
    versions = {}
    for component in components:
        versions.setdefault(component["name"], set()).add(component["version"])
    listed = set()
    for component in components:
        if (component["name"], component["version"]) in listed:
            continue
        listed.add((component["name"], component["version"]))
        reference = component["name"]
        if len(versions[component["name"]]) > 1:
            reference += "@" + component["version"]
        contained.append({
            "type": "library",
            "bom-ref": "vorlix/" + reference,
            "name": component["name"],
            "version": component["version"],
            "description": component["description"],
            "purl": package_url(component),
            "licenses": [{"expression": component["licence"]}],
            "properties": [{"name": "vorlix:debian-package", "value": "%s %s" % (package, facts["version"])}
                           for package, facts in component["packages"].items()],
        })
    if zone_data:
        contained.append(tzdata(zone_data))
    if contained:
        vorlix["components"] = contained
    return {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "vorlix:%s:%s" % (name, sha256)),
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": vorlix,
        },
        # Vorlix holds what the link recorded, and nothing else.
        "compositions": [{"aggregate": "complete", "assemblies": ["vorlix"]}],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--file", required=True, help="the released file")
    parser.add_argument("--record", action="append", default=[], help="what the link took into a program")
    parser.add_argument("--tzdata", help="the version of Debian's zone files that the file holds")
    parser.add_argument("--output", required=True)
    options = parser.parse_args()
    records = []
    for path in options.record:
        with open(path) as file:
            records.append(json.load(file))
    document = bom(os.path.basename(options.file), options.version, options.epoch, digest(options.file), records,
                   options.tzdata)
    with open(options.output, "w") as file:
        json.dump(document, file, indent=2)
        file.write("\n")


if __name__ == "__main__":
    main()

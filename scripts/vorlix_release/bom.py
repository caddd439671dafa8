"""Bills of materials, in CycloneDX 1.6 JSON: one for each released file,
naming Vorlix (its version, its licence, the file's SHA-256) and, nested in
it, since Vorlix contains them, the components that the link recorded for
the program inside that file, each with its version, Debian package URL and
licence. A file that holds several programs (the container image) names
what each holds; a component that two of them hold at one version is listed
once. The image also carries Debian's zone files.

A document depends only on its inputs: its time is SOURCE_DATE_EPOCH and its
serial number is derived from the file's name and digest, so that a release
made again makes it again, byte for byte.
"""

import json
import os
import time
import urllib.parse

from .folder import serial_number, sha256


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


def contained(records):
    """The components of the records, each (name, version) once; a name
    that comes at two versions carries its version in its reference."""
    components = [component for record in records for component in record.get("components", [])]
    versions = {}
    for component in components:
        versions.setdefault(component["name"], set()).add(component["version"])
    listed, out = set(), []
    for component in components:
        if (component["name"], component["version"]) in listed:
            continue
        listed.add((component["name"], component["version"]))
        reference = component["name"]
        if len(versions[component["name"]]) > 1:
            reference += "@" + component["version"]
        out.append({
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
    return out


def bom(name, version, epoch, digest, records, zone_data=None):
    vorlix = {
        "type": "application",
        "bom-ref": "vorlix",
        "name": "vorlix",
        "version": version,
        "description": "Tells through its exit code whether the local time is inside a window",
        "licenses": [{"license": {"id": "MIT"}}],
        "hashes": [{"alg": "SHA-256", "content": digest}],
        "properties": [{"name": "vorlix:file", "value": name}],
    }
    components = contained(records)
    if zone_data:
        components.append(tzdata(zone_data))
    if components:
        vorlix["components"] = components
    return {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": serial_number(name, digest),
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": vorlix,
        },
        # Vorlix holds what the link recorded, and nothing else.
        "compositions": [{"aggregate": "complete", "assemblies": ["vorlix"]}],
    }


def write(path, version, epoch, records=(), zone_data=None):
    """PATH.cdx.json, the bill of materials of the released file PATH."""
    document = bom(os.path.basename(path), version, epoch, sha256(path), list(records), zone_data)
    with open(path + ".cdx.json", "w") as file:
        json.dump(document, file, indent=2)
        file.write("\n")

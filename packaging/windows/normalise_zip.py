#!/usr/bin/env python3
"""Writes a .zip again so that its bytes depend on what it holds alone:

    normalise_zip.py --epoch SOURCE_DATE_EPOCH vorlix-1.0.0-win64.zip

CPack's archive lists its files in the order the file system gives them,
stamps them in the builder's local time and records the builder's user and
group. Written again, the entries are in the byte order of their names,
each stamped with the time EPOCH as UTC (the DOS fields, and an extended
time field for unzip), with mode 0644, or 0755 for a file that anyone may
execute, and with no owner.
"""

import argparse
import os
import stat
import struct
import time
import zipfile

# The extended time field (0x5455) with a modification time alone.
EXTENDED_TIME = 0x5455


def normalised_entry(entry, epoch):
    info = zipfile.ZipInfo(entry.filename, date_time=time.gmtime(epoch)[:6])
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3  # Unix, whose mode stands in the high bits below
    mode = entry.external_attr >> 16
    if entry.is_dir():
        info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
    else:
        executable = mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        info.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
    info.extra = struct.pack("<HHBI", EXTENDED_TIME, 5, 1, epoch)
    return info


def normalise(path, epoch):
    new = path + ".new"
    with zipfile.ZipFile(path) as original, \
         zipfile.ZipFile(new, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as written:
        for entry in sorted(original.infolist(), key=lambda entry: entry.filename.encode()):
            written.writestr(normalised_entry(entry, epoch), original.read(entry), compresslevel=9)
    os.replace(new, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--epoch", type=int, required=True, help="the time of every entry, in seconds since 1970 UTC")
    parser.add_argument("zip")
    options = parser.parse_args()
    normalise(options.zip, options.epoch)


if __name__ == "__main__":
    main()

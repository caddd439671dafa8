"""Reads a Windows Installer file with no tool: its streams, the rows of its
tables, its summary, and the files of an embedded cabinet.

An installer is an OLE compound file (read with python3-olefile). Its
tables are streams whose names are packed two characters to one, column
after column, each string a number into the string pool (_StringPool gives
each string's length, _StringData the strings one after the other); their
columns are listed in _Columns. Its files are in a cabinet, a stream of
its own, whose data blocks are each a deflate stream (MSZIP) that may
refer to the 32 KiB before it.
"""

import struct
import zlib

# The summary's properties: the platform ("x64;1033"), and when the file
# was made and last saved, in seconds since 1601 as olefile gives them.
TEMPLATE = 7
CREATED = 12
SAVED = 13
SECONDS_BEFORE_1970 = 11644473600

# How a stream's name packs its characters.
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._"

# The bits of a column's type.
STRING = 0x0800
VALID = 0x0100
NULLABLE = 0x1000
TEMPORARY = 0x4000


class FormatError(Exception):
    """The file is not an installer that this reader can read."""


def stream_name(packed):
    """A stream's name as the installer means it: "!File" for a table."""
    name = []
    for character in packed:
        code = ord(character)
        if 0x3800 <= code < 0x4800:
            code -= 0x3800
            name.append(ALPHABET[code & 0x3F] + ALPHABET[(code >> 6) & 0x3F])
        elif 0x4800 <= code < 0x4840:
            name.append(ALPHABET[code - 0x4800])
        elif code == 0x4840:
            name.append("!")
        else:
            name.append(character)
    return "".join(name)


class Installer:
    def __init__(self, path):
        import olefile

        try:
            self.file = olefile.OleFileIO(path)
        except (OSError, ValueError, struct.error) as error:
            raise FormatError("not a compound file: %s" % error)
        self.paths = {}
        for entry in self.file.listdir(streams=True, storages=True):
            if len(entry) != 1:
                raise FormatError("a storage inside it: %s" % "/".join(entry))
            if self.file.get_type(entry) != olefile.STGTY_STREAM:
                raise FormatError("a storage inside it: %s" % stream_name(entry[0]))
            self.paths[stream_name(entry[0])] = entry
        self.strings, self.reference_size = self.string_pool()
        self.columns = self.read_columns()

    def streams(self):
        return sorted(self.paths)

    def stream(self, name):
        if name not in self.paths:
            raise FormatError("no stream %s" % name)
        try:
            return self.file.openstream(self.paths[name]).read()
        except (OSError, ValueError, struct.error) as error:
            raise FormatError("the stream %s cannot be read: %s" % (name, error))

    def string_pool(self):
        pool = self.stream("!_StringPool")
        data = self.stream("!_StringData")
        if len(pool) < 4 or len(pool) % 4:
            raise FormatError("a string pool of %d bytes" % len(pool))
        codepage = struct.unpack_from("<I", pool)[0]
        reference_size = 3 if codepage & 0x80000000 else 2
        codepage &= 0x7FFFFFFF
        encoding = "utf-8" if codepage == 65001 else "cp%d" % codepage if codepage else "latin-1"
        words = struct.unpack("<%dH" % (len(pool) // 2), pool)
        strings = [None]  # string 0 stands for no value
        offset, index = 0, 2
        while index < len(words):
            length, references = words[index], words[index + 1]
            if length == 0 and references != 0:
                # A string of 64 KiB or more: the high word of its length
                # is here, its low word in the next entry.
                if index + 3 >= len(words):
                    raise FormatError("a string pool that ends inside an entry")
                length = (references << 16) | words[index + 2]
                index += 2
            raw = data[offset:offset + length]
            if len(raw) != length:
                raise FormatError("a string pool longer than its strings")
            try:
                strings.append(raw.decode(encoding))
            except (LookupError, UnicodeDecodeError):
                strings.append(raw.decode("latin-1"))
            offset += length
            index += 2
        return strings, reference_size

    def string(self, reference):
        if reference >= len(self.strings):
            raise FormatError("a string %d beyond the %d of its pool" % (reference, len(self.strings)))
        return self.strings[reference]

    def width(self, kind):
        if kind & ~NULLABLE == STRING | VALID:  # a stream's name
            return 2
        if kind & STRING:
            return self.reference_size
        size = kind & 0xFF
        if size <= 2:
            return 2
        if size == 4:
            return 4
        raise FormatError("a column of type %#x" % kind)

    def rows(self, data, columns):
        """COLUMNS: [(name, type)]; the rows of a table stream, as dicts."""
        stored = [(name, kind) for name, kind in columns if not kind & TEMPORARY]
        row_size = sum(self.width(kind) for _, kind in stored)
        if row_size == 0 or len(data) % row_size:
            raise FormatError("a table of %d bytes in rows of %d" % (len(data), row_size))
        count = len(data) // row_size
        rows = [{} for _ in range(count)]
        offset = 0
        for name, kind in stored:
            size = self.width(kind)
            for row in rows:
                value = int.from_bytes(data[offset:offset + size], "little")
                offset += size
                if kind & STRING:
                    row[name] = self.string(value)
                elif value == 0:
                    row[name] = None
                else:
                    row[name] = value - (0x8000 if size == 2 else 0x80000000)
        return rows

    def read_columns(self):
        schema = [("Table", STRING | VALID | 0x40), ("Number", VALID | 2), ("Name", STRING | VALID | 0x40),
                  ("Type", VALID | 2)]
        columns = {}
        for row in self.rows(self.stream("!_Columns"), schema):
            columns.setdefault(row["Table"], []).append((row["Number"], row["Name"], row["Type"]))
        return {table: [(name, kind) for _, name, kind in sorted(entries)] for table, entries in columns.items()}

    def table(self, name):
        """The rows of table NAME, as dicts; none where it has no stream."""
        if name not in self.columns:
            raise FormatError("no table %s" % name)
        if "!" + name not in self.paths:
            return []
        return self.rows(self.stream("!" + name), self.columns[name])

    def summary(self):
        try:
            return self.file.getproperties("\x05SummaryInformation", convert_time=False)
        except (OSError, ValueError, struct.error) as error:
            raise FormatError("its summary cannot be read: %s" % error)


def cabinet_files(data):
    """{name: bytes} of every file in a cabinet, each of its folders stored
    or MSZIP-compressed."""
    try:
        return read_cabinet(data)
    except (struct.error, zlib.error, IndexError, UnicodeDecodeError) as error:
        raise FormatError("its cabinet cannot be read: %s" % error)


def read_cabinet(data):
    if data[:4] != b"MSCF":
        raise FormatError("its cabinet is no cabinet")
    size, files_at, _, _, folder_count, file_count, flags = struct.unpack_from("<4xI4xI4xBBHHH", data, 4)
    if size != len(data):
        raise FormatError("its cabinet says %d bytes and holds %d" % (size, len(data)))
    if flags & 0x3:
        raise FormatError("its cabinet is one of a set")
    offset = 36
    header_reserve = folder_reserve = data_reserve = 0
    if flags & 0x4:
        header_reserve, folder_reserve, data_reserve = struct.unpack_from("<HBB", data, offset)
        offset += 4 + header_reserve
    folders = []
    for _ in range(folder_count):
        start, blocks, compression = struct.unpack_from("<IHH", data, offset)
        offset += 8 + folder_reserve
        folders.append(unpack_folder(data, start, blocks, compression, data_reserve))
    files = {}
    offset = files_at
    for _ in range(file_count):
        length, at, folder, _, _, attributes = struct.unpack_from("<IIHHHH", data, offset)
        end = data.index(b"\0", offset + 16)
        name = data[offset + 16:end].decode("utf-8" if attributes & 0x80 else "latin-1")
        offset = end + 1
        if folder >= len(folders) or at + length > len(folders[folder]):
            raise FormatError("its cabinet's %s lies outside its folder" % name)
        if name in files:
            raise FormatError("its cabinet holds %s twice" % name)
        files[name] = folders[folder][at:at + length]
    return files


def unpack_folder(data, offset, blocks, compression, reserve):
    kind = compression & 0x0F
    if kind not in (0, 1):
        raise FormatError("its cabinet is compressed with method %d, not MSZIP" % kind)
    unpacked = bytearray()
    for _ in range(blocks):
        _, packed_size, size = struct.unpack_from("<IHH", data, offset)
        offset += 8 + reserve
        block = data[offset:offset + packed_size]
        offset += packed_size
        if kind == 0:
            unpacked += block
            continue
        if block[:2] != b"CK":
            raise FormatError("its cabinet has an MSZIP block without its mark")
        # Each block is a deflate stream of its own, whose matches may
        # reach into the 32 KiB unpacked before it.
        inflater = zlib.decompressobj(-15, zdict=bytes(unpacked[-32768:])) if unpacked \
            else zlib.decompressobj(-15)
        out = inflater.decompress(block[2:]) + inflater.flush()
        if len(out) != size:
            raise FormatError("its cabinet has a block of %d bytes that says %d" % (len(out), size))
        unpacked += out
    return bytes(unpacked)

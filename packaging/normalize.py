"""Gives a package the same bytes from every clean build of one commit, where the tool that
wrote it stamps the time of the build: the times become EPOCH (seconds since 1970, UTC).

  normalize.py zip ZIP EPOCH  rewrites the ZIP: its entries in the order of their names, each
                              with the time EPOCH and the permissions 0644 (0755 for folders
                              and for what was executable), no owner or extra times
  normalize.py msi MSI EPOCH  sets the creation and last-saved times of the MSI's summary
                              information, in place
"""
import os
import struct
import sys
import time
import zipfile

FILETIME_AT_UNIX_EPOCH = 116444736000000000  # 100 ns steps from 1601 to 1970
VT_FILETIME = 64
# Summary information property ids: last printed, created, last saved.
PID_TIMES = (11, 12, 13)
PID_REQUIRED = (12, 13)
SUMMARY_STREAM = "\x05SummaryInformation"


def normalize_zip(path, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a ZIP entry holds no time before 1980
    with zipfile.ZipFile(path) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    entries.sort(key=lambda entry: entry[0].filename)
    temporary = path + ".normalizing"
    with zipfile.ZipFile(temporary, "w") as target:
        for info, data in entries:
            folder = info.is_dir()
            executable = folder or (info.external_attr >> 16) & 0o111
            entry = zipfile.ZipInfo(info.filename, date_time=stamp)
            entry.create_system = 3  # the permissions below are Unix ones
            entry.external_attr = ((0o40755 if folder else 0o100755 if executable else 0o100644) << 16) | (
                0x10 if folder else 0)
            entry.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
            target.writestr(entry, data)
    os.replace(temporary, path)


class CompoundFile:
    """The sector chains of a compound file (the container of an MSI), read-only, enough to find
    where each byte of a stream lies in the file."""

    def __init__(self, data):
        if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
            raise ValueError("not a compound file")
        self.data = data
        self.sector_size = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini_size = 1 << struct.unpack_from("<H", data, 0x20)[0]
        self.mini_cutoff, first_minifat, _, first_difat, difat_count = struct.unpack_from("<IIIII", data, 0x38)
        fat_sectors = [s for s in struct.unpack_from("<109I", data, 0x4C) if s < 0xFFFFFFFA]
        per_sector = self.sector_size // 4
        sector = first_difat
        for _ in range(difat_count):
            entries = struct.unpack_from("<%dI" % per_sector, data, self.offset(sector))
            fat_sectors += [s for s in entries[:-1] if s < 0xFFFFFFFA]
            sector = entries[-1]
        self.fat = []
        for s in fat_sectors:
            self.fat += struct.unpack_from("<%dI" % per_sector, data, self.offset(s))
        self.minifat = []
        for s in self.chain(first_minifat):
            self.minifat += struct.unpack_from("<%dI" % per_sector, data, self.offset(s))
        self.directory = b"".join(self.sector(s) for s in self.chain(struct.unpack_from("<I", data, 0x30)[0]))
        root_start, root_size = self.entry_place(0)
        self.mini_stream = self.byte_offsets(self.chain(root_start), self.sector_size, self.offset)[:root_size]

    def offset(self, sector):
        return (sector + 1) * self.sector_size

    def sector(self, sector):
        return self.data[self.offset(sector):self.offset(sector) + self.sector_size]

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        sectors = []
        while start < 0xFFFFFFFA:
            sectors.append(start)
            start = table[start]
        return sectors

    @staticmethod
    def byte_offsets(sectors, size, place):
        return [place(s) + i for s in sectors for i in range(size)]

    def entry_place(self, index):
        start, size = struct.unpack_from("<II", self.directory, index * 128 + 116)
        return start, size

    def stream_offsets(self, name):
        """The file offset of each byte of the stream NAME in the root storage."""
        for index in range(len(self.directory) // 128):
            length = struct.unpack_from("<H", self.directory, index * 128 + 64)[0]
            if length < 2 or self.directory[index * 128:index * 128 + length - 2].decode("utf-16-le") != name:
                continue
            start, size = self.entry_place(index)
            if size < self.mini_cutoff:
                offsets = self.byte_offsets(self.chain(start, self.minifat), self.mini_size,
                                            lambda s: self.mini_stream[s * self.mini_size])
            else:
                offsets = self.byte_offsets(self.chain(start), self.sector_size, self.offset)
            return offsets[:size]
        raise ValueError("no stream %r" % name)


def normalize_msi(path, epoch):
    with open(path, "rb") as f:
        data = f.read()
    offsets = CompoundFile(data).stream_offsets(SUMMARY_STREAM)
    stream = bytes(data[o] for o in offsets)
    # A property set: a header of 28 bytes and one section (its format id, then its offset).
    section = struct.unpack_from("<I", stream, 28 + 16)[0]
    _, count = struct.unpack_from("<II", stream, section)
    filetime = struct.pack("<Q", FILETIME_AT_UNIX_EPOCH + epoch * 10000000)
    found = set()
    patches = []
    for i in range(count):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        vt = struct.unpack_from("<I", stream, section + at)[0]
        if pid in PID_TIMES and vt == VT_FILETIME:
            found.add(pid)
            patches.append(section + at + 4)
    if not set(PID_REQUIRED) <= found:
        raise ValueError("%s: the summary information has no creation or last-saved time" % path)
    with open(path, "r+b") as f:
        for at in patches:
            for i, byte in enumerate(filetime):
                f.seek(offsets[at + i])
                f.write(bytes([byte]))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("zip", "msi") or not sys.argv[3].isdigit():
        sys.exit(__doc__)
    {"zip": normalize_zip, "msi": normalize_msi}[sys.argv[1]](sys.argv[2], int(sys.argv[3]))

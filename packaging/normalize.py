"""Gives an MSI the same bytes from every clean build of one commit: wixl stamps the time of the
build into its summary information, whose creation and last-saved times (and a last-printed
time, where there is one) become EPOCH (seconds since 1970, UTC).

  normalize.py msi MSI EPOCH  sets the times in place

The compound file that holds the stream is read and written by Debian's python3-olefile; the
stream keeps its size, so only the eight bytes of each time change.
"""
import struct
import sys

import olefile

FILETIME_AT_UNIX_EPOCH = 116444736000000000  # 100 ns steps from 1601 to 1970
VT_FILETIME = 64
# Summary information property ids: last printed, created, last saved.
PID_TIMES = (11, 12, 13)
PID_REQUIRED = (12, 13)
SUMMARY_STREAM = "\x05SummaryInformation"


def with_times(stream, epoch):
    """STREAM, a property set of one section, with each time property set to EPOCH."""
    # The header of 28 bytes, then the section's format id and its offset.
    section = struct.unpack_from("<I", stream, 28 + 16)[0]
    _, count = struct.unpack_from("<II", stream, section)
    filetime = struct.pack("<Q", FILETIME_AT_UNIX_EPOCH + epoch * 10000000)
    patched = bytearray(stream)
    found = set()
    for i in range(count):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        vt = struct.unpack_from("<I", stream, section + at)[0]
        if pid in PID_TIMES and vt == VT_FILETIME:
            found.add(pid)
            patched[section + at + 4:section + at + 12] = filetime
    if not set(PID_REQUIRED) <= found:
        raise ValueError("the summary information has no creation or last-saved time")
    return bytes(patched)


def normalize_msi(path, epoch):
    with olefile.OleFileIO(path, write_mode=True) as msi:
        msi.write_stream(SUMMARY_STREAM, with_times(msi.openstream(SUMMARY_STREAM).read(), epoch))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "msi" or not sys.argv[3].isdigit():
        sys.exit(__doc__)
    normalize_msi(sys.argv[2], int(sys.argv[3]))

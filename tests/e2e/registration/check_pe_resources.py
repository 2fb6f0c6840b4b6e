"""Reads the built executable with pefile, a reader of PE files that shares no code with the
platform's version and resource functions, so that a fault in our own reading cannot hide one
in the file.

Usage: check_pe_resources.py EXE RGS_FILE
"""
import struct
import sys
import unittest

try:
    import pefile
except ImportError:
    sys.exit("check_pe_resources: the pefile module is missing (Debian package python3-pefile)")

EXE = None
RGS = None

LANG_EN_US = 1033
RT_STRING = 6
RT_MESSAGETABLE = 11
RT_VERSION = 16

# The registry script, byte for byte: tabs, CR LF after every line, no terminating NUL.
REGISTRY_SCRIPT = (
    b"HKCR\r\n"
    b"{\r\n"
    b"\tNoRemove AppID\r\n"
    b"\t{\r\n"
    b"\t\t{E48A537A-684D-41A2-8D8A-445D3FBEA10A} = s 'TovrinGenerateSBInvSVC'\r\n"
    b"\t\t'TovrinGenerateSBInvSVC.EXE'\r\n"
    b"\t\t{\r\n"
    b"\t\t\tval AppID = s {E48A537A-684D-41A2-8D8A-445D3FBEA10A}\r\n"
    b"\t\t}\r\n"
    b"\t}\r\n"
    b"}\r\n"
)

STRINGS = {
    100: "Marl Orvanta Generate Self Billed Invoice Service",
    101: "Unable to create instance of NTSevice.NTServiceHandler",
    102: "Object NTSevice.NTServiceHandler does not support the Run() method",
    103: "Error calling Run() on NTService.NTServiceHandler",
    104: "Interval too large, defaulting to minimum value of 1 minute",
    105: "Interval too small, defaulting to minimum of 1 minute",
    106: "TovrinGenerateSBInvSVC",
}

VERSION_STRINGS = [
    ("Comments", ""),
    ("CompanyName", ""),
    ("FileDescription", "TovrinGenerateSBInvSVC Module"),
    ("FileVersion", "2.2.210.1"),
    ("InternalName", "TovrinGenerateSBInvSVC"),
    ("LegalTrademarks", ""),
    ("OLESelfRegister", ""),
    ("OriginalFilename", "TovrinGenerateSBInvSVC.EXE"),
    ("PrivateBuild", ""),
    ("ProductName", "Orvanta"),
    ("ProductVersion", "2.2.210.1"),
    ("SpecialBuild", ""),
]

# DLLs every Windows has; anything else (a compiler runtime above all) would be missing on a
# server.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll",
    "gdi32.dll", "shell32.dll", "shlwapi.dll", "rpcrt4.dll", "version.dll", "ntdll.dll",
    "ucrtbase.dll", "psapi.dll", "sechost.dll",
}


def load():
    return pefile.PE(EXE)


def resource_tree(pe):
    """{type: {id: {lang: bytes}}}, a type or id named by its text where it has one."""
    tree = {}
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        type_key = str(type_entry.name) if type_entry.name is not None else type_entry.id
        ids = tree.setdefault(type_key, {})
        for id_entry in type_entry.directory.entries:
            id_key = str(id_entry.name) if id_entry.name is not None else id_entry.id
            langs = ids.setdefault(id_key, {})
            for lang_entry in id_entry.directory.entries:
                data = lang_entry.data.struct
                langs[lang_entry.id] = pe.get_data(data.OffsetToData, data.Size)
    return tree


class Image(unittest.TestCase):
    def test_pe32_for_i386_with_the_windowing_subsystem(self):
        pe = load()
        self.assertEqual(pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], pe.FILE_HEADER.Machine)
        self.assertEqual(pefile.OPTIONAL_HEADER_MAGIC_PE, pe.OPTIONAL_HEADER.Magic)
        self.assertEqual(pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], pe.OPTIONAL_HEADER.Subsystem)

    def test_imports_only_system_dlls(self):
        pe = load()
        dlls = {entry.dll.decode("ascii").lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
        self.assertTrue(dlls, "no imports found")
        self.assertEqual(set(), dlls - SYSTEM_DLLS)
        for dll in dlls:
            for runtime in ("libgcc", "libstdc++", "libwinpthread"):
                self.assertNotIn(runtime, dll)


class Resources(unittest.TestCase):
    def setUp(self):
        self.tree = resource_tree(load())

    def test_exactly_the_five_resources_all_in_english(self):
        shape = {t: {i: sorted(langs) for i, langs in ids.items()} for t, ids in self.tree.items()}
        self.assertEqual(
            {
                "REGISTRY": {100: [LANG_EN_US]},
                "TYPELIB": {1: [LANG_EN_US]},
                RT_STRING: {100 // 16 + 1: [LANG_EN_US]},
                RT_MESSAGETABLE: {1: [LANG_EN_US]},
                RT_VERSION: {1: [LANG_EN_US]},
            },
            shape,
        )

    def test_message_table_holds_message_0_only_as_its_insertion_string(self):
        data = self.tree[RT_MESSAGETABLE][1][LANG_EN_US]
        (blocks,) = struct.unpack_from("<I", data, 0)
        self.assertEqual(1, blocks)
        low, high, offset = struct.unpack_from("<III", data, 4)
        self.assertEqual((0, 0), (low, high), "message ids")
        length, flags = struct.unpack_from("<HH", data, offset)
        self.assertEqual(1, flags, "a Unicode text")
        self.assertEqual(offset + length, len(data), "bytes after the one entry")
        text = data[offset + 4:offset + length].decode("utf-16-le").rstrip("\0")
        # %0 ends the message where it stands: the line end the compiler keeps after it (LF with
        # windmc, CR LF with mc) is never part of it.
        self.assertEqual("%1%0", text.rstrip("\r\n"))

    def test_registry_script_is_the_text_byte_for_byte(self):
        data = self.tree["REGISTRY"][100][LANG_EN_US]
        self.assertEqual(207, len(REGISTRY_SCRIPT))
        self.assertEqual(REGISTRY_SCRIPT, data)
        with open(RGS, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_string_block_holds_ids_100_to_106_only(self):
        data = self.tree[RT_STRING][100 // 16 + 1][LANG_EN_US]
        found = {}
        pos = 0
        for index in range(16):
            (cch,) = struct.unpack_from("<H", data, pos)
            pos += 2
            if cch:
                found[96 + index] = data[pos:pos + 2 * cch].decode("utf-16-le")
            pos += 2 * cch
        self.assertEqual(len(data), pos, "bytes after the sixteenth entry")
        self.assertEqual(STRINGS, found)

    def test_type_library_header(self):
        data = self.tree["TYPELIB"][1][LANG_EN_US]
        self.assertEqual(b"MSFT", data[:4])
        lcid_names, lcid_lib, _, version, flags, type_count = struct.unpack_from("<IIIIII", data, 0x0C)
        self.assertEqual(0x0409, lcid_names, "locale of the name hashes")
        self.assertEqual(0, lcid_lib, "locale of the library")
        self.assertEqual(1, version, "version 1.0: major in the low word")
        self.assertEqual(0, flags, "library flags")
        self.assertEqual(0, type_count, "type descriptions")


class Version(unittest.TestCase):
    def setUp(self):
        self.pe = load()

    def test_fixed_part(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(0xFEEF04BD, fixed.Signature)
        self.assertEqual((0x00010000, 0x00000001), (fixed.FileVersionMS, fixed.FileVersionLS))
        self.assertEqual((0x00010000, 0x00000001), (fixed.ProductVersionMS, fixed.ProductVersionLS))
        self.assertEqual(0x3F, fixed.FileFlagsMask)
        self.assertEqual(0x1, fixed.FileFlags)
        self.assertEqual(0x4, fixed.FileOS)
        self.assertEqual(0x1, fixed.FileType)
        self.assertEqual(0, fixed.FileSubtype)
        self.assertEqual((0, 0), (fixed.FileDateMS, fixed.FileDateLS))

    def file_info(self, key):
        return [info for info in self.pe.FileInfo[0] if info.Key == key]

    def test_one_string_table_with_every_entry_in_order(self):
        infos = self.file_info(b"StringFileInfo")
        self.assertEqual(1, len(infos))
        self.assertEqual(1, len(infos[0].StringTable))
        table = infos[0].StringTable[0]
        self.assertEqual(b"040904b0", table.LangID)
        entries = [(k.decode("ascii"), v.decode("utf-8")) for k, v in table.entries.items()]
        self.assertEqual(VERSION_STRINGS, entries)
        data = self.pe.__data__
        for key, value in VERSION_STRINGS:
            key_offset, value_offset = table.entries_offsets[key.encode("ascii")]
            # The entry's header precedes its key: length, value length (characters with the
            # terminator), type.
            length, value_length, kind = struct.unpack_from("<HHH", data, key_offset - 6)
            self.assertEqual(1, kind, key)
            self.assertEqual(len(value) + 1, value_length, key + ": one terminator, no stray NUL")
            self.assertEqual(b"\0\0", data[value_offset + 2 * len(value):value_offset + 2 * len(value) + 2], key)
            key_bytes = 2 * (len(key) + 1)
            self.assertEqual(((6 + key_bytes + 3) & ~3) + 2 * value_length, length, key + ": entry length")

    def test_one_translation(self):
        infos = self.file_info(b"VarFileInfo")
        self.assertEqual(1, len(infos))
        self.assertEqual(1, len(infos[0].Var))
        self.assertEqual({b"Translation": "0x0409 0x04b0"}, infos[0].Var[0].entry)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    EXE, RGS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

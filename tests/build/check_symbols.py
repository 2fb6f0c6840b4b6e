"""Checks the shipped files of a build against their symbol files: the exe, the job check and the
custom-action DLL carry no debug sections and no symbol table; each names its symbol file <file>.debug in its
debug link, with the CRC-32 of exactly that file; the symbol file describes the same sections at
the same addresses; and llvm-symbolizer, given only the shipped file, finds the symbol file
through the link and resolves an address inside a function of the program to the function's
name and its source file, from the offset a dump gives.

No Windows debugger reads these DWARF symbols: on Windows a dump's frames come as module and
offset, which the guide resolves the same way (see "Crash dumps" in docs/ADMINISTRATION.md).

Usage: check_symbols.py BIN_DIR OBJDUMP NM LLVM_SYMBOLIZER
"""
import os
import re
import struct
import subprocess
import sys
import unittest
import zlib

ARGS = None
# (shipped file, a function of the program in it: its symbol and its name, its source file)
FUNCTIONS = [
    ("TovrinGenerateSBInvSVC.EXE", "__ZN11ServiceHost8ArmTimerEv", "ServiceHost::ArmTimer()", "job/JobTimer.cpp"),
    ("TovrinGenerateSBInvSVC.EXE", "__ZN11ServiceHost12RegisterHostEii", "ServiceHost::RegisterHost(int, int)",
     "registration/ServerRegistration.cpp"),
    ("ServiceActions.dll", "_StopServiceAndWait@4", "StopServiceAndWait", "packaging/custom-actions/ServiceControl.cpp"),
    ("TovrinJobCheck.exe", "__Z8JudgeJobRK8JobFactsRK12CheckOptionsx",
     "JudgeJob(JobFacts const&, CheckOptions const&, long long)", "check/JobCheck.cpp"),
]
SHIPPED = sorted({row[0] for row in FUNCTIONS})


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout


def path(name):
    return os.path.join(ARGS["bin"], name)


def sections(file):
    """{name: (size, address)} of FILE's sections, as objdump -h lists them."""
    found = {}
    for line in run(ARGS["objdump"], "-h", file).splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0].isdigit():
            found[fields[1]] = (int(fields[2], 16), int(fields[3], 16))
    return found


def debug_link(file):
    """The symbol file's name and CRC-32 that FILE's .gnu_debuglink section holds."""
    dump = run(ARGS["objdump"], "-s", "-j", ".gnu_debuglink", file)
    data = b"".join(bytes.fromhex("".join(m.group(1).split()))
                    for m in re.finditer(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", dump, re.M))
    name = data[:data.index(b"\0")].decode()
    (crc,) = struct.unpack_from("<I", data, len(data) - 4)
    return name, crc


def pe_header(file):
    """(the COFF symbol table's entry count, the image base) of the PE file FILE."""
    with open(file, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    pointer, count = struct.unpack_from("<II", data, pe + 4 + 8)
    # The PE32 optional header follows the COFF header (20 bytes); its image base is at 28.
    (image_base,) = struct.unpack_from("<I", data, pe + 4 + 20 + 28)
    return (count if pointer else 0), image_base


class ShippedFilesAndTheirSymbols(unittest.TestCase):
    def test_the_shipped_files_carry_no_debug_sections_and_no_symbol_table(self):
        for name in SHIPPED:
            with self.subTest(file=name):
                found = sections(path(name))
                self.assertIn(".text", found)
                self.assertEqual([], [s for s in found if s.startswith(".debug")])
                self.assertEqual(0, pe_header(path(name))[0])

    def test_the_debug_link_names_the_symbol_file_with_its_crc(self):
        for name in SHIPPED:
            with self.subTest(file=name):
                linked, crc = debug_link(path(name))
                self.assertEqual(name + ".debug", linked)
                with open(path(linked), "rb") as f:
                    self.assertEqual(zlib.crc32(f.read()), crc, "the CRC-32 is not the symbol file's")

    def test_the_symbol_file_describes_the_shipped_files_sections(self):
        for name in SHIPPED:
            with self.subTest(file=name):
                shipped = sections(path(name))
                symbols = sections(path(name + ".debug"))
                self.assertTrue(any(s.startswith(".debug_info") for s in symbols), "no DWARF in the symbol file")
                del shipped[".gnu_debuglink"]
                self.assertIn(".text", shipped)
                # The addresses: llvm-objcopy keeps no size of the sections it empties.
                for section, (_, address) in shipped.items():
                    self.assertIn(section, symbols)
                    self.assertEqual(address, symbols[section][1], section)

    def test_an_address_in_a_function_resolves_to_its_name_and_source_file(self):
        for name, symbol, function, source in FUNCTIONS:
            with self.subTest(function=function):
                listing = run(ARGS["nm"], path(name + ".debug"))
                address = [int(line.split()[0], 16) for line in listing.splitlines()
                           if line.split()[-1] == symbol and line.split()[1] in "Tt"]
                self.assertEqual(1, len(address), address)
                # An offset inside the function, not its first byte, from the image base, as a
                # dump names it (the guide's command); the last of the frames is the function
                # itself, the ones before it what was inlined into it there.
                offset = address[0] + 4 - pe_header(path(name))[1]
                lines = run(ARGS["symbolizer"], "-C", "--relativenames", "--relative-address", "--obj=" + path(name),
                            "0x%x" % offset).strip().splitlines()
                self.assertEqual(function, lines[-2], lines)
                self.assertRegex(lines[-1], r"^\./%s:[0-9]+:[0-9]+$" % re.escape(source))

if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ARGS = dict(zip(["bin", "objdump", "nm", "symbolizer"], sys.argv[1:]))
    unittest.main(argv=sys.argv[:1], verbosity=2)

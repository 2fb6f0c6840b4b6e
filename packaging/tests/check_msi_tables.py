"""Reads the MSI's tables back with msiinfo, a reader that shares no code with the wixl that
wrote them, and checks what the installer does with them: a per-machine 32-bit package whose
custom actions run the installed exe, deferred, without impersonation, with their exit codes
checked, each undone by a rollback action scheduled before it.

Usage: check_msi_tables.py MSIINFO MSI VERSION EXE
"""
import subprocess
import sys
import unittest

ARGS = None

UPGRADE_CODE = "{E98CB604-AC7E-4DC7-8872-E4173FA4B920}"
SERVICE_NAME = "Marl Orvanta Generate Self Billed Invoice Service"

# Custom action type bits.
EXE_FROM_BINARY = 2
EXE_FROM_FILE = 18
SOURCE_AND_KIND = 0x3F
CONTINUE = 0x40  # the exit code is ignored
ASYNC = 0x80
ROLLBACK = 0x100
IN_SCRIPT = 0x400
NO_IMPERSONATE = 0x800

# action: (kind, source, command, rollback)
CUSTOM_ACTIONS = {
    "RegisterService": (EXE_FROM_FILE, "ServiceExe", "-Service", False),
    "UndoRegisterService": (EXE_FROM_BINARY, "ServiceExeCopy", "-UnregServer", True),
    "UnregisterService": (EXE_FROM_FILE, "ServiceExe", "-UnregServer", False),
    "UndoUnregisterService": (EXE_FROM_FILE, "ServiceExe", "-Service", True),
}


def msiinfo(*args, binary=False):
    out = subprocess.run([ARGS["msiinfo"], *args], check=True, capture_output=True, timeout=60).stdout
    return out if binary else out.decode("utf-8")


def table(name):
    """{first column: [other columns]}; msiinfo writes three header lines."""
    lines = msiinfo("export", ARGS["msi"], name).splitlines()[3:]
    rows = {}
    for line in lines:
        cells = line.split("\t")
        rows[cells[0]] = cells[1:]
    return rows


class Package(unittest.TestCase):
    def test_per_machine_32_bit_with_the_product_version_and_the_fixed_upgrade_code(self):
        properties = {k: v[0] for k, v in table("Property").items()}
        self.assertEqual("1", properties["ALLUSERS"])
        self.assertEqual(ARGS["version"], properties["ProductVersion"])
        self.assertEqual(UPGRADE_CODE, properties["UpgradeCode"])
        self.assertEqual("TovrinGenerateSBInvSVC", properties["ProductName"])
        summary = dict(line.split(": ", 1) for line in msiinfo("suminfo", ARGS["msi"]).splitlines() if ": " in line)
        self.assertEqual("Intel;1033", summary["Template"])

    def test_files_under_program_files(self):
        directories = table("Directory")
        self.assertEqual(["TARGETDIR", "."], directories["ProgramFilesFolder"])
        self.assertEqual(["ProgramFilesFolder", "Orvanta"], directories["ManufacturerFolder"])
        self.assertEqual(["ManufacturerFolder", "TovrinGenerateSBInvSVC"], directories["INSTALLDIR"])
        self.assertEqual(["INSTALLDIR", "docs"], directories["DocsFolder"])
        components = table("Component")
        files = {row[1]: components[row[0]][1] for row in table("File").values()}
        self.assertEqual({"TovrinGenerateSBInvSVC.EXE": "INSTALLDIR", "README.md": "INSTALLDIR",
                          "ADMINISTRATION.md": "DocsFolder"}, files)
        # The maker's folder goes on removal.
        self.assertEqual([["ManufacturerFolder", "", "ManufacturerFolder", "2"]], list(table("RemoveFile").values()))

    def test_the_rollback_copy_is_the_installed_exe(self):
        with open(ARGS["exe"], "rb") as f:
            self.assertEqual(f.read(), msiinfo("extract", ARGS["msi"], "Binary.ServiceExeCopy", binary=True))

    def test_custom_actions_run_the_exe_deferred_without_impersonation_and_check_it(self):
        actions = table("CustomAction")
        self.assertEqual(set(CUSTOM_ACTIONS), set(actions))
        for name, (kind, source, command, rollback) in CUSTOM_ACTIONS.items():
            with self.subTest(action=name):
                action_type = int(actions[name][0])
                self.assertEqual(kind, action_type & SOURCE_AND_KIND)
                self.assertEqual([source, command], actions[name][1:3])
                self.assertTrue(action_type & IN_SCRIPT, "deferred: in the script")
                self.assertTrue(action_type & NO_IMPERSONATE)
                self.assertEqual(rollback, bool(action_type & ROLLBACK))
                self.assertFalse(action_type & (CONTINUE | ASYNC), "waited for, exit code checked")

    def test_sequence_stops_the_service_before_the_files_and_undoes_each_step(self):
        sequence = {k: (v[0], int(v[1])) for k, v in table("InstallExecuteSequence").items()}
        order = ["StopServices", "UndoUnregisterService", "UnregisterService", "RemoveFiles",
                 "InstallFiles", "UndoRegisterService", "RegisterService", "InstallFinalize"]
        numbers = [sequence[a][1] for a in order]
        self.assertEqual(sorted(numbers), numbers)
        self.assertEqual(len(set(numbers)), len(numbers))
        for action in ("RegisterService", "UndoRegisterService"):
            self.assertEqual('NOT REMOVE~="ALL"', sequence[action][0], action)
        for action in ("UnregisterService", "UndoUnregisterService"):
            self.assertEqual('REMOVE~="ALL"', sequence[action][0], action)
        # The service is stopped, waiting for it, on removal and before an install replaces it.
        stop = table("ServiceControl")["StopService"]
        self.assertEqual(SERVICE_NAME, stop[0])
        self.assertEqual(0x2 | 0x20, int(stop[1]))
        self.assertEqual("1", stop[3])
        self.assertEqual("ServiceExe", stop[4])


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ARGS = dict(zip(["msiinfo", "msi", "version", "exe"], sys.argv[1:]))
    unittest.main(argv=sys.argv[:1], verbosity=2)

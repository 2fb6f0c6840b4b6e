"""Reads the MSI's tables back with msiinfo, a reader that shares no code with the wixl that
wrote them, and checks what the installer does with them: a per-machine 32-bit package whose
custom actions run the package's own DLL (which runs the installed exe), deferred, without
impersonation, with their results checked, undone by rollback actions scheduled before them;
the old product removed inside the new one's transaction, after the stop and before anything
else changes; the stop following the exe's component; the tables Windows' own tools read. Much of
this Wine's msiexec cannot show (it removes the old product at once, outside the transaction and
without UPGRADINGPRODUCTCODE, reinstalls every component on a re-run, has no elevation and
ignores the File table's version), so it is checked here.

Usage: check_msi_tables.py MSIINFO MSI VERSION FILE_VERSION EXE DLL
"""
import re
import struct
import subprocess
import sys
import unittest

ARGS = None

UPGRADE_CODE = "{E98CB604-AC7E-4DC7-8872-E4173FA4B920}"
SERVICE_NAME = "Marl Orvanta Generate Self Billed Invoice Service"
REMEMBERED_KEY = "SOFTWARE\\Orvanta\\TovrinGenerateSBInvSVC"

# Custom action type bits.
DLL_FROM_BINARY = 1
EXE_FROM_BINARY = 2
SET_PROPERTY = 51
SOURCE_AND_KIND = 0x3F
CONTINUE = 0x40  # the exit code is ignored
ASYNC = 0x80
ROLLBACK = 0x100
IN_SCRIPT = 0x400
NO_IMPERSONATE = 0x800

# Deferred actions: (kind, source, command or DLL entry, rollback)
CUSTOM_ACTIONS = {
    "StopServiceAndWait": (DLL_FROM_BINARY, "ServiceActions", "StopServiceAndWait", False),
    "RestoreService": (DLL_FROM_BINARY, "ServiceActions", "RestoreService", True),
    "RemoveServiceSettings": (DLL_FROM_BINARY, "ServiceActions", "ApplyServiceSettings", False),
    "UnregisterService": (DLL_FROM_BINARY, "ServiceActions", "UnregisterService", False),
    "RegisterService": (DLL_FROM_BINARY, "ServiceActions", "RegisterService", False),
    "UndoRegisterService": (EXE_FROM_BINARY, "ServiceExeCopy", "-UnregServer", True),
    "ApplyServiceSettings": (DLL_FROM_BINARY, "ServiceActions", "ApplyServiceSettings", False),
    "StartServiceAtEnd": (DLL_FROM_BINARY, "ServiceActions", "StartServiceAtEnd", False),
    "UndoStartServiceAtEnd": (DLL_FROM_BINARY, "ServiceActions", "UndoStartServiceAtEnd", True),
}
# Immediate actions: they only read or set a property, before anything changes. (kind, source,
# target)
IMMEDIATE_ACTIONS = {
    "CheckServiceSettings": (DLL_FROM_BINARY, "ServiceActions", "CheckServiceSettings"),
    "WaitForJobRun": (DLL_FROM_BINARY, "ServiceActions", "WaitForJobRun"),
    "UseRememberedInstallDir": (SET_PROPERTY, "INSTALLDIR", "[REMEMBEREDINSTALLDIR]"),
    "SetInstallLocation": (SET_PROPERTY, "ARPINSTALLLOCATION", "[INSTALLDIR]"),
}
# Each rollback action and the one it undoes, which it directly precedes in the sequence.
# RestoreService, written first, runs last in a rollback: after every file (the old product's
# too) is back.
UNDOES = {
    "RestoreService": "StopServiceAndWait",
    "UndoRegisterService": "RegisterService",
    "UndoStartServiceAtEnd": "StartServiceAtEnd",
}
NOT_REMOVING = 'NOT REMOVE~="ALL"'
REMOVING_FOR_GOOD = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'
CONDITIONS = {
    "CheckServiceSettings": "",
    # Where RemoveExistingProducts runs: a first install of this product code that found an
    # older one.
    "WaitForJobRun": "OLDERVERSIONFOUND AND NOT Installed",
    # Unless given, the folder of the installed product.
    "UseRememberedInstallDir": "REMEMBEREDINSTALLDIR AND NOT INSTALLDIR",
    "SetInstallLocation": NOT_REMOVING,
    "RestoreService": "",
    # As the exe's component goes: removed (2) or installed (3). A plain re-run, which leaves the
    # component alone on Windows, leaves a running service alone.
    "StopServiceAndWait": "$ServiceExe=2 OR $ServiceExe=3",
    # The old product's removal in an upgrade keeps the entry and the setting.
    "RemoveServiceSettings": REMOVING_FOR_GOOD,
    "UnregisterService": REMOVING_FOR_GOOD,
    # Decided as the script runs: -Service only where the registration is not whole.
    "RegisterService": NOT_REMOVING,
    # A registration that was there before the install is not stripped by its rollback.
    "UndoRegisterService": NOT_REMOVING + " AND NOT ServiceEntryFound",
    "ApplyServiceSettings": NOT_REMOVING,
    "StartServiceAtEnd": NOT_REMOVING,
    "UndoStartServiceAtEnd": NOT_REMOVING,
}
# Upgrade row attributes.
ONLY_DETECT = 0x2
MIN_INCLUSIVE = 0x100
MAX_INCLUSIVE = 0x200
# A valid 8.3 name.
SHORT_NAME = re.compile(r"^[^\\?|><:/*\"+,;=\[\] .]{1,8}(\.[^\\?|><:/*\"+,;=\[\] .]{1,3})?$")


def msiinfo(*args, binary=False):
    out = subprocess.run([ARGS["msiinfo"], *args], check=True, capture_output=True, timeout=60).stdout
    return out if binary else out.decode("utf-8")


def rows(name):
    """Every row as a list of its cells; msiinfo writes three header lines."""
    return [line.split("\t") for line in msiinfo("export", ARGS["msi"], name).splitlines()[3:]]


def table(name):
    """{first column: [other columns]}, for a table keyed by its first column."""
    return {cells[0]: cells[1:] for cells in rows(name)}


def long_name(name):
    """The long name of a "short|long" pair."""
    return name.rpartition("|")[2]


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
        self.assertEqual(["ManufacturerFolder", "TovrinGenerateSBInvSVC"],
                         [directories["INSTALLDIR"][0], long_name(directories["INSTALLDIR"][1])])
        self.assertEqual(["INSTALLDIR", "docs"], directories["DocsFolder"])
        components = table("Component")
        files = {long_name(row[1]): components[row[0]][1] for row in table("File").values()}
        self.assertEqual({"TovrinGenerateSBInvSVC.EXE": "INSTALLDIR", "README.md": "INSTALLDIR",
                          "ADMINISTRATION.md": "DocsFolder"}, files)
        # The maker's folder goes on removal.
        self.assertEqual([["ManufacturerFolder", "", "ManufacturerFolder", "2"]], list(table("RemoveFile").values()))

    def test_the_rollback_copy_is_the_installed_exe(self):
        with open(ARGS["exe"], "rb") as f:
            self.assertEqual(f.read(), msiinfo("extract", ARGS["msi"], "Binary.ServiceExeCopy", binary=True))

    def test_custom_actions_run_deferred_without_impersonation_and_are_checked(self):
        actions = table("CustomAction")
        for name, (kind, source, target, rollback) in CUSTOM_ACTIONS.items():
            with self.subTest(action=name):
                action_type = int(actions[name][0])
                self.assertEqual(kind, action_type & SOURCE_AND_KIND)
                self.assertEqual([source, target], actions[name][1:3])
                self.assertTrue(action_type & IN_SCRIPT, "deferred: in the script")
                self.assertTrue(action_type & NO_IMPERSONATE)
                self.assertEqual(rollback, bool(action_type & ROLLBACK))
                self.assertFalse(action_type & (CONTINUE | ASYNC), "waited for, result checked")
        # Immediate: no script bit, and no no-impersonation bit, which only a deferred action may
        # carry (ICE68).
        for name, (kind, source, target) in IMMEDIATE_ACTIONS.items():
            with self.subTest(action=name):
                self.assertEqual([str(kind), source, target], actions[name][:3])
        self.assertEqual(set(CUSTOM_ACTIONS) | set(IMMEDIATE_ACTIONS), set(actions))

    def test_the_custom_action_dll_is_the_built_one(self):
        with open(ARGS["dll"], "rb") as f:
            self.assertEqual(f.read(), msiinfo("extract", ARGS["msi"], "Binary.ServiceActions", binary=True))

    def test_sequence_checks_first_and_removes_the_old_product_inside_the_transaction_after_the_stop(self):
        sequence = {k: (v[0], int(v[1])) for k, v in table("InstallExecuteSequence").items()}
        order = ["AppSearch", "LaunchConditions", "FileCost", "UseRememberedInstallDir", "CostFinalize",
                 "SetInstallLocation", "CheckServiceSettings", "InstallValidate", "WaitForJobRun",
                 "InstallInitialize", "RemoveExistingProducts", "RestoreService", "StopServiceAndWait",
                 "ProcessComponents",
                 "RemoveServiceSettings", "UnregisterService", "RemoveFiles", "InstallFiles",
                 "UndoRegisterService", "RegisterService", "ApplyServiceSettings", "WriteRegistryValues",
                 "PublishProduct", "UndoStartServiceAtEnd", "StartServiceAtEnd", "InstallFinalize"]
        numbers = [sequence[a][1] for a in order]
        self.assertEqual(sorted(numbers), numbers)
        self.assertEqual(len(set(numbers)), len(numbers))
        # Inside the transaction, so that a failed upgrade brings the old product back, with
        # nothing between it and InstallInitialize (Windows' error 2613 otherwise).
        self.assertEqual(sequence["InstallInitialize"][1] + 1, sequence["RemoveExistingProducts"][1])
        for undo, action in UNDOES.items():
            self.assertEqual(sequence[undo][1] + 1, sequence[action][1], undo + " right before " + action)
        for action, condition in CONDITIONS.items():
            self.assertEqual(condition, sequence[action][0], action)
        # A user interface costs on the client first and hands INSTALLDIR on: the remembered
        # folder is set before that costing too (Wine's tests run without one).
        ui = {k: (v[0], int(v[1])) for k, v in table("InstallUISequence").items()}
        self.assertEqual(CONDITIONS["UseRememberedInstallDir"], ui["UseRememberedInstallDir"][0])
        self.assertLess(ui["FileCost"][1], ui["UseRememberedInstallDir"][1])
        self.assertLess(ui["UseRememberedInstallDir"][1], ui["CostFinalize"][1])
        # The package stops the service itself and waits for its job run: no ServiceControl
        # row with its 30-second limit, and no Restart Manager.
        self.assertEqual({}, table("ServiceControl"))
        properties = {k: v[0] for k, v in table("Property").items()}
        self.assertEqual("Disable", properties["MSIRESTARTMANAGERCONTROL"])

    def test_upgrade_rows_replace_every_lower_or_equal_build_and_find_a_higher_one(self):
        by_property = {}
        for cells in rows("Upgrade"):
            self.assertEqual(UPGRADE_CODE, cells[0])
            by_property[cells[6]] = cells[1:]
        older = by_property["OLDERVERSIONFOUND"]
        self.assertEqual(["0.0.0", ARGS["version"], ""], older[0:3])
        self.assertEqual(MIN_INCLUSIVE | MAX_INCLUSIVE, int(older[3]), "the same first three fields replace too")
        newer = by_property["NEWERVERSIONFOUND"]
        self.assertEqual([ARGS["version"], "", ""], newer[0:3])
        self.assertEqual(ONLY_DETECT, int(newer[3]), "a higher version is only found, never removed")
        conditions = table("LaunchCondition")
        self.assertIn("NOT NEWERVERSIONFOUND", conditions)
        self.assertIn("newer version", conditions["NOT NEWERVERSIONFOUND"][0])
        properties = {k: v[0] for k, v in table("Property").items()}
        secure = properties["SecureCustomProperties"].split(";")
        for name in ("OLDERVERSIONFOUND", "NEWERVERSIONFOUND", "INSTALLDIR", "INTERVAL", "STARTTYPE", "START",
                     "STOPTIMEOUT", "REMEMBEREDINSTALLDIR", "REMEMBEREDSTOPTIMEOUT"):
            self.assertIn(name, secure)
        # Given, else remembered, else the default: well below the two hours after which
        # deployment tools commonly give up on an install.
        self.assertNotIn("STOPTIMEOUT", properties)
        self.assertEqual("1800", properties["DefaultStopTimeout"])

    def test_an_unelevated_install_is_refused_with_a_message(self):
        conditions = table("LaunchCondition")
        self.assertIn("Privileged", conditions)
        self.assertIn("administrator", conditions["Privileged"][0])
        # Privileged only when elevated: a member of Administrators without elevation is refused
        # at once on Windows too (Wine has no elevation).
        properties = {k: v[0] for k, v in table("Property").items()}
        self.assertEqual("1", properties["MSIUSEREALADMINDETECTION"])

    def test_programs_and_features_offers_removal_and_repair_only(self):
        properties = {k: v[0] for k, v in table("Property").items()}
        self.assertEqual("1", properties["ARPNOMODIFY"])
        self.assertNotIn("ARPNOREPAIR", properties)
        self.assertNotIn("ARPNOREMOVE", properties)
        features = table("Feature")
        self.assertEqual(["Service"], list(features))
        self.assertEqual("TovrinGenerateSBInvSVC service", features["Service"][1])

    def test_the_install_folder_and_the_stop_limit_are_remembered(self):
        locators = table("RegLocator")
        self.assertEqual(["2", REMEMBERED_KEY, "InstallDir", "2"], locators["RememberedInstallDir"])
        self.assertEqual(["2", REMEMBERED_KEY, "StopTimeout", "2"], locators["RememberedStopTimeout"])
        self.assertEqual({"REMEMBEREDINSTALLDIR": ["RememberedInstallDir"],
                          "REMEMBEREDSTOPTIMEOUT": ["RememberedStopTimeout"]}, table("AppSearch"))
        registry = sorted(table("Registry").values())
        self.assertEqual([["2", REMEMBERED_KEY, "InstallDir", "[INSTALLDIR]", "InstallDirRecord"],
                          ["2", REMEMBERED_KEY, "StopTimeout", "[STOPTIMEOUT]", "InstallDirRecord"]], registry)

    def test_the_exe_row_carries_its_version_and_language_and_no_hash(self):
        files = table("File")
        exe = files["ServiceExe"]
        self.assertEqual(ARGS["file_version"], exe[3], "the exe's fixed file version")
        self.assertEqual("1033", exe[4])
        # The one version CMake gives is the exe's own too (VS_FIXEDFILEINFO, after its signature).
        with open(ARGS["exe"], "rb") as f:
            data = f.read()
        at = data.find(struct.pack("<I", 0xFEEF04BD))
        self.assertNotEqual(-1, at, "the exe has a version block")
        ms, ls = struct.unpack_from("<II", data, at + 8)
        self.assertEqual(ARGS["file_version"], "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
        hashes = table("MsiFileHash")
        self.assertNotIn("ServiceExe", hashes, "a hash row is for unversioned files only")
        for name in ("Readme", "Guide"):
            self.assertIn(name, hashes)
            self.assertEqual("", files[name][3])

    def test_every_long_name_has_a_short_name(self):
        names = [cells[1] for cells in table("File").values()]
        names += [cells[1] for key, cells in table("Directory").items() if key not in ("TARGETDIR",
                                                                                         "ProgramFilesFolder")]
        for name in names:
            with self.subTest(name=name):
                short, _, long = name.rpartition("|")
                self.assertRegex(short or long, SHORT_NAME)
                if short:
                    self.assertNotRegex(long, SHORT_NAME, "a short name only where the long one is not one")

if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    ARGS = dict(zip(["msiinfo", "msi", "version", "file_version", "exe", "dll"], sys.argv[1:]))
    unittest.main(argv=sys.argv[:1], verbosity=2)

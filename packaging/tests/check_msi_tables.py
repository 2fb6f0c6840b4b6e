"""Reads the MSI's tables back with msiinfo, a reader that shares no code with the wixl that
wrote them, and checks them against Windows Installer's documented rules that bear on this
package (RULES, each also seen failing on a copy of the package patched to break it) and against
what the package itself promises: a per-machine 32-bit package whose custom actions run the
package's own DLL (which runs the installed exe), deferred, without impersonation, with their
results checked, undone by rollback actions scheduled before them; the old product removed
inside the new one's transaction, right after InstallInitialize; the stop following the exe's
component; the tables Windows' own tools read. Wine's msiexec enforces none of these rules and
runs much differently (WINE_DOES_NOT_SHOW), so they are checked here.

Usage: check_msi_tables.py MSIINFO MSIBUILD MSIEXTRACT MSI VERSION FILE_VERSION EXE DLL
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ARGS = None

UPGRADE_CODE = "{E98CB604-AC7E-4DC7-8872-E4173FA4B920}"
SERVICE_NAME = "Marl Orvanta Generate Self Billed Invoice Service"
REMEMBERED_KEY = "SOFTWARE\\Orvanta\\TovrinGenerateSBInvSVC"

# Custom action type bits.
DLL_FROM_BINARY = 1
EXE_FROM_BINARY = 2
SET_PROPERTY = 51
SET_DIRECTORY = 35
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
    # From the package's own copy of the exe, so that a removal does not need the installed one.
    "UnregisterService": (EXE_FROM_BINARY, "ServiceExeCopy", "-UnregServer", False),
    "ConfirmServiceRemoved": (DLL_FROM_BINARY, "ServiceActions", "ConfirmServiceRemoved", False),
    "RegisterService": (DLL_FROM_BINARY, "ServiceActions", "RegisterService", False),
    "UndoRegisterService": (EXE_FROM_BINARY, "ServiceExeCopy", "-UnregServer", True),
    "ApplyServiceSettings": (DLL_FROM_BINARY, "ServiceActions", "ApplyServiceSettings", False),
    "StartServiceAtEnd": (DLL_FROM_BINARY, "ServiceActions", "StartServiceAtEnd", False),
    "UndoStartServiceAtEnd": (DLL_FROM_BINARY, "ServiceActions", "UndoStartServiceAtEnd", True),
}
# Waited for, but their exit code is not what counts: ConfirmServiceRemoved, right after it,
# judges what -UnregServer left (it fails where the entry had gone already).
EXIT_CODE_IGNORED = {"UnregisterService"}
# Immediate actions: they only read or set a property, before anything changes. (kind, source,
# target)
IMMEDIATE_ACTIONS = {
    "CheckServiceSettings": (DLL_FROM_BINARY, "ServiceActions", "CheckServiceSettings"),
    "WaitForJobRun": (DLL_FROM_BINARY, "ServiceActions", "WaitForJobRun"),
    "UseRememberedInstallDir": (SET_PROPERTY, "INSTALLDIR", "[REMEMBEREDINSTALLDIR]"),
    "SetInstallLocation": (SET_PROPERTY, "ARPINSTALLLOCATION", "[INSTALLDIR]"),
}
# Each rollback action and the one it undoes, which it directly precedes in the sequence.
# RestoreService, written before the package's own stop, runs after every other rollback action
# of the package; in an upgrade the old product's own rollback follows it.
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
    # Not for an entry of another exe, which the removal leaves alone.
    "UnregisterService": REMOVING_FOR_GOOD + " AND NOT ServiceEntryForeign",
    "ConfirmServiceRemoved": REMOVING_FOR_GOOD + " AND NOT ServiceEntryForeign",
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


def rows(name, msi=None):
    """Every row as a list of its cells; msiinfo writes three header lines."""
    return [line.split("\t") for line in msiinfo("export", msi or ARGS["msi"], name).splitlines()[3:]]


def table(name, msi=None):
    """{first column: [other columns]}, for a table keyed by its first column."""
    return {cells[0]: cells[1:] for cells in rows(name, msi)}


def long_name(name):
    """The long name of a "short|long" pair."""
    return name.rpartition("|")[2]


def file_version(data):
    """The fixed file version of a PE file's version resource (VS_FIXEDFILEINFO, after its
    signature), as a tuple; None for a file without one."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if not data.startswith(b"MZ") or at == -1:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def version_tuple(text):
    return tuple(int(field) for field in text.split(".")) if text else None


# Windows Installer's rules, as its documentation gives them, checked on any package's tables.
# Each check takes a package's path and returns what breaks its rule (nothing: it holds).
# Wine's msiexec checks none of them (PLATFORM.md): a package that breaks one runs there.

# The standard actions that write to the execution script, of those a package can sequence
# after InstallInitialize: every one of them but the ones that only read or decide.
SCRIPT_FREE_STANDARD = {"InstallInitialize", "InstallExecute", "InstallExecuteAgain", "InstallFinalize",
                        "RemoveExistingProducts"}
# Allowed only with a user interface or before the costing; never in the script.
SEARCH_SECTION = ["FindRelatedProducts", "AppSearch", "CCPSearch", "RMCCPSearch", "LaunchConditions",
                  "ValidateProductID"]
# The relative order ICE27 requires of the standard actions (where a package has both).
STANDARD_ORDER = ["CostInitialize", "FileCost", "CostFinalize", "MigrateFeatureStates", "InstallValidate",
                  "InstallInitialize", "ProcessComponents", "UnpublishFeatures", "RemoveRegistryValues",
                  "RemoveFiles", "InstallFiles", "WriteRegistryValues", "RegisterUser", "RegisterProduct",
                  "PublishFeatures", "PublishProduct", "InstallFinalize"]
# What a deferred action can read through its handle [Obtaining Context Information for
# Deferred Execution Custom Actions]; everything else comes in its CustomActionData.
DEFERRED_PROPERTIES = {"CustomActionData", "ProductCode", "UserSID"}
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "custom-actions")


def sequence_of(msi, name="InstallExecuteSequence"):
    return {action: (cells[0], int(cells[1])) for action, cells in table(name, msi).items()}


def in_script(action_type):
    return bool(action_type & IN_SCRIPT)


def custom_types(msi):
    return {action: int(cells[0]) for action, cells in table("CustomAction", msi).items()}


def rule_remove_existing_products(msi):
    """RemoveExistingProducts between InstallValidate and InstallInitialize; right after
    InstallInitialize, or later with nothing between them that writes to the script; between
    InstallExecute (or InstallExecuteAgain) and InstallFinalize; or after InstallFinalize."""
    sequence = sequence_of(msi)
    if "RemoveExistingProducts" not in sequence:
        return []
    at = sequence["RemoveExistingProducts"][1]
    number = {a: n for a, (_, n) in sequence.items()}
    if number["InstallValidate"] < at < number["InstallInitialize"] or at > number["InstallFinalize"]:
        return []
    executes = [number[a] for a in ("InstallExecute", "InstallExecuteAgain") if a in number]
    if any(n < at < number["InstallFinalize"] for n in executes):
        return []
    if at < number["InstallInitialize"]:
        return ["RemoveExistingProducts at %d, before InstallValidate" % at]
    types = custom_types(msi)
    writers = sorted(a for a, n in number.items() if number["InstallInitialize"] < n < at and
                     (in_script(types[a]) if a in types else a not in SCRIPT_FREE_STANDARD))
    return ["%s writes to the script before RemoveExistingProducts (error 2613)" % a for a in writers]


def rule_in_script_actions_inside_the_transaction(msi):
    """Every deferred, rollback and commit action between InstallInitialize and InstallFinalize
    of the execute sequence, and in no other sequence."""
    types = custom_types(msi)
    faults = []
    for name in ("InstallExecuteSequence", "InstallUISequence", "AdminExecuteSequence", "AdvtExecuteSequence"):
        sequence = sequence_of(msi, name)
        for action, (_, n) in sorted(sequence.items()):
            if action not in types or not in_script(types[action]):
                continue
            inside = name == "InstallExecuteSequence" and \
                sequence["InstallInitialize"][1] < n < sequence["InstallFinalize"][1]
            if not inside:
                faults.append("%s (in the script) at %d of %s, outside InstallInitialize..InstallFinalize (error "
                              "2762)" % (action, n, name))
    return faults


def rule_no_impersonate_only_in_script(msi):
    """The no-impersonate bit only on deferred, rollback and commit actions."""
    return ["%s is immediate but carries the no-impersonate bit" % a
            for a, t in sorted(custom_types(msi).items()) if t & NO_IMPERSONATE and not in_script(t)]


def rule_directory_setters(msi):
    """A property action (51) that sets a folder of the Directory table before CostFinalize; a
    folder action (35) after it."""
    directories = table("Directory", msi)
    actions = table("CustomAction", msi)
    faults = []
    for name in ("InstallExecuteSequence", "InstallUISequence"):
        sequence = sequence_of(msi, name)
        if "CostFinalize" not in sequence:
            continue
        cost_finalize = sequence["CostFinalize"][1]
        for action, (_, n) in sorted(sequence.items()):
            if action not in actions:
                continue
            kind = int(actions[action][0]) & SOURCE_AND_KIND
            if kind == SET_PROPERTY and actions[action][1] in directories and n > cost_finalize:
                faults.append("%s sets the folder %s after CostFinalize in %s" % (action, actions[action][1], name))
            if kind == SET_DIRECTORY and n < cost_finalize:
                faults.append("%s (type 35) before CostFinalize in %s" % (action, name))
    return faults


def rule_standard_order(msi):
    """The standard actions in their sections and in the order they depend on each other."""
    sequence = sequence_of(msi)
    number = {a: n for a, (_, n) in sequence.items()}
    present = [a for a in STANDARD_ORDER if a in number]
    faults = ["%s at %d is not after %s at %d" % (b, number[b], a, number[a])
              for a, b in zip(present, present[1:]) if number[b] <= number[a]]
    faults += ["%s at %d, not before CostInitialize" % (a, number[a])
               for a in SEARCH_SECTION if a in number and number[a] >= number["CostInitialize"]]
    types = custom_types(msi)
    faults += ["%s at %d, after InstallFinalize" % (a, n) for a, n in sorted(number.items())
               if n > number["InstallFinalize"] and a not in types and a != "RemoveExistingProducts"]
    return faults


def rule_rollback_before_its_action(msi):
    """A rollback action counts only once the script has reached it: each before the action it
    undoes (UNDOES)."""
    sequence = sequence_of(msi)
    types = custom_types(msi)
    faults = []
    for action, action_type in sorted(types.items()):
        if not action_type & ROLLBACK or action not in sequence:
            continue
        undone = UNDOES.get(action)
        if undone is None:
            faults.append("%s undoes no action named in UNDOES" % action)
        elif undone in sequence and sequence[action][1] >= sequence[undone][1]:
            faults.append("%s at %d is not before %s at %d" % (action, sequence[action][1], undone,
                                                               sequence[undone][1]))
    return faults


def rule_versioned_file_rows_above_their_resources(msi):
    """A versioned file is copied only where the installed one is older than its File row says
    (File Versioning Rules): every file with a version resource carries a File row version above
    it, or an upgrade keeps the old file and then removes it with the old product."""
    faults = []
    with tempfile.TemporaryDirectory() as unpacked:
        subprocess.run([ARGS["msiextract"], "-C", unpacked, msi], check=True, capture_output=True, timeout=60)
        found = {}
        for folder, _, names in os.walk(unpacked):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    found[name.lower()] = file_version(f.read())
    for key, cells in sorted(table("File", msi).items()):
        resource = found.get(long_name(cells[1]).lower())
        row = version_tuple(cells[3])
        if resource is not None and (row is None or row <= resource):
            faults.append("%s: File row version %r, not above its version resource %s" %
                          (key, cells[3], ".".join(map(str, resource))))
    return faults


def action_sources():
    """{file name: text} of the custom actions' source folder."""
    sources = {}
    for name in os.listdir(SOURCE_DIR):
        with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
            sources[name] = f.read()
    return sources


def entry_sources(entry, sources):
    """The source file (of sources: {name: text}) that defines a DLL entry, and the package's own
    headers it includes but the one that all its files share."""
    files = [name for name, text in sorted(sources.items())
             if re.search(r'extern "C" UINT __stdcall %s\(' % re.escape(entry), text)]
    for name in files:
        for header in re.findall(r'#include "([^"/]+\.h)"', sources[name]):
            if header not in files and header != "ServiceActions.h":
                files.append(header)
    return files


def rule_deferred_actions_read_only_their_data(msi):
    """A deferred action reads only CustomActionData, ProductCode and UserSID: checked in the
    source of every DLL entry that the package runs in the script."""
    actions = table("CustomAction", msi)
    all_sources = action_sources()
    faults = []
    for action, cells in sorted(actions.items()):
        action_type = int(cells[0])
        if not in_script(action_type) or action_type & SOURCE_AND_KIND != DLL_FROM_BINARY:
            continue
        sources = entry_sources(cells[2], all_sources)
        if not sources:
            faults.append("%s: no source defines %s" % (action, cells[2]))
        for name in sources:
            for argument in re.findall(r"\b(?:GetProperty|MsiGetPropertyW|MsiGetPropertyA)\(\s*\w+\s*,\s*([^,]+),",
                                       all_sources[name]):
                read = re.fullmatch(r'L?"([^"]*)"', argument.strip())
                if read is None or read.group(1) not in DEFERRED_PROPERTIES:
                    faults.append("%s (%s, in %s) reads %s" % (action, cells[2], name, argument.strip()))
    return faults


# (the rule, where Windows Installer's documentation gives it, its check, and a patch that
# breaks it on a copy of the package: msibuild queries)
RULES = [
    ("RemoveExistingProducts right after InstallInitialize, with no script-writing action between",
     "RemoveExistingProducts action, sequence restrictions; ICE63", rule_remove_existing_products,
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1504 WHERE `Action` = 'RemoveExistingProducts'"]),
    ("every deferred, rollback and commit action between InstallInitialize and InstallFinalize", "ICE77",
     rule_in_script_actions_inside_the_transaction,
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 6601 WHERE `Action` = 'StartServiceAtEnd'"]),
    ("no immediate action with the no-impersonate bit", "ICE68", rule_no_impersonate_only_in_script,
     ["UPDATE `CustomAction` SET `Type` = %d WHERE `Action` = 'CheckServiceSettings'" %
      (DLL_FROM_BINARY | NO_IMPERSONATE)]),
    ("directory setters before CostFinalize", "ICE12", rule_directory_setters,
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1003 WHERE `Action` = 'UseRememberedInstallDir'"]),
    ("the standard actions in their required order", "ICE27", rule_standard_order,
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 3450 WHERE `Action` = 'InstallFiles'"]),
    ("every rollback action before the action it undoes", "Rollback Custom Actions",
     rule_rollback_before_its_action,
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 4003 WHERE `Action` = 'UndoRegisterService'"]),
    ("every versioned file's File row version above its version resource",
     "File Versioning Rules; Both Files Have a Version", rule_versioned_file_rows_above_their_resources,
     ["UPDATE `File` SET `Version` = '%s' WHERE `File` = 'ServiceExe'" % "1.0.0.1"]),
    ("a deferred action reads only its CustomActionData and the properties handed to deferred actions",
     "Obtaining Context Information for Deferred Execution Custom Actions",
     rule_deferred_actions_read_only_their_data,
     ["UPDATE `CustomAction` SET `Target` = 'CheckServiceSettings' WHERE `Action` = 'ApplyServiceSettings'"]),
]

# What Windows Installer does that Wine's msiexec does not show, and what stands in for it here
# (a rule above, or a test of this file).
WINE_DOES_NOT_SHOW = [
    ("stops an install whose RemoveExistingProducts follows a script-writing action (2613)",
     "rule_remove_existing_products"),
    ("removes the old product inside the new one's transaction, so that a failed upgrade brings it back "
     "(Wine removes it at once, in a child msiexec, committed)",
     "test_sequence_checks_first_and_removes_the_old_product_right_after_install_initialize"),
    ("fails an in-script action outside InstallInitialize..InstallFinalize (2762)",
     "rule_in_script_actions_inside_the_transaction"),
    ("refuses an immediate action with the no-impersonate bit", "rule_no_impersonate_only_in_script"),
    ("runs immediate actions with the installing user's token, which may wait for the job gate the "
     "LocalSystem service made but not set it (Wine has no access checks)",
     "test_immediate_actions_never_take_the_job_gate"),
    ("lets a folder property set after CostFinalize take no effect", "rule_directory_setters"),
    ("requires the standard actions' order", "rule_standard_order"),
    ("runs only the rollback actions the script reached before the failure (Wine runs every one written)",
     "rule_rollback_before_its_action"),
    ("copies a versioned file only where the installed one is older than its File row (Wine overwrites an "
     "equal version, and ignores the File row's)", "rule_versioned_file_rows_above_their_resources"),
    ("hands a deferred action only CustomActionData, ProductCode and UserSID",
     "rule_deferred_actions_read_only_their_data"),
    ("sets UPGRADINGPRODUCTCODE in the old product's removal, which so keeps the service entry and the "
     "settings", "test_sequence_checks_first_and_removes_the_old_product_right_after_install_initialize"),
    ("leaves a plain re-run's components alone, and so a running service",
     "test_sequence_checks_first_and_removes_the_old_product_right_after_install_initialize"),
    ("stops the service in an upgrade with the old product's own stop, inside the transaction, after the new "
     "package's wait before InstallInitialize (Wine runs the old product's removal and its wait at once, in a "
     "child msiexec)", "test_sequence_checks_first_and_removes_the_old_product_right_after_install_initialize"),
    ("compares only three version fields (a fourth-field downgrade is the package's own check)",
     "test_upgrade_rows_replace_every_lower_or_equal_build_and_find_a_higher_one"),
    ("refuses an unelevated administrator", "test_an_unelevated_install_is_refused_with_a_message"),
    ("rolls a failed upgrade back in the script's reverse order: the new package's actions first, while "
     "the old exe is not back yet, then the old product's removal, whose own rollback restarts the "
     "service from the old exe (Wine has committed the old product's removal long before)",
     "test_a_rollback_stops_the_failed_installations_process_first_and_starts_nothing_before_the_old_removal"),
    ("stops a service of a ServiceControl row with a 30 s limit, and the Restart Manager with its own",
     "test_sequence_checks_first_and_removes_the_old_product_right_after_install_initialize"),
]


def patched_copy(folder, queries):
    """A copy of the package in folder with the msibuild queries applied."""
    copy = os.path.join(folder, "patched.msi")
    shutil.copyfile(ARGS["msi"], copy)
    for query in queries:
        subprocess.run([ARGS["msibuild"], copy, "-q", query], check=True, capture_output=True, timeout=60)
    return copy


class RulesOfWindowsInstaller(unittest.TestCase):
    def test_the_built_package_keeps_every_rule(self):
        for rule, source, check, _ in RULES:
            with self.subTest(rule=rule, source=source):
                self.assertEqual([], check(ARGS["msi"]))

    def test_each_rule_fails_on_a_copy_patched_to_break_it(self):
        for rule, source, check, patch in RULES:
            with self.subTest(rule=rule, source=source), tempfile.TemporaryDirectory() as folder:
                self.assertNotEqual([], check(patched_copy(folder, patch)), "the broken copy passes")

    def test_each_thing_wine_does_not_show_has_a_check_that_stands_in(self):
        checks = {rule.__name__ for _, _, rule, _ in RULES}
        tests = {name for cls in (Package, RulesOfWindowsInstaller) for name in dir(cls) if name.startswith("test_")}
        for what, stand_in in WINE_DOES_NOT_SHOW:
            with self.subTest(what=what):
                self.assertIn(stand_in, checks | tests)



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
        self.assertEqual({"TovrinGenerateSBInvSVC.EXE": "INSTALLDIR", "TovrinJobCheck.exe": "INSTALLDIR",
                          "README.md": "INSTALLDIR",
                          "ADMINISTRATION.md": "DocsFolder"}, files)
        # The maker's folder goes on removal.
        self.assertEqual([["ManufacturerFolder", "", "ManufacturerFolder", "2"]], list(table("RemoveFile").values()))

    def test_a_rollback_stops_the_failed_installations_process_first_and_starts_nothing_before_the_old_removal(self):
        sequence = {k: int(v[1]) for k, v in table("InstallExecuteSequence").items()}
        types = {k: int(v[0]) for k, v in table("CustomAction").items()}
        rollbacks = sorted((n, a) for a, n in sequence.items() if a in types and types[a] & ROLLBACK)
        # A rollback runs the script backwards: the last one written runs first, before any file
        # is put back, and stops a service process that the failed installation started.
        self.assertEqual("UndoStartServiceAtEnd", rollbacks[-1][1])
        # The new package's RestoreService is written after the old product's removal, so on
        # Windows it runs before that removal is undone, while the old exe is not back: it starts
        # and runs nothing where the exe is missing (FailedUpgradeKeepsTheOldVersion shows that
        # line under Wine), and the old version's own RestoreService, last of all, brings the
        # service back from the old exe.
        self.assertLess(sequence["RemoveExistingProducts"], sequence["RestoreService"])
        self.assertEqual("RestoreService", rollbacks[0][1])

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
                self.assertFalse(action_type & ASYNC, "waited for")
                self.assertEqual(name in EXIT_CODE_IGNORED, bool(action_type & CONTINUE), "result checked")
        # Immediate: no script bit, and no no-impersonation bit, which only a deferred action may
        # carry (ICE68).
        for name, (kind, source, target) in IMMEDIATE_ACTIONS.items():
            with self.subTest(action=name):
                self.assertEqual([str(kind), source, target], actions[name][:3])
        self.assertEqual(set(CUSTOM_ACTIONS) | set(IMMEDIATE_ACTIONS), set(actions))

    def test_immediate_actions_never_take_the_job_gate(self):
        # An immediate action runs with the installing user's token: a wait on the service's
        # auto-reset gate would take it, and the user may not set it again. The wait before the
        # transaction reads the job's status record instead.
        sources = action_sources()
        for action, (kind, _, entry) in IMMEDIATE_ACTIONS.items():
            if kind != DLL_FROM_BINARY:
                continue
            files = entry_sources(entry, sources)
            self.assertNotEqual([], files, entry)
            for name in files:
                with self.subTest(action=action, source=name):
                    self.assertNotRegex(sources[name], r"kJobGateName|OpenEvent", "the job gate")

    def test_the_custom_action_dll_is_the_built_one(self):
        with open(ARGS["dll"], "rb") as f:
            self.assertEqual(f.read(), msiinfo("extract", ARGS["msi"], "Binary.ServiceActions", binary=True))

    def test_sequence_checks_first_and_removes_the_old_product_right_after_install_initialize(self):
        sequence = {k: (v[0], int(v[1])) for k, v in table("InstallExecuteSequence").items()}
        order = ["AppSearch", "LaunchConditions", "FileCost", "UseRememberedInstallDir", "CostFinalize",
                 "SetInstallLocation", "CheckServiceSettings", "InstallValidate", "WaitForJobRun",
                 "InstallInitialize", "RemoveExistingProducts", "RestoreService", "StopServiceAndWait",
                 "ProcessComponents", "RemoveServiceSettings", "UnregisterService", "ConfirmServiceRemoved",
                 "RemoveFiles", "InstallFiles",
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
        # CheckServiceSettings refuses it, with its version on a line of the log's one search;
        # a launch condition's message is not in Wine's log.
        self.assertNotIn("NOT NEWERVERSIONFOUND", table("LaunchCondition"))
        properties = {k: v[0] for k, v in table("Property").items()}
        secure = properties["SecureCustomProperties"].split(";")
        for name in ("OLDERVERSIONFOUND", "NEWERVERSIONFOUND", "INSTALLDIR", "INTERVAL", "STARTTYPE", "START",
                     "STOPTIMEOUT", "REMEMBEREDINSTALLDIR", "REMEMBEREDSTOPTIMEOUT", "REMEMBEREDSTARTTYPE"):
            self.assertIn(name, secure)
        # Given, else remembered, else the default: well below the two hours after which
        # deployment tools commonly give up on an install.
        self.assertNotIn("STOPTIMEOUT", properties)
        self.assertEqual("1800", properties["DefaultStopTimeout"])

    def test_an_unelevated_install_is_refused_with_a_message(self):
        conditions = table("LaunchCondition")
        self.assertIn("Privileged", conditions)
        self.assertIn("administrator", conditions["Privileged"][0])
        # A refusal, on the line of the log's one search.
        self.assertTrue(conditions["Privileged"][0].startswith("TovrinGenerateSBInvSVC: error: "))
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

    def test_the_install_folder_the_stop_limit_and_the_start_type_are_remembered(self):
        locators = table("RegLocator")
        self.assertEqual(["2", REMEMBERED_KEY, "InstallDir", "2"], locators["RememberedInstallDir"])
        self.assertEqual(["2", REMEMBERED_KEY, "StopTimeout", "2"], locators["RememberedStopTimeout"])
        self.assertEqual(["2", REMEMBERED_KEY, "StartType", "2"], locators["RememberedStartType"])
        self.assertEqual({"REMEMBEREDINSTALLDIR": ["RememberedInstallDir"],
                          "REMEMBEREDSTOPTIMEOUT": ["RememberedStopTimeout"],
                          "REMEMBEREDSTARTTYPE": ["RememberedStartType"]}, table("AppSearch"))
        registry = sorted(table("Registry").values())
        self.assertEqual([["2", REMEMBERED_KEY, "InstallDir", "[INSTALLDIR]", "InstallDirRecord"],
                          ["2", REMEMBERED_KEY, "StartType", "[STARTTYPE]", "InstallDirRecord"],
                          ["2", REMEMBERED_KEY, "StopTimeout", "[STOPTIMEOUT]", "InstallDirRecord"]], registry)

    def test_the_exe_row_carries_the_product_version_and_language_and_no_hash(self):
        files = table("File")
        exe = files["ServiceExe"]
        # The product version, which rises with each release, so that every upgrade and repair
        # copies the exe (rule_versioned_file_rows_above_their_resources); the exe's own version
        # resource stays the one fixed version CMake gives.
        self.assertEqual(ARGS["version"], exe[3])
        self.assertEqual("1033", exe[4])
        with open(ARGS["exe"], "rb") as f:
            resource = file_version(f.read())
        self.assertIsNotNone(resource, "the exe has a version block")
        self.assertEqual(ARGS["file_version"], ".".join(map(str, resource)))
        hashes = table("MsiFileHash")
        self.assertNotIn("ServiceExe", hashes, "a hash row is for unversioned files only")
        # The job check's row follows the same rule: its version resource is the fixed one too.
        self.assertEqual([ARGS["version"], "1033"], files["CheckExe"][3:5])
        self.assertNotIn("CheckExe", hashes)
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

    def test_no_two_files_of_a_folder_share_a_short_name(self):
        # Two files with one 8.3 name in one folder: the second overwrites the first where
        # short names are used.
        components = table("Component")
        seen = {}
        for key, cells in table("File").items():
            short, _, long = cells[1].rpartition("|")
            name = (components[cells[0]][1], (short or long).upper())
            with self.subTest(file=long):
                self.assertNotIn(name, seen, "%s has the short name of %s" % (long, seen.get(name)))
            seen[name] = long

if __name__ == "__main__":
    if len(sys.argv) != 9:
        sys.exit(__doc__)
    ARGS = dict(zip(["msiinfo", "msibuild", "msiextract", "msi", "version", "file_version", "exe", "dll"],
                    sys.argv[1:]))
    unittest.main(argv=sys.argv[:1], verbosity=2)

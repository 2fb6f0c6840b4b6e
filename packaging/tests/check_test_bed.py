"""Checks the package test bed's own packages against the release package: the release
package's bin folder holds it alone (a newcomer who takes the one MSI there takes the release),
and every package has a package code of its own. Windows runs a package whose code it has
cached from its cache, not from the file given: a failing copy with the release package's code
would run the release package in a repair, and its failure could not be tested.

Usage: check_test_bed.py MSIINFO RELEASE_MSI TEST_MSI...
"""
import os
import re
import subprocess
import sys
import unittest

ARGS = None


def package_code(msi):
    summary = subprocess.run([ARGS["msiinfo"], "suminfo", msi], check=True, capture_output=True,
                             timeout=60).stdout.decode("utf-8")
    return re.search(r"^Revision number \(UUID\): (\{[0-9A-F-]+\})$", summary, re.MULTILINE).group(1)


class TestBed(unittest.TestCase):
    def test_the_bin_folder_holds_the_release_package_alone(self):
        folder = os.path.dirname(ARGS["release"])
        self.assertEqual([os.path.basename(ARGS["release"])],
                         sorted(name for name in os.listdir(folder) if name.lower().endswith(".msi")))
        for msi in ARGS["tests"]:
            self.assertNotEqual(os.path.abspath(folder), os.path.abspath(os.path.dirname(msi)), msi)

    def test_every_package_has_a_package_code_of_its_own(self):
        codes = {}
        for msi in [ARGS["release"]] + ARGS["tests"]:
            code = package_code(msi)
            self.assertNotIn(code, codes, "%s has the package code of %s" % (msi, codes.get(code)))
            codes[code] = msi


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ARGS = {"msiinfo": sys.argv[1], "release": sys.argv[2], "tests": sys.argv[3:]}
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""Makes the ZIP with cpack into a folder of its own, unpacks it and checks that it holds
exactly the exe and the documents below one top folder, the exe byte for byte the built one, and
that the SHA-256 checksum file beside it matches it.

Usage: check_zip.py CPACK CPACK_CONFIG BUILT_EXE PACKAGE_NAME SOURCE_DIR
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None


class ZipPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([ARGS["cpack"], "--config", ARGS["config"], "-B", cls.tmp.name],
                       check=True, stdout=subprocess.DEVNULL, timeout=100)
        cls.path = os.path.join(cls.tmp.name, ARGS["name"] + ".zip")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_named_after_the_product_version(self):
        self.assertEqual([ARGS["name"] + ".zip"],
                         [f for f in os.listdir(self.tmp.name) if f.endswith(".zip")])

    def test_a_sha256_checksum_file_names_the_zip_and_its_hash(self):
        with open(self.path + ".sha256", encoding="ascii") as f:
            digest, name = f.read().split()
        with open(self.path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        self.assertEqual(ARGS["name"] + ".zip", name)

    def test_holds_exactly_the_exe_and_the_documents(self):
        top = ARGS["name"] + "/"
        with zipfile.ZipFile(self.path) as archive:
            files = sorted(n for n in archive.namelist() if not n.endswith("/"))
            folders = sorted(n for n in archive.namelist() if n.endswith("/"))
        self.assertEqual(sorted([top + "TovrinGenerateSBInvSVC.EXE", top + "README.md",
                                 top + "docs/ADMINISTRATION.md"]), files)
        self.assertEqual(set(), set(folders) - {top, top + "docs/"})

    def test_contents_are_the_built_and_written_files_byte_for_byte(self):
        top = ARGS["name"] + "/"
        expected = {
            top + "TovrinGenerateSBInvSVC.EXE": ARGS["exe"],
            top + "README.md": os.path.join(ARGS["source"], "README.md"),
            top + "docs/ADMINISTRATION.md": os.path.join(ARGS["source"], "docs", "ADMINISTRATION.md"),
        }
        with zipfile.ZipFile(self.path) as archive:
            self.assertIsNone(archive.testzip())
            for member, original in expected.items():
                with open(original, "rb") as f:
                    self.assertEqual(f.read(), archive.read(member), member)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    ARGS = dict(zip(["cpack", "config", "exe", "name", "source"], sys.argv[1:]))
    unittest.main(argv=sys.argv[:1], verbosity=2)

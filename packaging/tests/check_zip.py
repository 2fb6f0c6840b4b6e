"""Makes the ZIP with cpack into a folder of its own, unpacks it and checks that it holds
exactly the exe, the job check and the administrator's documents below one top folder, the
programs byte for byte the built ones, that the README's links all lead to files in the ZIP, and
that the SHA-256 checksum file beside it matches it.

Usage: check_zip.py CPACK CPACK_CONFIG BUILT_EXE BUILT_CHECK PACKAGE_NAME SOURCE_DIR
"""
import hashlib
import os
import posixpath
import re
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

    def test_holds_exactly_the_exe_the_check_and_the_documents(self):
        top = ARGS["name"] + "/"
        with zipfile.ZipFile(self.path) as archive:
            files = sorted(n for n in archive.namelist() if not n.endswith("/"))
            folders = sorted(n for n in archive.namelist() if n.endswith("/"))
        self.assertEqual(sorted([top + "TovrinGenerateSBInvSVC.EXE", top + "TovrinJobCheck.exe", top + "README.md",
                                 top + "docs/ADMINISTRATION.md"]), files)
        self.assertEqual(set(), set(folders) - {top, top + "docs/"})

    def test_contents_are_the_built_and_written_files_byte_for_byte(self):
        top = ARGS["name"] + "/"
        expected = {
            top + "TovrinGenerateSBInvSVC.EXE": ARGS["exe"],
            top + "TovrinJobCheck.exe": ARGS["check"],
            # The administrator's README, not the developers' one of the source tree.
            top + "README.md": os.path.join(ARGS["source"], "docs", "README-ADMIN.md"),
            top + "docs/ADMINISTRATION.md": os.path.join(ARGS["source"], "docs", "ADMINISTRATION.md"),
        }
        with zipfile.ZipFile(self.path) as archive:
            self.assertIsNone(archive.testzip())
            for member, original in expected.items():
                with open(original, "rb") as f:
                    self.assertEqual(f.read(), archive.read(member), member)


    def test_every_link_of_the_documents_leads_to_a_file_in_the_zip(self):
        top = ARGS["name"] + "/"
        with zipfile.ZipFile(self.path) as archive:
            names = set(archive.namelist())
            for document in (top + "README.md", top + "docs/ADMINISTRATION.md"):
                text = archive.read(document).decode("utf-8")
                # Markdown links [text](target), and the files the README names in backticks.
                targets = [t for t in re.findall(r"\]\(([^)#\s]+)", text) if "://" not in t]
                if document.endswith("README.md"):
                    targets += [t.replace("\\", "/") for t in re.findall(r"`([\w\\/.-]+\.(?:md|exe|EXE))`", text)]
                for target in targets:
                    with self.subTest(document=document, target=target):
                        folder = posixpath.dirname(document)
                        resolved = posixpath.normpath(posixpath.join(folder, target))
                        if target.startswith("docs/") and document.endswith("README.md"):
                            resolved = top + target
                        self.assertIn(resolved, names)


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    ARGS = dict(zip(["cpack", "config", "exe", "check", "name", "source"], sys.argv[1:]))
    unittest.main(argv=sys.argv[:1], verbosity=2)

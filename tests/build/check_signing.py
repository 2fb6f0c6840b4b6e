"""Makes a throw-away certificate authority and a code-signing certificate issued by it (with
openssl, in ROOT, nothing of it kept), builds the release files with it in ROOT/build and
checks them with osslsigncode against that authority: the exe, the job check, the custom-action
DLL and the MSI are signed by the certificate; the copies inside the MSI and the ZIP are the signed files;
a copy with one byte changed fails; the password is in no file of the build; a PEM certificate
and key sign as the PKCS#12 file does; a rebuild that takes the release's signatures gives the
release byte for byte; the ordinary build (UNSIGNED_BIN) is unsigned. The
signed build stays in ROOT for the groups that install it (build.signed.*), and
MSI_TEST_PROGRAM is copied beside it for them.

Usage: check_signing.py SOURCE_DIR ROOT UNSIGNED_BIN MSI_TEST_PROGRAM OSSLSIGNCODE OPENSSL MSIEXTRACT MSIINFO
"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ARGS = None
CA_NAME = "Throw-away Test Signing Authority"
SIGNER_NAME = "Orvanta Throw-away Code Signing"
PACKAGE = "TovrinGenerateSBInvSVC-2.2.210.1-win32"
EXE = "TovrinGenerateSBInvSVC.EXE"
CHECK = "TovrinJobCheck.exe"
DLL = "ServiceActions.dll"
MSI = PACKAGE + ".msi"
# Every step is bounded, and all of them together stay below the group's limit.
BUILD_SECONDS = 300
# Text that lies in what each signature covers: the version block's description (UTF-16) in the
# exe, an export's name in the DLL, and in the MSI the exe's copy in its Binary table.
COVERED = {
    EXE: "TovrinGenerateSBInvSVC Module".encode("utf-16-le"),
    CHECK: "TovrinGenerateSBInvSVC job check".encode("utf-16-le"),
    DLL: b"StopServiceAndWait",
    MSI: "TovrinGenerateSBInvSVC Module".encode("utf-16-le"),
}


def run(command, log=None, timeout=60, check=True):
    if log is None:
        return subprocess.run(command, check=check, capture_output=True, text=True, timeout=timeout)
    with open(log, "a") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        return subprocess.run(command, check=check, stdout=out, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)


def verify(path):
    """osslsigncode's verdict on PATH against the throw-away authority: (exit code, output)."""
    result = run([ARGS["osslsigncode"], "verify", "-CAfile", os.path.join(ARGS["certs"], "ca.pem"), "-in", path],
                 check=False)
    return result.returncode, result.stdout + result.stderr


def make_certificates(folder, password_file):
    """The authority, the code-signing certificate it issued and a PKCS#12 file of that
    certificate with its key, encrypted with the password in PASSWORD_FILE; the key alone,
    encrypted likewise, for the PEM route."""
    openssl = ARGS["openssl"]

    def at(name):
        return os.path.join(folder, name)

    run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"),
         "-days", "2", "-subj", "/CN=" + CA_NAME, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run([openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("signer.key"), "-out", at("signer.csr"),
         "-subj", "/CN=" + SIGNER_NAME])
    with open(at("signer.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    run([openssl, "x509", "-req", "-in", at("signer.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
         "-set_serial", "1", "-days", "2", "-extfile", at("signer.ext"), "-out", at("signer.pem")])
    run([openssl, "pkcs12", "-export", "-inkey", at("signer.key"), "-in", at("signer.pem"),
         "-certfile", at("ca.pem"), "-out", at("signer.pfx"), "-passout", "file:" + password_file])
    run([openssl, "pkey", "-in", at("signer.key"), "-aes256", "-out", at("signer-encrypted.key"),
         "-passout", "file:" + password_file])


def configure_and_build(tree, log, target, *signing):
    """Configures and builds TARGET in TREE; a failure shows the end of the build's log."""
    start = os.path.getsize(log) if os.path.exists(log) else 0
    try:
        run(["cmake", "-S", ARGS["source"], "-B", tree, "--toolchain",
             os.path.join(ARGS["source"], "cmake", "i686-w64-mingw32.cmake"), "-DCMAKE_BUILD_TYPE=Release",
             "-DHOST_BUILD_TESTS=OFF", "-DOSSLSIGNCODE_EXECUTABLE=" + ARGS["osslsigncode"],
             # The throw-away authority has no time-stamping service.
             "-DCODE_SIGNING_NO_TIMESTAMP=ON", *signing], log, 120)
        run(["cmake", "--build", tree, "--target", target, "--parallel", str(os.cpu_count() or 2)], log,
            BUILD_SECONDS)
    except subprocess.SubprocessError:
        with open(log, errors="replace") as f:
            f.seek(start)
            sys.stderr.write(f.read()[-8000:])
        raise


class SignedRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = ARGS["root"]
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(ARGS["certs"], mode=0o700)
        cls.log = os.path.join(root, "build.log")
        cls.password = secrets.token_urlsafe(24)
        cls.password_file = os.path.join(ARGS["certs"], "password")
        with open(os.open(cls.password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(cls.password)
        make_certificates(ARGS["certs"], cls.password_file)
        cls.build = os.path.join(root, "build")
        started = time.monotonic()
        configure_and_build(cls.build, cls.log, "dist",
                            "-DCODE_SIGNING_PFX=" + os.path.join(ARGS["certs"], "signer.pfx"),
                            "-DCODE_SIGNING_PASSWORD_FILE=" + cls.password_file)
        print("signed release build: %.0f s" % (time.monotonic() - started))
        shutil.copy(ARGS["msi_test_program"], os.path.join(cls.build, "bin"))
        cls.signed = {name: os.path.join(cls.build, "bin", name) for name in (EXE, CHECK, DLL, MSI)}

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_exe_the_check_the_dll_and_the_msi_are_signed_by_the_certificate(self):
        for name, path in self.signed.items():
            with self.subTest(file=name):
                rc, output = verify(path)
                self.assertEqual(0, rc, output)
                self.assertIn("Signature verification: ok", output)
                self.assertIn("Subject: /CN=" + SIGNER_NAME, output)
                self.assertIn("Issuer : /CN=" + CA_NAME, output)

    def test_the_copies_inside_the_packages_are_the_signed_files(self):
        with tempfile.TemporaryDirectory() as unpacked:
            run([ARGS["msiextract"], "-C", unpacked, self.signed[MSI]])
            for name in (EXE, CHECK):
                with self.subTest(installed=name):
                    installed = [os.path.join(d, name) for d, _, names in os.walk(unpacked) if name in names]
                    self.assertEqual(1, len(installed), installed)
                    self.assertTrue(self.read(self.signed[name]) == self.read(installed[0]),
                                    "the installed %s is not the signed one" % name)
        for stream, name in (("Binary.ServiceExeCopy", EXE), ("Binary.ServiceActions", DLL)):
            with self.subTest(stream=stream):
                copy = subprocess.run([ARGS["msiinfo"], "extract", self.signed[MSI], stream], check=True,
                                      capture_output=True, timeout=60).stdout
                self.assertTrue(self.read(self.signed[name]) == copy, stream + " is not the signed " + name)
        with zipfile.ZipFile(os.path.join(self.build, "dist", PACKAGE + ".zip")) as archive:
            for name in (EXE, CHECK):
                with self.subTest(zipped=name):
                    self.assertTrue(self.read(self.signed[name]) == archive.read(PACKAGE + "/" + name),
                                    "the ZIP's %s is not the signed one" % name)

    def test_a_copy_with_one_byte_changed_fails_verification(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, text in COVERED.items():
                with self.subTest(file=name):
                    data = bytearray(self.read(self.signed[name]))
                    at = data.find(text)
                    self.assertGreater(at, 0, "no %r in %s" % (text, name))
                    data[at] ^= 0x01
                    changed = os.path.join(folder, name)
                    with open(changed, "wb") as f:
                        f.write(data)
                    rc, output = verify(changed)
                    self.assertNotEqual(0, rc, output)

    def test_the_password_is_in_no_file_of_the_build(self):
        secret = self.password.encode()
        paths = [self.log] + [os.path.join(d, n) for d, _, names in os.walk(self.build) for n in names]
        for path in paths:
            with self.subTest(file=os.path.relpath(path, ARGS["root"])):
                self.assertFalse(secret in self.read(path), "the password is written in it")

    def test_a_pem_certificate_and_key_sign_the_same(self):
        tree = os.path.join(ARGS["root"], "pem-build")
        try:
            configure_and_build(tree, self.log, "TovrinGenerateSBInvSVC",
                                "-DCODE_SIGNING_CERT=" + os.path.join(ARGS["certs"], "signer.pem"),
                                "-DCODE_SIGNING_KEY=" + os.path.join(ARGS["certs"], "signer-encrypted.key"),
                                "-DCODE_SIGNING_PASSWORD_FILE=" + self.password_file)
            rc, output = verify(os.path.join(tree, "bin", EXE))
            self.assertEqual(0, rc, output)
            self.assertIn("Subject: /CN=" + SIGNER_NAME, output)
        finally:
            shutil.rmtree(tree, ignore_errors=True)

    def test_a_rebuild_with_the_releases_signatures_is_the_release_byte_for_byte(self):
        tree = os.path.join(ARGS["root"], "rebuild")
        release = os.path.join(self.build, "dist")
        try:
            configure_and_build(tree, self.log, "dist", "-DCODE_SIGNATURES_FROM=" + release,
                                "-DCODE_SIGNATURES_CA=" + os.path.join(ARGS["certs"], "ca.pem"))
            names = sorted(os.listdir(release))
            self.assertEqual(names, sorted(os.listdir(os.path.join(tree, "dist"))))
            for name in names:
                with self.subTest(file=name):
                    self.assertTrue(self.read(os.path.join(release, name)) == self.read(os.path.join(tree, "dist", name)),
                                    name + " differs")
        finally:
            shutil.rmtree(tree, ignore_errors=True)

    def test_a_build_without_a_certificate_is_unsigned(self):
        for name in (EXE, CHECK, DLL, MSI):
            with self.subTest(file=name):
                rc, output = verify(os.path.join(ARGS["unsigned_bin"], name))
                self.assertNotEqual(0, rc, output)
                self.assertIn("no signature", output.lower())


if __name__ == "__main__":
    if len(sys.argv) != 9:
        sys.exit(__doc__)
    ARGS = dict(zip(["source", "root", "unsigned_bin", "msi_test_program", "osslsigncode", "openssl",
                     "msiextract", "msiinfo"], sys.argv[1:]))
    ARGS["certs"] = os.path.join(ARGS["root"], "certs")
    unittest.main(argv=sys.argv[:1], verbosity=2)

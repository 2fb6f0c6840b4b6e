"""Builds the release files twice from two clones of the source tree's commit, in folders of
different names and depths, the second with the clock 77 hours on, another time zone, another
umask, another locale, another job count and older file times, and checks that every release
file (the symbols and the build record too) is the same byte for byte, that the times in them
are the commit's, that no folder of either build is named in them, and that the build record
names the commit and the versions the package manager reports.

Usage: check_reproducible.py SOURCE_DIR WORK_DIR FAKETIME MSIINFO
Exits with 77 (a skip) when SOURCE_DIR is not a git work tree.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ARGS = None
SKIP = 77
# Every step is bounded, and all of them together stay below the group's limit, so that the
# work folder is always removed.
BUILD_SECONDS = 600
STEP_SECONDS = 60
RELEASE_FILES = ["bin/TovrinGenerateSBInvSVC.EXE", "bin/TovrinJobCheck.exe", "bin/ServiceActions.dll"]
PACKAGE = "TovrinGenerateSBInvSVC-2.2.210.1-win32"
DIST_FILES = ["BUILDINFO", "SHA256SUMS", "ServiceActions.dll.debug", PACKAGE + ".msi", PACKAGE + ".zip",
              "TovrinGenerateSBInvSVC.EXE.debug", "TovrinJobCheck.exe.debug"]
# ZIP extra fields: the extended time stamp and the Unix owner.
EXTRA_TIME = 0x5455
EXTRA_OWNER = 0x7875


def run(command, log, timeout, **kwargs):
    with open(log, "ab") as out:
        out.write(("$ " + " ".join(command) + "\n").encode())
        out.flush()
        subprocess.run(command, check=True, stdout=out, stderr=subprocess.STDOUT, timeout=timeout, **kwargs)


def clone(commit, folder, log):
    run(["git", "clone", "--quiet", "--no-checkout", ARGS["source"], folder], log, STEP_SECONDS)
    run(["git", "-C", folder, "checkout", "--quiet", "--detach", commit], log, STEP_SECONDS)


def build(tree, log, jobs, wrapper=(), env=None, umask=None):
    """Configures and builds the release files of the clone TREE in TREE/build with JOBS jobs."""
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    toolchain = os.path.join(tree, "cmake", "i686-w64-mingw32.cmake")
    run([*wrapper, "cmake", "-S", tree, "-B", os.path.join(tree, "build"), "--toolchain", toolchain,
         "-DCMAKE_BUILD_TYPE=Release", "-DHOST_BUILD_TESTS=OFF"], log, 2 * STEP_SECONDS, env=env,
        preexec_fn=preexec)
    run([*wrapper, "cmake", "--build", os.path.join(tree, "build"), "--target", "dist",
         "--parallel", str(jobs)], log, BUILD_SECONDS, env=env, preexec_fn=preexec)


def release_files(tree):
    """{name relative to the build folder: bytes} of every release file."""
    build_dir = os.path.join(tree, "build")
    names = RELEASE_FILES + ["dist/" + n for n in sorted(os.listdir(os.path.join(build_dir, "dist")))]
    files = {}
    for name in names:
        with open(os.path.join(build_dir, name), "rb") as f:
            files[name] = f.read()
    return files


def first_differences(a, b, count=8):
    found = [i for i in range(min(len(a), len(b))) if a[i] != b[i]][:count]
    return "sizes %d and %d, first differing offsets %s" % (len(a), len(b), found)


def extra_fields(extra):
    """[(id, data)] of a ZIP entry's extra field."""
    fields = []
    while extra:
        kind, size = struct.unpack_from("<HH", extra)
        fields.append((kind, extra[4:4 + size]))
        extra = extra[4 + size:]
    return fields


def pe_link_time(data):
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    (stamp,) = struct.unpack_from("<I", data, pe_offset + 8)
    return stamp


class ReproducibleRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reproducible.", dir=ARGS["work"])
        try:
            cls.commit = subprocess.run(["git", "-C", ARGS["source"], "rev-parse", "HEAD"], check=True,
                                        capture_output=True, text=True, timeout=60).stdout.strip()
            cls.first = os.path.join(cls.work, "first", "TovrinGenerateSBInvSVC")
            cls.second = os.path.join(cls.work, "second", "a-longer", "folder-name", "src")
            log = os.path.join(cls.work, "build.log")
            clone(cls.commit, cls.first, log)
            clone(cls.commit, cls.second, log)
            cls.commit_time = int(subprocess.run(["git", "-C", cls.first, "log", "-1", "--format=%ct"], check=True,
                                                 capture_output=True, text=True, timeout=60).stdout)
            # The checked-out files of the second clone are a week older.
            week_ago = time.time() - 7 * 86400
            for folder, _, names in os.walk(cls.second):
                for name in names:
                    os.utime(os.path.join(folder, name), (week_ago, week_ago), follow_symlinks=False)
            env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
            # One job against as many as there are cores: another order of every step.
            build(cls.first, log, 1, env=dict(env, TZ="UTC", LC_ALL="C", LANG="C"), umask=0o022)
            build(cls.second, log, max(4, os.cpu_count() or 4), wrapper=(ARGS["faketime"], "-f", "+77h"),
                  env=dict(env, TZ="Pacific/Chatham", LC_ALL="C.UTF-8", LANG="C.UTF-8"), umask=0o077)
            cls.files = [release_files(cls.first), release_files(cls.second)]
        except BaseException:
            log = os.path.join(cls.work, "build.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    sys.stderr.write(f.read()[-8000:])
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_release_file_is_the_same_byte_for_byte(self):
        first, second = self.files
        self.assertEqual(sorted(first), sorted(second))
        self.assertEqual(sorted(RELEASE_FILES + ["dist/" + n for n in DIST_FILES]), sorted(first))
        for name in first:
            with self.subTest(file=name):
                self.assertTrue(first[name] == second[name], first_differences(first[name], second[name]))

    def test_the_times_in_the_files_are_the_commits(self):
        files = self.files[0]
        commit = time.gmtime(self.commit_time)
        for name in RELEASE_FILES + ["dist/TovrinGenerateSBInvSVC.EXE.debug", "dist/TovrinJobCheck.exe.debug",
                                     "dist/ServiceActions.dll.debug"]:
            with self.subTest(file=name):
                self.assertEqual(self.commit_time, pe_link_time(files[name]))
        # The type library's compile time, a text of widl's.
        stamp = "at " + time.asctime(commit) + "\n"
        self.assertTrue(stamp.encode() in files[RELEASE_FILES[0]], "no type library compiled " + stamp)
        zip_name = "dist/" + PACKAGE + ".zip"
        with zipfile.ZipFile(os.path.join(self.first, "build", zip_name)) as archive:
            infos = archive.infolist()
        # A ZIP entry's time counts in steps of two seconds.
        self.assertEqual({commit[:5] + (commit[5] // 2 * 2,)}, {info.date_time for info in infos})
        self.assertEqual(sorted(info.filename for info in infos), [info.filename for info in infos])
        for info in infos:
            for kind, data in extra_fields(info.extra):
                with self.subTest(entry=info.filename, field=hex(kind)):
                    self.assertIn(kind, (EXTRA_TIME, EXTRA_OWNER))
                    if kind == EXTRA_TIME:
                        times = struct.unpack_from("<%dI" % ((len(data) - 1) // 4), data, 1)
                        self.assertEqual({self.commit_time}, set(times))
                    else:
                        # Version 1, then the user's and the group's id, each with its size.
                        uid_size = data[1]
                        self.assertEqual(0, int.from_bytes(data[2:2 + uid_size], "little"), "an owner")
                        self.assertEqual(0, int.from_bytes(data[3 + uid_size:], "little"), "a group")
        summary = subprocess.run([ARGS["msiinfo"], "suminfo",
                                  os.path.join(self.first, "build", "dist", PACKAGE + ".msi")],
                                 check=True, capture_output=True, text=True, timeout=60, env=dict(os.environ, TZ="UTC")).stdout
        for field in ("Created", "Last saved"):
            self.assertIn("%s: %s\n" % (field, time.asctime(commit)), summary)

    def test_the_build_record_names_the_commit_and_the_installed_versions(self):
        record = self.files[0]["dist/BUILDINFO"].decode()
        lines = record.splitlines()
        self.assertEqual("commit " + self.commit, lines[0])
        self.assertEqual("source-date-epoch %d (%s)" % (self.commit_time, time.strftime("%Y-%m-%d %H:%M:%S UTC",
                                                                                    time.gmtime(self.commit_time))),
                         lines[1])
        names = subprocess.run([os.path.join(self.first, "tools", "install-deps.sh"), "--release-packages"], check=True,
                               capture_output=True, text=True, timeout=60).stdout.split()
        installed = subprocess.run(["dpkg-query", "-W", "-f=package ${binary:Package}=${Version}\n", *names],
                                   check=True, capture_output=True, text=True, timeout=60).stdout.splitlines()
        self.assertGreater(len(installed), 10)
        self.assertEqual(installed, [line for line in lines if line.startswith("package ")])
        compiler = subprocess.run(["i686-w64-mingw32-g++", "--version"], check=True, capture_output=True, text=True,
                                  timeout=60).stdout.splitlines()[0]
        self.assertIn("tool i686-w64-mingw32-g++: " + compiler, lines)
        for tool in ("i686-w64-mingw32-ld", "i686-w64-mingw32-windres", "i686-w64-mingw32-widl", "wixl", "cmake",
                     "python3", "strip-nondeterminism"):
            with self.subTest(tool=tool):
                self.assertTrue([line for line in lines if line.startswith("tool %s: " % tool)], record)
        sums = self.files[0]["dist/SHA256SUMS"].decode()
        self.assertRegex(sums, r"(^|\n)[0-9a-f]{64}  BUILDINFO\n")

    def test_no_folder_of_either_build_is_named_in_a_file(self):
        for tree in (self.first, self.second):
            for folder in {tree, os.path.join(tree, "build"), os.path.dirname(tree)}:
                for encoding in ("utf-8", "utf-16-le"):
                    needle = folder.encode(encoding)
                    for name, data in self.files[0].items():
                        with self.subTest(file=name, folder=folder, encoding=encoding):
                            self.assertFalse(needle in data, "the folder is named in the file")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ARGS = dict(zip(["source", "work", "faketime", "msiinfo"], sys.argv[1:]))
    inside = subprocess.run(["git", "-C", ARGS["source"], "rev-parse", "--is-inside-work-tree"],
                            capture_output=True, text=True, timeout=60)
    if inside.returncode != 0 or inside.stdout.strip() != "true":
        print("check_reproducible: %s is not a git work tree: no commit to build twice" % ARGS["source"])
        sys.exit(SKIP)
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)

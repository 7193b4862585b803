"""The Windows zip: one folder with the program, a CR LF read-me and the licence; a read-me that
follows its source; the very counter.exe the Windows suites ran, whose PE header claims what its
imports allow; and the version resource. (Every version and date it carries: claims_test.py.)"""

import os
import shutil
import subprocess
import sys
import struct
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from binary_headers import fixed_versions, pe_header, version_string
from counter_imports import IMPORT_LIST, faults as import_faults
from packages.trees import WINDOWS, WINDOWS_BUILD
from suite_support import (BUILD, ROOT, assert_windows_suite_ran, lane_file, main, need, run,
                           source_date, takes)


def extra_fields(extra):
    """{header id: data} of a zip member's extra field."""
    fields = {}
    while extra:
        tag, size = struct.unpack_from("<HH", extra)
        fields[tag], extra = extra[4:4 + size], extra[4 + size:]
    return fields


class ZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        facts = lane_file(WINDOWS_BUILD.name) or {}
        cls.version = facts.get("version", "")
        cls.folder = f"counter-{cls.version}-win32"
        cls.archive = Path(facts["package"]) if facts else None

    def setUp(self):
        need(self.version, "no Windows build: run cmake --workflow --preset zip")
        need(self.archive.exists(), f"no {self.archive.name}: run cmake --workflow --preset zip")
        with zipfile.ZipFile(self.archive) as zipped:
            self.names = sorted(zipped.namelist())
            self.files = {name: zipped.read(name) for name in self.names}

    def test_one_folder_with_the_program_a_read_me_and_the_licence(self):
        self.assertEqual(self.names, [f"{self.folder}/{name}"
                                      for name in ("LICENSE.txt", "README.txt", "counter.exe")])
        licence = self.files[f"{self.folder}/LICENSE.txt"]
        self.assertEqual(licence, (ROOT / "LICENSE").read_bytes().replace(b"\n", b"\r\n"))
        readme = self.files[f"{self.folder}/README.txt"]
        self.assertNotRegex(readme, rb"[^\r]\n", "a line not ended in CR LF")
        for what in (b"Ctrl+C", b"counter > numbers.txt", b"Windows XP or later",
                     self.version.encode()):
            with self.subTest(readme_tells=what):
                self.assertIn(what, readme)

    def test_members_in_name_order_owned_by_no_one_dated_by_the_source(self):
        # Nothing of where it was built: not the folder's listing order, the builder's uid or
        # time zone. The extended timestamp gives unzip the exact time; the DOS time is UTC.
        date = source_date(WINDOWS_BUILD)
        with zipfile.ZipFile(self.archive) as zipped:
            members = zipped.infolist()
        self.assertEqual([m.filename for m in members], self.names)
        for member in members:
            with self.subTest(member=member.filename):
                self.assertEqual(oct(member.external_attr >> 16), oct(
                    0o100755 if member.filename.endswith(".exe") else 0o100644))
                # A DOS time holds even seconds alone.
                self.assertEqual(member.date_time, time.gmtime(date - date % 2)[:6])
                fields = extra_fields(member.extra)
                # Only the extended timestamp (0x5455): no owner (0x7875, 0x000d).
                self.assertEqual(sorted(fields), [0x5455])
                flags, mtime = struct.unpack_from("<BI", fields[0x5455])
                self.assertEqual((flags & 1, mtime), (1, date))

    @takes(1200)  # builds
    def test_read_me_follows_its_source_in_an_incremental_build(self):
        need(shutil.which(f"{WINDOWS['triplet']}-g++-win32"), "no Windows tool chain")
        with tempfile.TemporaryDirectory() as tmp:
            tree = Path(tmp) / "counter"
            shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns("build", ".git"))
            env = dict(os.environ, SOURCE_DATE_EPOCH="0")
            build = ["cmake", "--workflow", "--preset", "win32"]
            run(build, cwd=tree, env=env, check=True, stdout=subprocess.DEVNULL, timeout=BUILD)
            source = tree / "packaging" / "README-windows.txt"
            source.write_text(source.read_text() + "An edit after the first build.\n")
            run(["cmake", "--build", "--preset", "win32"], cwd=tree, env=env, check=True,
                stdout=subprocess.DEVNULL, timeout=BUILD)
            self.assertTrue((tree / "build" / "win32" / "README.txt").read_bytes().endswith(
                b"An edit after the first build.\r\n"), "README.txt kept the old text")

    def test_ships_the_very_program_the_windows_suite_ran(self):
        shipped = self.files[f"{self.folder}/counter.exe"]
        self.assertEqual(shipped, (WINDOWS_BUILD / "counter.exe").read_bytes())
        assert_windows_suite_ran(self, shipped)

    def test_a_32_bit_console_program_whose_header_claims_what_its_imports_allow(self):
        program = self.files[f"{self.folder}/counter.exe"]
        header = pe_header(program)
        self.assertEqual((header["machine"], header["magic"], header["subsystem"]),
                         (0x14C, 0x10B, 3), "not a 32-bit console program")
        objdump = shutil.which(f"{WINDOWS['triplet']}-objdump")
        need(objdump, f"{WINDOWS['triplet']}-objdump is not installed (binutils-mingw-w64)")
        # The Windows tree's counter_imports check, on the bytes the zip ships.
        self.assertEqual(import_faults(program, objdump), [],
                         f"counter.exe against {IMPORT_LIST.name}")
        # Stamped with the source's time, not the clock's.
        self.assertEqual(header["time"], source_date(WINDOWS_BUILD))

    def test_a_version_resource_from_the_project(self):
        program = self.files[f"{self.folder}/counter.exe"]
        self.assertEqual(version_string(program, "ProductName"), "counter")
        self.assertEqual(version_string(program, "ProductVersion"), self.version)
        self.assertEqual(version_string(program, "FileVersion"), self.version)
        # The numbers Windows compares versions by, beside the strings it shows.
        numbers = tuple(int(part) for part in self.version.split(".")) + (0,)
        self.assertEqual(fixed_versions(program), (numbers, numbers))
        self.assertIn("MIT", version_string(program, "LegalCopyright") or "")


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

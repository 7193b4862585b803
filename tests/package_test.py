#!/usr/bin/env python3
"""Checks what a user installs: `cmake --install`, the .deb, the Windows zip and the manual page.

Expects the deb and zip workflows to have run (build/deb, build/windows). Under CI=true nothing
may be skipped: a missing package or tool fails instead.
"""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEB_BUILD = ROOT / "build" / "deb"
WINDOWS_BUILD = ROOT / "build" / "windows"
IN_CI = os.environ.get("CI") == "true"


def project_version(build):
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def need(condition, why):
    """Skips the test when a prerequisite is missing, except in CI, where that is a failure."""
    if not condition:
        if IN_CI:
            raise AssertionError(f"missing under CI: {why}")
        raise unittest.SkipTest(why)


def tree(root):
    """Every file below root, with its mode, as {relative path: mode}."""
    return {str(path.relative_to(root)): stat.S_IMODE(path.stat().st_mode)
            for path in Path(root).rglob("*") if path.is_file()}


def first_bytes(program, size):
    with subprocess.Popen([str(program)], stdout=subprocess.PIPE) as process:
        data = process.stdout.read(size)
        process.kill()
    return data


class InstallTest(unittest.TestCase):
    def test_install_puts_program_and_manual_under_the_prefix(self):
        need((DEB_BUILD / "CMakeCache.txt").exists(), "build/deb is not configured")
        for prefix in ("/usr/local", "/opt/counter"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                subprocess.run(["cmake", "--install", str(DEB_BUILD), "--prefix", prefix],
                               env=dict(os.environ, DESTDIR=destdir), check=True,
                               stdout=subprocess.DEVNULL)
                base = prefix.lstrip("/")
                self.assertEqual(tree(destdir), {
                    f"{base}/bin/counter": 0o755,
                    f"{base}/share/man/man1/counter.1.gz": 0o644,
                    f"{base}/share/doc/counter/copyright": 0o644,
                    f"{base}/share/doc/counter/changelog.gz": 0o644,
                })
                self.assertEqual(first_bytes(Path(destdir) / base / "bin/counter", 6),
                                 b"1\n2\n3\n")


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version(DEB_BUILD) if (DEB_BUILD / "CMakeCache.txt").exists() else ""
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        cls.deb = DEB_BUILD / "packages" / f"counter_{cls.version}_{arch}.deb"
        cls.arch = arch

    def setUp(self):
        need(self.deb.exists(), f"no {self.deb.name}: run cmake --workflow --preset deb")

    def field(self, name):
        return subprocess.run(["dpkg-deb", "--field", str(self.deb), name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def test_control_fields(self):
        expected = {"Package": "counter", "Version": self.version, "Architecture": self.arch,
                    "Section": "utils", "Priority": "optional"}
        for name, value in expected.items():
            with self.subTest(field=name):
                self.assertEqual(self.field(name), value)
        # Computed from what the binary links, not written by hand.
        depends = self.field("Depends")
        for library in ("libc6", "libstdc++6"):
            with self.subTest(depends=library):
                self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [\d.]+\)")
        self.assertRegex(self.field("Maintainer"), r".+ <.+@.+>")
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 1, "no extended description")

    def test_contents_owners_modes_and_checksums(self):
        listing = subprocess.run(["dpkg-deb", "--contents", str(self.deb)], capture_output=True,
                                 text=True, check=True).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, {
            "./usr/bin/counter": "-rwxr-xr-x",
            "./usr/share/man/man1/counter.1.gz": "-rw-r--r--",
            "./usr/share/doc/counter/copyright": "-rw-r--r--",
            "./usr/share/doc/counter/changelog.gz": "-rw-r--r--",
        })
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["dpkg-deb", "--raw-extract", str(self.deb), tmp], check=True)
            sums = (Path(tmp) / "DEBIAN" / "md5sums").read_text().splitlines()
            self.assertEqual(len(sums), len(files))
            for line in sums:
                digest, path = line.split(None, 1)
                with self.subTest(md5sum=path):
                    self.assertEqual(hashlib.md5((Path(tmp) / path).read_bytes()).hexdigest(),
                                     digest)
            program = Path(tmp) / "usr/bin/counter"
            self.assertEqual(first_bytes(program, 6), b"1\n2\n3\n")
            file_type = subprocess.run(["file", "-b", str(program)], capture_output=True,
                                       text=True).stdout if shutil.which("file") else "stripped"
            self.assertNotIn("not stripped", file_type)

    def test_lintian_finds_no_error(self):
        need(shutil.which("lintian"), "lintian is not installed (apt-get install lintian)")
        result = subprocess.run(["lintian", "--fail-on", "error", str(self.deb)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")


class ZipTest(unittest.TestCase):
    def test_zip_holds_the_program_readme_and_licence(self):
        need((WINDOWS_BUILD / "CMakeCache.txt").exists(), "no Windows build")
        archive = (WINDOWS_BUILD / "packages" /
                   f"counter-{project_version(WINDOWS_BUILD)}-win32.zip")
        need(archive.exists(), f"no {archive.name}: run cmake --workflow --preset zip")
        with zipfile.ZipFile(archive) as zipped:
            self.assertEqual(sorted(zipped.namelist()), ["LICENSE", "README.md", "counter.exe"])
            for name in ("LICENSE", "README.md"):
                with self.subTest(name=name):
                    self.assertEqual(zipped.read(name), (ROOT / name).read_bytes())
            program = zipped.read("counter.exe")
        # A 32-bit console PE: "MZ", then at e_lfanew "PE\0\0" with machine i386 and the
        # console subsystem.
        self.assertEqual(program[:2], b"MZ")
        pe = int.from_bytes(program[0x3C:0x40], "little")
        self.assertEqual(program[pe:pe + 4], b"PE\0\0")
        self.assertEqual(int.from_bytes(program[pe + 4:pe + 6], "little"), 0x14C)
        optional = pe + 24
        self.assertEqual(int.from_bytes(program[optional:optional + 2], "little"), 0x10B)
        self.assertEqual(int.from_bytes(program[optional + 68:optional + 70], "little"), 3)


class ManPageTest(unittest.TestCase):
    page = ROOT / "counter.1"

    def test_renders_without_a_warning(self):
        need(shutil.which("groff"), "groff is not installed")
        result = subprocess.run(["groff", "-man", "-ww", "-z", str(self.page)],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_has_every_section(self):
        need(shutil.which("groff"), "groff is not installed")
        text = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", str(self.page)],
                              capture_output=True, text=True, check=True).stdout
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SIGNALS",
                        "PIPES, FILES AND FAILING OUTPUT", "EXAMPLES"):
            with self.subTest(section=section):
                self.assertRegex(text, rf"(?m)^{re.escape(section)}$")
        for example in ("counter | head -n 5", "counter > numbers.txt"):
            with self.subTest(example=example):
                self.assertIn(example, text.replace("\u2010", "-").replace("\u2212", "-"))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"packages: {result.testsRun - failed - len(result.skipped)} passed, {failed} failed, "
          f"{len(result.skipped)} skipped")
    sys.exit(1 if failed or not result.wasSuccessful() else 0)

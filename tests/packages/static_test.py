"""The static program of every Linux lane and its tarball: no loader and no library; its lane's
ELF machine, class and byte order; stripped, with RELRO; static-pie (ET_DYN) where its lane's
static_pie says the lane's tool chain links it, plain static (ET_EXEC) elsewhere; it counts from 1
in an empty root, natively in a chroot (a user namespace's, as a user) and under qemu-user with an
empty -L folder; and its tarball holds one folder with the program, manual page, read-me and
licence.

Checks of the dynamic binaries (shipped_elf_test.py) that do not apply here:
  - no thread-local storage: a static program carries the C library's own PT_TLS (errno and
    the like), which for a dynamic one the shared C library brings;
  - immediate binding (BIND_NOW): nothing is bound at run time, and a plain static program has no
    dynamic section to hold the flag;
  - libraries matching a package's Depends: there is no library and no package.
"""

import shutil
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

from binary_headers import elf_header
from suite_support import (ROOT, first_bytes, in_own_root, lanes, main, need, need_package, run,
                           source_date, tree_version)

ET_EXEC, ET_DYN, PT_GNU_RELRO = 2, 3, 0x6474E552
FIRST_LINES = b"1\n2\n3\n"


def static_trees():
    """(build tree, lane) of each static program this machine builds, one for each machine."""
    return [(lane["static"], lane) for lane in lanes.each_machine()]


class StaticProgramTest(unittest.TestCase):
    def for_each_lane(self, check):
        for tree, lane in static_trees():
            build = ROOT / "build" / tree
            with self.subTest(lane=lane["arch"], tree=tree):
                need((build / "CMakeCache.txt").exists(),
                     f"no build/{tree}: run cmake --workflow --preset {tree}")
                archive = build / "packages" / lanes.static_name(lane, tree_version(build))
                need_package(archive, "counter-*.tar.gz", tree)
                check(build, lane, archive)

    @staticmethod
    def shipped(archive):
        """{name in the folder: bytes} of the tarball, and its members in their order."""
        with tarfile.open(archive) as tar:
            members = tar.getmembers()
            files = {m.name.split("/", 1)[1]: tar.extractfile(m).read()
                     for m in members if m.isfile()}
        return files, members

    def test_no_loader_no_library_its_machine_stripped_relro_and_its_static_kind(self):
        need(shutil.which("readelf"), "readelf is not installed (binutils)")

        def check(build, lane, archive):
            program = self.shipped(archive)[0]["counter"]
            header = elf_header(program)
            self.assertIsNone(header["interpreter"], "it asks for a loader (PT_INTERP)")
            self.assertEqual(header["needed"], [], "it needs shared libraries (DT_NEEDED)")
            self.assertEqual((header["machine"], header["bits"], header["order"]),
                             (lane["elf"]["machine"], lane["elf"]["class"], lane["endian"]),
                             "not a program of its lane's machine")
            self.assertIn(PT_GNU_RELRO, header["segments"], "no RELRO")
            kind = "static-pie" if lane["static_pie"] else "static"
            print(f"{lane['arch']}: {kind}")
            self.assertEqual(header["type"], ET_DYN if lane["static_pie"] else ET_EXEC,
                             f"its lane has it {kind}")
            with tempfile.NamedTemporaryFile() as copy:
                copy.write(program)
                copy.flush()
                sections = run(["readelf", "--sections", "--wide", copy.name],
                               capture_output=True, text=True, check=True).stdout
            self.assertNotRegex(sections, r"\.symtab|\.debug_", "not stripped")
        self.for_each_lane(check)

    def test_counts_from_1_in_an_empty_root(self):
        def check(build, lane, archive):
            with tempfile.TemporaryDirectory() as root:
                program = Path(root) / "counter"
                program.write_bytes(self.shipped(archive)[0]["counter"])
                program.chmod(0o755)
                if lane.get("native"):
                    # The folder is the whole file system: nothing but the program.
                    self.assertEqual(first_bytes("/counter", len(FIRST_LINES),
                                                 in_own_root(root)), FIRST_LINES)
                else:
                    qemu = f"qemu-{lane['qemu']}"
                    need(shutil.which(qemu), f"{qemu} is not installed (qemu-user)")
                    with tempfile.TemporaryDirectory() as empty:
                        self.assertEqual(first_bytes(program, len(FIRST_LINES),
                                                     [qemu, "-L", empty]), FIRST_LINES)
        self.for_each_lane(check)

    def test_tarball_one_folder_its_files_modes_owner_and_date(self):
        def check(build, lane, archive):
            folder = archive.name[:-len(".tar.gz")]
            files, members = self.shipped(archive)
            names = ["LICENSE", "README", "counter", "counter.1"]
            # In name order, as tar --sort=name writes them: two builds list them alike.
            self.assertEqual([m.name for m in members],
                             [folder] + [f"{folder}/{name}" for name in names])
            self.assertEqual([oct(m.mode) for m in members],
                             [oct(mode) for mode in (0o755, 0o644, 0o644, 0o755, 0o644)])
            self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in members}, {(0, 0, "", "")})
            self.assertEqual({m.mtime for m in members}, {source_date(build)},
                             "not dated by the source")
            data = archive.read_bytes()
            self.assertEqual((data[3] & 0x08, data[4:8]), (0, b"\0\0\0\0"),
                             "gzip keeps a name or a time")
            self.assertEqual(files["counter"], (build / "counter").read_bytes())
            self.assertEqual(files["LICENSE"], (ROOT / "LICENSE").read_bytes())
            self.assertEqual(files["counter.1"], (build / "counter.1").read_bytes())
            self.assertTrue(files["counter.1"].startswith(b".TH COUNTER 1"))
            for what in (tree_version(build), "./counter", "Linux kernel", "man -l counter.1"):
                with self.subTest(readme_tells=what):
                    self.assertIn(what.encode(), files["README"])
        self.for_each_lane(check)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

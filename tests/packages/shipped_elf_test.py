"""The shipped Linux binary of every architecture, read from its ELF headers: its class and
machine, no thread-local storage, nothing only the tests use, and the hardening."""

import re
import shutil
import sys
import unittest

from binary_headers import elf_header
from suite_support import ROOT, lanes, main, need, run


def shipped_programs():
    """(build tree, ELF class, ELF machine, Depends floors) of each shipped Linux program, one
    lane for each machine."""
    return [(lane["program"], lane["elf"]["class"], lane["elf"]["machine"], lane["floors"])
            for lane in lanes.each_machine()]


class ShippedLinuxProgramTest(unittest.TestCase):
    """The binary that ships holds the program only, built with the distribution's hardening: on
    every architecture."""
    PT_TLS, PT_GNU_RELRO, ET_DYN = 7, 0x6474E552, 3
    DF_BIND_NOW, DF_1_NOW = 0x8, 0x1
    PACKAGES = lanes.libraries()

    def for_each_program(self, check):
        for build, bits, machine, self.floors in shipped_programs():
            program = ROOT / "build" / build / "counter"
            with self.subTest(program=str(program.relative_to(ROOT))):
                need(program.exists(), f"no {program.name}: run cmake --workflow --preset {build}")
                data = program.read_bytes()
                header = elf_header(data)
                self.assertEqual((header["bits"], header["machine"]), (bits, machine),
                                 "not a program of its architecture")
                check(program, data, header)

    def test_no_thread_local_storage_and_nothing_the_tests_use(self):
        def check(_program, data, header):
            self.assertNotIn(self.PT_TLS, header["segments"])
            for name in (b"PostThreadMessageA", b"GetCurrentThreadId"):
                self.assertNotIn(name, data)
        self.for_each_program(check)

    def test_needs_only_the_libraries_its_package_depends_on_through_the_system_loader(self):
        # A library the package does not depend on would be missing on a user's machine.
        def check(_program, _data, header):
            # glibc's loader: ld-linux*, or ld64 on POWER and IBM Z.
            self.assertRegex(header["interpreter"] or "",
                             r"^/lib(64)?/ld(-linux[\w.-]*|64)\.so\.\d+$")
            self.assertEqual(sorted(self.PACKAGES.get(name, name) for name in header["needed"]),
                             sorted(self.floors), "its libraries are not its package's Depends")
        self.for_each_program(check)

    def test_hardened(self):
        need(shutil.which("readelf"), "readelf is not installed (binutils)")

        def check(program, _data, header):
            self.assertEqual(header["type"], self.ET_DYN, "no PIE")
            self.assertIn(self.PT_GNU_RELRO, header["segments"])
            dynamic = run(["readelf", "--dynamic", str(program)],
                          capture_output=True, text=True, check=True).stdout
            self.assertRegex(dynamic, r"FLAGS.*\bBIND_NOW\b")
            # The same read from the dynamic section by this suite's own reader.
            self.assertTrue(header["flags"] & self.DF_BIND_NOW
                            or header["flags_1"] & self.DF_1_NOW, "no immediate binding")
        self.for_each_program(check)

    def test_stack_protector_and_fortify_where_they_leave_a_trace(self):
        # They leave a trace only where the code gives them something to guard: a call into the
        # C library's checking functions. Where there is none, this test skips saying so rather
        # than claim them; what test_hardened shows passes on its own.
        need(shutil.which("readelf"), "readelf is not installed (binutils)")

        def check(program, _data, _header):
            symbols = run(["readelf", "--dyn-syms", "--wide", str(program)],
                          capture_output=True, text=True, check=True).stdout
            imports = set(re.findall(r"\bUND (\w+)", symbols))
            traces = {"stack protector": {"__stack_chk_fail", "__stack_chk_guard"} & imports,
                      "fortify": {name for name in imports if re.fullmatch(r"__\w+_chk", name)}}
            for feature, found in traces.items():
                with self.subTest(feature=feature):
                    if not found:
                        self.skipTest(f"{feature}: not shown, this binary leaves no trace of it "
                                      "(it calls nothing the feature guards)")
        self.for_each_program(check)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

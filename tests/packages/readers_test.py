"""The tools that judge the binaries can fail: the ELF and PE readers, and the package tests that
use them, fed hand-built files, right ones and ones with a tell-tale fault; and what the suites say
of a machine that lacks a tool or refuses a namespace. Needs no build tree."""

import struct
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path
from unittest import mock

from binary_headers import (DT_FLAGS, DT_FLAGS_1, DT_GNU_HASH, DT_HASH, DT_NEEDED, DT_NULL,
                            DT_STRTAB, DT_VERNEED, DT_VERNEEDNUM, PT_DYNAMIC, PT_INTERP, PT_LOAD,
                            elf_header, fixed_versions, pe_header, version_string)
from packages import rpm_test, shipped_elf_test, zip_test
import suite_support
from suite_support import CAP_SYS_ADMIN, ROOT, main, means, run

PT_TLS, ET_DYN, ET_EXEC = 7, 3, 2
BASE = 0x10000  # where the one loaded segment maps the file, so that offsets are not addresses


def elf(bits, order, machine, interpreter=None, needed=(), flags=0, flags_1=0, kind=ET_DYN,
        extra_segments=(), versions=None, hashes=(), versions_at=None, e_flags=0):
    """A minimal ELF file: its header, program headers (one PT_LOAD over the whole file, then
    PT_INTERP and PT_DYNAMIC as asked, then extra_segments' types), the interpreter's name, a
    string table, the version needs ({library: [version, ...]}; DT_VERNEED gives versions_at
    instead of their address if given) and the dynamic section, with an entry of each tag of
    hashes (DT_HASH, DT_GNU_HASH)."""
    e = "<" if order == "little" else ">"
    word = "Q" if bits == 64 else "I"
    header_size, entry_size = (64, 56) if bits == 64 else (52, 32)
    versions = versions or {}
    names = list(dict.fromkeys([*needed, *versions, *(version for nodes in versions.values()
                                                     for version in nodes)]))
    strings = b"\0" + b"".join(name.encode() + b"\0" for name in names)
    name_at = {name: 1 + sum(len(n) + 1 for n in names[:i]) for i, name in enumerate(names)}
    kinds = [PT_LOAD] + ([PT_INTERP] if interpreter else []) + (
        [PT_DYNAMIC] if needed or flags or flags_1 or versions or hashes else []) + list(
        extra_segments)
    at = header_size + entry_size * len(kinds)
    interp = interpreter.encode() + b"\0" if interpreter else b""
    interp_at, strings_at = at, at + len(interp)
    # Each Verneed, then its Vernaux entries, each linked to the next by its distance.
    verneed = b""
    for number, (library, nodes) in enumerate(versions.items()):
        following = 0 if number == len(versions) - 1 else 16 * (1 + len(nodes))
        verneed += struct.pack(e + "HHIII", 1, len(nodes), name_at[library], 16, following)
        for index, node in enumerate(nodes):
            verneed += struct.pack(e + "IHHII", 0, 0, 2 + index, name_at[node],
                                   0 if index == len(nodes) - 1 else 16)
    verneed_at = strings_at + len(strings)
    entries = [(DT_NEEDED, name_at[name]) for name in needed] + [(DT_STRTAB, BASE + strings_at)]
    entries += [(tag, value) for tag, value in ((DT_FLAGS, flags), (DT_FLAGS_1, flags_1)) if value]
    entries += [(tag, 0) for tag in hashes]
    if versions:
        entries += [(DT_VERNEED, BASE + verneed_at if versions_at is None else versions_at),
                    (DT_VERNEEDNUM, len(versions))]
    dynamic = b"".join(struct.pack(e + word * 2, *entry) for entry in entries + [(DT_NULL, 0)])
    dynamic_at = verneed_at + len(verneed)
    total = dynamic_at + len(dynamic)
    places = {PT_LOAD: (0, total), PT_INTERP: (interp_at, len(interp)),
              PT_DYNAMIC: (dynamic_at, len(dynamic))}
    program_headers = b""
    for segment in kinds:
        offset, size = places.get(segment, (0, 0))
        if bits == 64:
            program_headers += struct.pack(e + "IIQQQQQQ", segment, 4, offset, BASE + offset,
                                           BASE + offset, size, size, 1)
        else:
            program_headers += struct.pack(e + "IIIIIIII", segment, offset, BASE + offset,
                                           BASE + offset, size, size, 4, 1)
    ident = b"\x7fELF" + bytes([bits // 32, 1 if order == "little" else 2, 1]) + bytes(9)
    fields = (kind, machine, 1, 0, header_size, 0, e_flags, header_size, entry_size, len(kinds),
              0, 0, 0)
    header = ident + struct.pack(e + ("HHIQQQIHHHHHH" if bits == 64 else "HHIIIIIHHHHHH"),
                                 *fields)
    data = header + program_headers + interp + strings + verneed + dynamic
    assert len(data) == total
    return data


def pe(machine=0x14C, magic=0x10B, subsystem=3, os_version=(5, 1), subsystem_version=(5, 1),
       time=1234567890, image_size=0x10C000, resource=b""):
    """A minimal PE file: the MZ stub's pointer, the COFF header, an optional header, then
    resource bytes."""
    at = 0x40
    optional = bytearray(224)
    struct.pack_into("<H", optional, 0, magic)
    struct.pack_into("<HH", optional, 40, *os_version)
    struct.pack_into("<HH", optional, 48, *subsystem_version)
    struct.pack_into("<I", optional, 56, image_size)
    struct.pack_into("<H", optional, 68, subsystem)
    stub = bytearray(at)
    stub[:2] = b"MZ"
    struct.pack_into("<I", stub, 0x3C, at)
    coff = struct.pack("<HHIIIHH", machine, 0, time, 0, 0, len(optional), 0x102)
    return bytes(stub) + b"PE\0\0" + coff + bytes(optional) + resource


def aligned(data):
    return data + bytes(-len(data) % 4)


def version_resource(file_version, product_version, strings):
    """A version resource's VS_FIXEDFILEINFO with those numbers, then a string table of those
    (key, value) pairs, each entry on 32 bits as Windows lays them out."""
    def numbers(version):
        major, minor, patch, build = version
        return (major << 16 | minor, patch << 16 | build)
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, *numbers(file_version),
                        *numbers(product_version), 0x3F, 0, 4, 1, 0, 0, 0)
    table = b""
    for key, value in strings:
        text = (value + "\0").encode("utf-16-le")
        entry = aligned(struct.pack("<HHH", 0, len(text) // 2, 1) + (key + "\0").encode(
            "utf-16-le"))
        table += aligned(entry + text)
    return aligned(fixed) + table


class ElfReaderTest(unittest.TestCase):
    # Every class and byte order, each with a machine its header must be read as, not swapped.
    CASES = [(64, "little", 62), (32, "little", 3), (32, "little", 40), (64, "big", 43),
             (32, "big", 8), (64, "little", 183)]

    def test_reads_class_order_machine_and_segments_of_each_kind_of_file(self):
        for bits, order, machine in self.CASES:
            with self.subTest(bits=bits, order=order, machine=machine):
                # e_flags as ARM's hard-float EABI 5 has them: each byte where it belongs.
                header = elf_header(elf(bits, order, machine, kind=ET_EXEC,
                                        extra_segments=[PT_TLS], e_flags=0x5000400))
                self.assertEqual(header, {
                    "bits": bits, "order": order, "type": ET_EXEC, "machine": machine,
                    "e_flags": 0x5000400, "segments": [PT_LOAD, PT_TLS], "interpreter": None,
                    "needed": [], "versions": {}, "hashes": [], "flags": 0, "flags_1": 0})

    def test_reads_the_interpreter_needed_libraries_and_flags_where_there_are_some(self):
        needed = ["libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"]
        for bits, order, machine in self.CASES:
            with self.subTest(bits=bits, order=order, machine=machine):
                header = elf_header(elf(bits, order, machine, "/lib/ld-linux.so.2", needed,
                                        flags=0x8, flags_1=0x8000001))
                self.assertEqual(header["machine"], machine)
                self.assertEqual(header["segments"], [PT_LOAD, PT_INTERP, PT_DYNAMIC])
                self.assertEqual(header["interpreter"], "/lib/ld-linux.so.2")
                self.assertEqual(header["needed"], needed)
                self.assertEqual((header["flags"], header["flags_1"]), (0x8, 0x8000001))

    def test_reads_the_versions_it_needs_of_each_library_and_its_hash_tables(self):
        # Two libraries, so that the second is reached through the first's link, one of them
        # named by no DT_NEEDED; a version named like a library.
        versions = {"libc.so.6": ["GLIBC_2.34", "GLIBC_2.17"], "libstdc++.so.6": ["GLIBCXX_3.4"],
                    "libgcc_s.so.1": ["libc.so.6"]}
        for bits, order, machine in self.CASES:
            for hashes, kinds in (([DT_GNU_HASH], ["gnu"]), ([DT_HASH], ["sysv"]),
                                  ([DT_GNU_HASH, DT_HASH], ["sysv", "gnu"])):
                with self.subTest(bits=bits, order=order, machine=machine, hashes=kinds):
                    header = elf_header(elf(bits, order, machine, needed=["libc.so.6"],
                                            versions=versions, hashes=hashes))
                    self.assertEqual(header["needed"], ["libc.so.6"])
                    self.assertEqual(header["versions"], versions)
                    self.assertEqual(header["hashes"], kinds)

    def test_refuses_what_is_no_elf_file_or_is_cut_short(self):
        whole = elf(64, "little", 62, "/lib64/ld-linux-x86-64.so.2", ["libc.so.6"])

        def versioned(versions_at):
            return elf(32, "big", 8, needed=["libc.so.6"], versions={"libc.so.6": ["GLIBC_2.0"]},
                       versions_at=versions_at)
        cases = {
            "version needs where no segment loads": versioned(0x10),
            "version needs cut by the end of the file": versioned(BASE + len(versioned(0)) - 4),
            "no magic": b"\x7fELG" + whole[4:],
            "unknown class": whole[:4] + b"\x03" + whole[5:],
            "unknown byte order": whole[:5] + b"\x00" + whole[6:],
            "cut in the header": whole[:0x30],
            "cut in the program headers": whole[:64 + 56 + 20],
            "cut in the dynamic section": whole[:-4],
            "empty": b"",
        }
        for case, data in cases.items():
            with self.subTest(case=case), self.assertRaises(ValueError):
                elf_header(data)


class PeReaderTest(unittest.TestCase):
    def test_reads_each_field_as_the_file_has_it(self):
        # Each differs from the shipped program's in one field, which the reader must show.
        cases = [{}, {"machine": 0x8664}, {"machine": 0x1C0}, {"magic": 0x20B},
                 {"subsystem": 2}, {"os_version": (6, 0)}, {"subsystem_version": (6, 2)},
                 {"time": 0}, {"image_size": 0x2000}]
        for case in cases:
            with self.subTest(**{key: str(value) for key, value in case.items()}):
                values = dict(dict(machine=0x14C, magic=0x10B, subsystem=3, os_version=(5, 1),
                                   subsystem_version=(5, 1), time=1234567890,
                                   image_size=0x10C000), **case)
                self.assertEqual(pe_header(pe(**values)), {
                    "machine": values["machine"], "magic": values["magic"],
                    "subsystem": values["subsystem"], "os": values["os_version"],
                    "subsystem_version": values["subsystem_version"], "time": values["time"],
                    "image_size": values["image_size"]})

    def test_refuses_what_is_no_pe_file_or_is_cut_short(self):
        whole = pe()
        cases = {"no MZ": b"ZM" + whole[2:], "no PE signature": whole[:0x40] + b"PX\0\0" +
                 whole[0x44:], "cut in the stub": whole[:0x30],
                 "cut in the optional header": whole[:0x40 + 24 + 60], "empty": b""}
        for case, data in cases.items():
            with self.subTest(case=case), self.assertRaises(ValueError):
                pe_header(data)

    def test_reads_the_version_resource_numbers_and_strings_apart(self):
        resource = version_resource((1, 2, 3, 0), (1, 2, 4, 7), [
            ("FileVersion", "1.2.3"), ("ProductName", "counter"), ("ProductVersion", "1.2.4")])
        program = pe(resource=resource)
        self.assertEqual(fixed_versions(program), ((1, 2, 3, 0), (1, 2, 4, 7)))
        self.assertEqual(version_string(program, "FileVersion"), "1.2.3")
        self.assertEqual(version_string(program, "ProductVersion"), "1.2.4")
        self.assertEqual(version_string(program, "ProductName"), "counter")
        self.assertIsNone(version_string(program, "LegalCopyright"))
        self.assertIsNone(fixed_versions(pe()))


def outcome(test):
    """What a test case gives when run: passed, failed or skipped."""
    result = unittest.TestResult()
    unittest.TestSuite([test]).run(result)
    if result.failures or result.errors:
        return "failed"
    return "skipped" if result.skipped else "passed"


class JudgeTest(unittest.TestCase):
    """The package tests themselves, run on a hand-built program in place of the shipped one:
    they pass it as it should be, and fail it with each fault."""

    def test_the_shipped_programs_checks_fail_a_wrong_one(self):
        libraries = ["libstdc++.so.6", "libc.so.6"]
        floors = {"libc6": "2.34", "libstdc++6": "4.4"}
        good = dict(bits=64, order="little", machine=62, interpreter="/lib64/ld-linux.so.2",
                    needed=libraries)
        cases = [
            ("as it should be", {}, "passed"),
            ("another machine", {"machine": 183}, "failed"),
            ("another class", {"bits": 32}, "failed"),
            ("thread-local storage", {"extra_segments": [PT_TLS]}, "failed"),
            ("no interpreter", {"interpreter": None}, "failed"),
            ("a library its package does not depend on", {"needed": libraries + ["libm.so.6"]},
             "failed"),
            ("one library short", {"needed": ["libc.so.6"]}, "failed"),
        ]
        tests = ["test_no_thread_local_storage_and_nothing_the_tests_use",
                 "test_needs_only_the_libraries_its_package_depends_on_through_the_system_loader"]
        for case, change, expected in cases:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as root:
                program = Path(root) / "build" / "lane" / "counter"
                program.parent.mkdir(parents=True)
                program.write_bytes(elf(**dict(good, **change)))
                with mock.patch.object(shipped_elf_test, "ROOT", Path(root)), \
                        mock.patch.object(shipped_elf_test, "shipped_programs",
                                          lambda: [("lane", 64, 62, floors)]):
                    results = [outcome(shipped_elf_test.ShippedLinuxProgramTest(test))
                               for test in tests]
                self.assertEqual("failed" if "failed" in results else results[0], expected,
                                 results)

    def test_the_rpms_requires_check_fails_an_entry_the_program_does_not_account_for(self):
        # The Requires rpmbuild writes for a hand-built program on a system of each word size,
        # and each with one slip.
        program = elf(64, "little", 62, needed=["libstdc++.so.6", "libc.so.6"],
                      versions={"libc.so.6": ["GLIBC_2.34"], "libstdc++.so.6": ["GLIBCXX_3.4"]},
                      hashes=[DT_GNU_HASH])
        features = {"rpmlib(CompressedFileNames)": "3.0.4-1", "rpmlib(FileDigests)": "4.6.0-1"}
        rpmlib = ["rpmlib(CompressedFileNames) <= 3.0.4-1"]
        built = {64: ["libc.so.6()(64bit)", "libc.so.6(GLIBC_2.34)(64bit)",
                      "libstdc++.so.6()(64bit)", "libstdc++.so.6(GLIBCXX_3.4)(64bit)",
                      "rtld(GNU_HASH)", *rpmlib],
                 32: ["libc.so.6", "libc.so.6(GLIBC_2.34)", "libstdc++.so.6",
                      "libstdc++.so.6(GLIBCXX_3.4)", "rtld(GNU_HASH)", *rpmlib]}
        cases = [
            ("as rpmbuild writes them", 64, built[64], True),
            ("as rpmbuild writes them", 32, built[32], True),
            ("a glibc floor written by hand", 64, built[64] + ["glibc(x86-64) >= 2.34"], False),
            ("a library of the other word size", 32, built[32] + ["libc.so.6()(64bit)"], False),
            ("every entry of the other word size", 32, built[64], False),
            ("every entry of the other word size", 64, built[32], False),
            ("something it does not use", 64, built[64] + ["/bin/sh"], False),
            ("a version it does not use", 64, built[64] + ["libc.so.6(GLIBC_2.38)(64bit)"],
             False),
            ("a version left out", 32, [entry for entry in built[32] if "GLIBC_2.34" not in entry],
             False),
            ("a feature rpm lacks", 64, built[64] + ["rpmlib(Imagined) <= 1.0-1"], False),
            ("a feature at another version", 64,
             built[64][:-1] + ["rpmlib(CompressedFileNames) <= 3.0.5-1"], False),
        ]
        for case, bits, requires, right in cases:
            with self.subTest(case=case, bits=bits):
                found = rpm_test.unaccounted(requires, rpm_test.program_needs(program, bits),
                                             features)
                self.assertEqual(found == [], right, found)

    def test_the_zips_version_check_fails_numbers_or_strings_that_differ(self):
        version = "1.2.3"
        strings = {"FileVersion": version, "ProductVersion": version, "ProductName": "counter",
                   "LegalCopyright": "MIT licence"}
        cases = [
            ("as it should be", {}, (1, 2, 3, 0), (1, 2, 3, 0), "passed"),
            ("file version string", {"FileVersion": "1.2.4"}, (1, 2, 3, 0), (1, 2, 3, 0),
             "failed"),
            ("product version string", {"ProductVersion": "1.3.3"}, (1, 2, 3, 0), (1, 2, 3, 0),
             "failed"),
            ("file version numbers", {}, (1, 2, 4, 0), (1, 2, 3, 0), "failed"),
            ("product version numbers", {}, (1, 2, 3, 0), (1, 2, 3, 1), "failed"),
        ]
        for case, change, file_version, product_version, expected in cases:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as root:
                archive = Path(root) / f"counter-{version}-win32.zip"
                resource = version_resource(file_version, product_version,
                                            dict(strings, **change).items())
                with zipfile.ZipFile(archive, "w") as zipped:
                    zipped.writestr(f"counter-{version}-win32/counter.exe", pe(resource=resource))
                facts = {"version": version, "package": str(archive)}
                with mock.patch.object(zip_test, "lane_file", lambda _tree: facts):
                    result = outcome(zip_test.ZipTest("test_a_version_resource_from_the_project"))
                self.assertEqual(result, expected)


class PrerequisiteTest(unittest.TestCase):
    def test_a_missing_tool_and_a_refusal_are_told_apart_with_how_to_allow_it(self):
        # A machine that refuses a namespace lacks no tool: its message says what refused it and
        # how to allow that, by what refuses it here, and sends no one to install a package.
        refuses = ["sh", "-c", "echo 'unshare: unshare failed: Operation not permitted' >&2; "
                               "exit 1", "sh"]
        refused = (r"refused", r"this machine refuses a namespace \(sh -c .* true: unshare: "
                               r"unshare failed: Operation not permitted\); to allow it: ")
        # (case, candidate, euid, kernel settings, / a mount point, capable, what it says)
        cases = [
            ("missing", ["no-such-tool-here"], 1000, {}, True, True,
             ("missing", r"no-such-tool-here is not installed \(util-linux\)$")),
            ("max_user_namespaces", refuses, 1000, {"user.max_user_namespaces": "0"}, True, True,
             refused + (r"user.max_user_namespaces is 0: as root, sysctl -w "
                        r"user.max_user_namespaces=10000$",)),
            ("userns_clone", refuses, 1000, {"kernel.unprivileged_userns_clone": "0"}, True, True,
             refused + (r"kernel.unprivileged_userns_clone is 0: as root, sysctl -w "
                        r"kernel.unprivileged_userns_clone=1$",)),
            ("apparmor", refuses, 1000, {"kernel.apparmor_restrict_unprivileged_userns": "1"},
             True, True, refused + (r"kernel.apparmor_restrict_unprivileged_userns is 1: as "
                                    r"root, sysctl -w "
                                    r"kernel.apparmor_restrict_unprivileged_userns=0$",)),
            ("user in a chroot", refuses, 1000, {}, False, True,
             refused + (r"this is a chroot, and the kernel gives a chrooted process no user "
                        r"namespace: run it outside the chroot, or as root$",)),
            ("root in a chroot", refuses, 0, {}, False, True,
             refused + (r"this chroot's / is no mount point, .* \(mount --bind DIR DIR\) "
                        r"before entering it$",)),
            ("no capability", refuses, 0, {}, True, False,
             refused + (r"this process lacks CAP_SYS_ADMIN: give it that capability$",)),
            ("confined", refuses, 1000, {}, True, True,
             refused + (r"no setting of the kernel refuses it, so what confines this process "
                        r"does",)),
        ]
        for case, candidate, euid, settings, mount_point, capable, (kind, *said) in cases:
            for in_ci, raised, prefix in ((False, unittest.SkipTest, ""),
                                          (True, AssertionError, f"{kind} under CI: ")):
                with self.subTest(case=case, in_ci=in_ci), \
                        mock.patch.object(suite_support, "IN_CI", in_ci), \
                        mock.patch("os.geteuid", return_value=euid), \
                        mock.patch.object(suite_support, "kernel_setting", settings.get), \
                        mock.patch.object(suite_support, "root_is_a_mount_point",
                                          return_value=mount_point), \
                        mock.patch.object(suite_support, "capable", return_value=capable):
                    with self.assertRaises(raised) as caught:
                        means(candidate, ["true"], "util-linux", "namespace", CAP_SYS_ADMIN)
                    self.assertRegex(str(caught.exception), f"^{prefix}{''.join(said)}")
                    if kind == "refused":
                        self.assertNotRegex(str(caught.exception), "not installed|missing")

    def test_a_plain_chroot_is_told_by_its_root_being_no_mount_point(self):
        # Each line: mount ID, parent, device, its root in the filesystem, where it is mounted.
        host = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        chroot = "50 32 0:44 / /proc rw,relatime - proc proc rw\n"
        bound = "60 22 254:0 /srv/root / rw,relatime - ext4 /dev/vda rw\n" + chroot
        for mountinfo, expected in ((host + chroot, True), (chroot, False), (bound, True)):
            with self.subTest(mountinfo=mountinfo), tempfile.NamedTemporaryFile("w") as file:
                file.write(mountinfo)
                file.flush()
                self.assertEqual(suite_support.root_is_a_mount_point(file.name), expected)


class SuiteImportTest(unittest.TestCase):
    def test_importing_a_suite_runs_no_command(self):
        # ctest lists every suite at configure time: a command run at import would run then.
        modules = ["suite_support", "binary_headers", "dist_test", "packages.trees",
                   "console_test", "soak_test", "counter_imports", "counter_calls"] + [
            f"packages.{path.stem}" for path in sorted((ROOT / "tests" / "packages").glob(
                "*_test.py"))]
        script = ("import importlib, subprocess, sys\n"
                  "def refuse(command, *args, **kwargs):\n"
                  "    raise SystemExit(f'{name} runs {command} when imported')\n"
                  "subprocess.Popen = refuse\n"
                  "for name in sys.argv[1:]:\n"
                  "    importlib.import_module(name)\n")
        result = run([sys.executable, "-c", script, *modules], cwd=ROOT / "tests",
                     capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

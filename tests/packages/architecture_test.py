"""Every shipped Linux program is one of the Debian architecture it claims, as Debian's own tools
know that architecture (architectures.py), never as lanes.json says: its machine, class, byte order,
ELF flags and ARM attributes, its loader, its static kind; each RPM's architecture is rpm's name
for that machine; each cross lane starts its programs with that architecture's own libraries; and
each lane's declaration agrees with them all."""

import io
import json
import sys
import tarfile
import unittest
from pathlib import Path

from binary_headers import elf_header
from packages import architectures
from packages.architectures import ET_DYN, ET_EXEC, debian, machine_facts, toolchain
from packages.claims import rpm_payload
from suite_support import ROOT, lane_file, lanes, main, need, need_package, run, tree_version


def deb_program(deb):
    """The architecture the .deb claims, and its program's bytes."""
    claimed = run(["dpkg-deb", "--field", str(deb), "Architecture"], capture_output=True,
                  text=True, check=True).stdout.strip()
    files = run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True,
                check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(files)) as tar:
        return claimed, tar.extractfile("./usr/bin/counter").read()


def rpm_program(rpm):
    """The architecture the RPM claims, and its program's bytes."""
    arch = run(["rpm", "-qp", "--qf", "%{ARCH}", str(rpm)], capture_output=True, text=True,
               check=True).stdout
    return arch, rpm_payload(rpm.read_bytes())["./usr/bin/counter"]


def static_program(lane):
    tree = ROOT / "build" / lane["static"]
    need((tree / "CMakeCache.txt").exists(),
         f"no build/{lane['static']}: run cmake --workflow --preset {lane['static']}")
    archive = tree / "packages" / lanes.static_name(lane, tree_version(tree))
    need_package(archive, "counter-*.tar.gz", lane["static"])
    with tarfile.open(archive) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("/counter"))
        return tar.extractfile(member).read()


class ShippedArchitectureTest(unittest.TestCase):
    def for_each_lane(self, check, lanes_here=None):
        for lane in lanes.linux() if lanes_here is None else lanes_here:
            with self.subTest(arch=lane["arch"]):
                check(lane)

    def assert_of_architecture(self, arch, program, static):
        """The program is one that arch's own tool chain links: dynamic with its loader, or
        static of the kind that tool chain links."""
        reference = toolchain(arch)
        self.assertEqual(machine_facts(program), reference["machine"],
                         f"not a program of {arch}")
        header = elf_header(program)
        if static:
            kind = "static-pie" if reference["static_pie"] else "static"
            self.assertEqual((header["type"], header["interpreter"]),
                             (ET_DYN if reference["static_pie"] else ET_EXEC, None),
                             f"{arch}'s tool chain links it {kind}")
        else:
            self.assertEqual(header["interpreter"], reference["interpreter"],
                             f"not {arch}'s loader")

    def test_every_shipped_program_is_one_of_the_architecture_it_claims(self):
        def check(lane):
            facts = lane_file(lane["program"])
            need(facts, f"no build/{lane['program']}: run cmake --workflow --preset {lane['deb']}")
            program = Path(facts["program"]).read_bytes()
            with self.subTest(shipped="release build"):
                self.assert_of_architecture(lane["arch"], program, static=False)
            with self.subTest(shipped=".deb"):
                deb = Path(facts["package"])
                need(deb.exists(), f"no {deb.name}: run cmake --workflow --preset {lane['deb']}")
                claimed, packaged = deb_program(deb)
                self.assert_of_architecture(claimed, packaged, static=False)
            if lane["rpm_workflow"]:
                with self.subTest(shipped="RPM"):
                    rpm = deb.parent / lanes.rpm_name(lane, facts["version"])
                    need_package(rpm, "counter-*.rpm", lane["rpm_workflow"])
                    packaged = rpm_program(rpm)[1]
                    self.assert_of_architecture(lane["arch"], packaged, static=False)
            with self.subTest(shipped="static tarball"):
                self.assert_of_architecture(lane["arch"], static_program(lane), static=True)
        self.for_each_lane(check)

    def test_each_rpm_architecture_is_rpms_name_for_that_machine(self):
        # rpm's platform of that name builds for the machine's word size, and with its compiler
        # flags the architecture's own tool chain links the same kind of program as without.
        def check(lane):
            facts = lane_file(lane["program"])
            need(facts, f"no build/{lane['program']}: run cmake --workflow --preset {lane['deb']}")
            rpm = Path(facts["package"]).parent / lanes.rpm_name(lane, facts["version"])
            need_package(rpm, "counter-*.rpm", lane["rpm_workflow"])
            claimed, _ = rpm_program(rpm)
            bits, optflags = architectures.rpm_platform(claimed)
            self.assertEqual(bits, debian(lane["arch"])["bits"],
                             f"rpm's {claimed} is not of {lane['arch']}'s word size")
            built = toolchain(lane["arch"], optflags)
            self.assertIsNotNone(built, f"{lane['arch']}'s tool chain links nothing with "
                                        f"rpm's {claimed} flags {' '.join(optflags)}")
            self.assertEqual(built["machine"], toolchain(lane["arch"])["machine"],
                             f"rpm's {claimed} flags build for another machine")
        self.for_each_lane(check, [lane for lane in lanes.linux() if lane["rpm_workflow"]])

    def test_each_cross_lane_runs_its_programs_with_its_architectures_own_libraries(self):
        # Both ways its programs start: its trees' (the package tests') and its suites' preset's.
        presets = json.loads((ROOT / "cmake/presets/cross-lane-presets.json").read_text())
        suites = {preset["name"]: preset["environment"]["COUNTER_EMULATOR"].split(";")
                  for preset in presets["testPresets"]}

        def check(lane):
            root = architectures.sysroot(lane["arch"])
            facts = lane_file(lane["program"])
            need(facts, f"no build/{lane['program']}: run cmake --workflow --preset {lane['deb']}")
            for where, emulator in (("its trees", facts["emulator"]),
                                    ("its suites", suites[lane["tests"]])):
                with self.subTest(started_by=where):
                    self.assertEqual(emulator[1:3], ["-L", root], "another architecture's sysroot")
                    rest = emulator[3:]
                    if rest:
                        # Its own loader, told where the libraries are.
                        self.assertEqual(rest[0], root + toolchain(lane["arch"])["interpreter"],
                                         "not the architecture's own loader")
                    for word in rest:
                        if word.startswith("/"):
                            self.assertTrue(word.startswith(root + "/"), word)
        self.for_each_lane(check, lanes.cross())

    def test_each_lanes_declaration_is_its_architectures(self):
        # What the presets and the suites take from lanes.json: each field from the oracle.
        def check(lane):
            facts, reference = debian(lane["arch"]), toolchain(lane["arch"])
            machine = reference["machine"]
            self.assertEqual(
                {"triplet": lane["triplet"], "endian": lane["endian"],
                 "elf": lane["elf"], "static_pie": lane["static_pie"]},
                {"triplet": facts["gnu"], "endian": facts["endian"],
                 "elf": {"machine": machine["machine"], "class": machine["bits"]},
                 "static_pie": reference["static_pie"]})
        self.for_each_lane(check)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

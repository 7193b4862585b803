"""Each RPM, for the Linux lanes an RPM distribution ships: its fields, every entry of its Requires
accounted for by what its program needs of its architecture's system or by rpm's own features, no
other relation but its own Provides, the files it owns and no standard directory, an install into
a scratch root that resolves its Requires against what that system provides, with its program
counting there on its own instruction set, its removal taking every file it owns and nothing
else, the same bytes when packaged again, rpmlint with nothing to say but what the checked-in
configuration names, and the README naming each file as it is built."""

import io
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

from binary_headers import elf_header
from packages.trees import INSTALLED, RPM_LICENCE, installed_under
from suite_support import (ROOT, chrooting, emulator_of, first_bytes, lane_file, lanes, main,
                           need, need_package, project_version, run)

RPMLINT_CONFIG = ROOT / "packaging" / "rpmlint.toml"
# Every file and directory the package owns, with its mode: its own two directories, none of the
# standard ones.
OWNED = {**installed_under("/usr", {**INSTALLED, **RPM_LICENCE}),
         "/usr/share/doc/counter": "drwxr-xr-x", "/usr/share/licenses/counter": "drwxr-xr-x"}


def rpm_file(lane, facts):
    return Path(facts["package"]).parent / lanes.rpm_name(lane, facts["version"])


def query(rpm, tag_format):
    return run(["rpm", "-qp", "--qf", tag_format, str(rpm)], capture_output=True, text=True,
               check=True).stdout


def relations(rpm, option):
    """The entries of one of the RPM's relations (--requires, --provides...), as rpm prints them."""
    return run(["rpm", "-qp", option, str(rpm)], capture_output=True, text=True,
               check=True).stdout.splitlines()


def payload_program(rpm):
    """The program's bytes as the RPM ships them."""
    need(shutil.which("rpm2archive"), "rpm2archive is not installed (apt-get install rpm2cpio)")
    archive = run(["rpm2archive", "-n", "-"], input=rpm.read_bytes(), capture_output=True,
                  check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as payload:
        return payload.extractfile("./usr/bin/counter").read()


def word_size(arch):
    """A Debian architecture's word size as dpkg knows it: not the lane's declaration, nor the
    shipped ELF header."""
    need(shutil.which("dpkg-architecture"),
         "dpkg-architecture is not installed (apt-get install dpkg-dev)")
    return int(run(["dpkg-architecture", "-a", arch, "-qDEB_HOST_ARCH_BITS"],
                   capture_output=True, text=True, check=True).stdout)


def rpmlib_features():
    """{rpmlib(NAME): version} of each feature the installing rpm has."""
    showrc = run(["rpm", "--showrc"], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"(?m)^\s+(rpmlib\(\w+\)) = (\S+)$", showrc))


# What the loader of every glibc provides; a program needs it when its symbols have only the GNU
# hash table.
GNU_HASH_LOADER = "rtld(GNU_HASH)"


def capability(library, version, bits):
    """A shared library, or one of its versions, as rpm names it on a system of that word size."""
    if bits == 64:
        return f"{library}({version or ''})(64bit)"
    return f"{library}({version})" if version else library


def program_needs(program, bits):
    """What a program needs of a system of that word size, as rpm names it: from its ELF header,
    each library it names, each version of one that it uses, and the loader's reading of GNU hash
    tables when it has no other kind."""
    header = elf_header(program)
    needs = {capability(library, None, bits) for library in header["needed"]}
    needs |= {capability(library, version, bits)
              for library, versions in header["versions"].items() for version in versions}
    if header["hashes"] == ["gnu"]:
        needs.add(GNU_HASH_LOADER)
    return needs


def unaccounted(requires, needs, features):
    """What is wrong with a package's Requires: each entry that is neither one of its program's
    needs nor a feature of the installing rpm as rpmbuild writes it (rpmlib(NAME) <= VERSION),
    and each need that no entry names."""
    known = needs | {f"{name} <= {version}" for name, version in features.items()}
    return ([f"unaccounted for: {entry}" for entry in sorted(set(requires) - known)] +
            [f"missing: {entry}" for entry in sorted(needs - set(requires))])


def system_package(folder, provides):
    """A package built in folder that provides exactly `provides` and owns no file: the system an
    RPM goes on, as far as its program needs one."""
    spec = folder / "system.spec"
    spec.write_text("\n".join([
        "Name: system", "Version: 1", "Release: 1", "Summary: What a system provides",
        "License: MIT", "BuildArch: noarch", *(f"Provides: {entry}" for entry in sorted(provides)),
        "%description", "The libraries of a system, by their names alone.", "%files", ""]))
    result = run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {folder}", "--define",
                  f"_tmppath {folder}", str(spec)], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"rpmbuild of the system's package failed: {result.stderr}")
    return next((folder / "RPMS" / "noarch").glob("system-*.rpm"))


def rpm_in_root(root, *args):
    """rpm on the scratch root alone: its own database inside it, no scriptlets of this system.
    It chroots there, which a user may do only in a user namespace."""
    return run([*chrooting(), "rpm", "--root", str(root), "--dbpath", "/var/lib/rpm", *args],
               capture_output=True, text=True)


def tree_listing(root):
    return sorted("/" + str(path.relative_to(root)) for path in root.rglob("*")
                  if not str(path.relative_to(root)).startswith("var/lib/rpm"))


class RpmTest(unittest.TestCase):
    def for_each_package(self, check):
        """check(lane, its tree's lane.json, .rpm) for each lane with an RPM, in a subtest."""
        need(shutil.which("rpm"), "rpm is not installed (apt-get install rpm)")
        for lane in lanes.linux():
            if not lane["rpm_workflow"]:
                continue
            with self.subTest(arch=lane["arch"]):
                facts = lane_file(lane["program"])
                need(facts, f"no build/{lane['program']}: run cmake --workflow --preset "
                            f"{lane['rpm_workflow']}")
                rpm = rpm_file(lane, facts)
                need_package(rpm, "counter-*.rpm", lane["rpm_workflow"])
                check(lane, facts, rpm)

    def test_header_fields(self):
        description = re.search(r'(?s)set\(CPACK_PACKAGE_DESCRIPTION \[\[(.*?)\]\]\)',
                                (ROOT / "cmake" / "packaging.cmake").read_text()).group(1)
        summary = re.search(r'DESCRIPTION "([^"]+)"', (ROOT / "CMakeLists.txt").read_text())

        def check(lane, facts, rpm):
            fields = ("NAME", "VERSION", "RELEASE", "ARCH", "LICENSE", "SUMMARY", "PACKAGER")
            found = dict(zip(fields, query(rpm, "\\n".join(f"%{{{f}}}" for f in fields))
                             .split("\n")))
            self.assertEqual(found, {
                "NAME": "counter", "VERSION": facts["version"], "RELEASE": "1",
                "ARCH": lane["rpm"], "LICENSE": "MIT",
                "SUMMARY": summary.group(1), "PACKAGER": found["PACKAGER"]})
            self.assertRegex(found["PACKAGER"], r".+ <.+@.+>")
            self.assertEqual(query(rpm, "%{DESCRIPTION}"), description)
        self.for_each_package(check)

    def test_requires_what_the_program_uses_at_its_word_size(self):
        features = rpmlib_features()

        def check(lane, _facts, rpm):
            bits = word_size(lane["arch"])
            requires = relations(rpm, "--requires")
            for library in ("libc.so.6", "libstdc++.so.6"):
                self.assertIn(capability(library, None, bits), requires)
            self.assertEqual(unaccounted(requires, program_needs(payload_program(rpm), bits),
                                         features), [])
        self.for_each_package(check)

    def test_provides_itself_on_its_architecture_and_has_no_other_relation(self):
        def check(lane, facts, rpm):
            isa = run(["rpm", f"--target={lane['rpm']}", "--eval", "%{_isa}"],
                      capture_output=True, text=True, check=True).stdout.strip()
            self.assertTrue(isa.endswith(f"-{word_size(lane['arch'])})"), isa)
            release = f"{facts['version']}-1"
            self.assertEqual(relations(rpm, "--provides"),
                             [f"counter = {release}", f"counter{isa} = {release}"])
            for option in ("--recommends", "--suggests", "--supplements", "--enhances",
                           "--conflicts", "--obsoletes"):
                self.assertEqual(relations(rpm, option), [], option)
        self.for_each_package(check)

    def test_owns_its_files_and_no_standard_directory(self):
        def check(_lane, _facts, rpm):
            listing = query(rpm, "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} "
                                 "%{FILENAMES}\n]").splitlines()
            owned = {}
            for line in listing:
                mode, owner, path = line.split(" ", 2)
                self.assertEqual(owner, "root:root", path)
                owned[path] = mode
            self.assertEqual(owned, OWNED)
            licences = run(["rpm", "-qp", "--licensefiles", str(rpm)], capture_output=True,
                           text=True, check=True).stdout.split()
            self.assertEqual(licences, ["/usr/share/licenses/counter/LICENSE"])
            self.assertEqual((ROOT / "LICENSE").read_text().splitlines()[0][:3], "MIT")
        self.for_each_package(check)

    def test_installs_counts_and_removes_all_it_owns_and_nothing_else(self):
        # What the README's dnf and zypper lines do, in a scratch root: its Requires resolved
        # against a system that provides what a glibc and libstdc++ of its architecture provide
        # for what its program needs, and nothing else (without that, the install is refused); a
        # neighbour's program and the standard directories must outlive the removal.
        def check(lane, facts, rpm):
            emulator = emulator_of(facts)
            need(shutil.which("rpmbuild"), "rpmbuild is not installed (apt-get install rpm)")
            provides = program_needs(payload_program(rpm), word_size(lane["arch"]))
            with tempfile.TemporaryDirectory() as tmp:
                root, build = Path(tmp) / "root", Path(tmp) / "system"
                for directory in ("usr/bin", "usr/share/man/man1", "usr/share/doc",
                                  "usr/share/licenses", "var/lib/rpm"):
                    (root / directory).mkdir(parents=True)
                build.mkdir()
                (root / "usr/bin/neighbour").write_text("#!/bin/sh\n")
                foreign = [] if lane.get("native") else ["--ignorearch"]
                result = rpm_in_root(root, *foreign, "-i", str(rpm))
                self.assertNotEqual(result.returncode, 0, "installed where no library is")
                self.assertIn("is needed by counter", result.stderr)
                system = system_package(build, provides | {GNU_HASH_LOADER})
                result = rpm_in_root(root, "-i", str(system))
                self.assertEqual(result.returncode, 0, result.stderr)
                before = tree_listing(root)
                result = rpm_in_root(root, *foreign, "-i", str(rpm))
                self.assertEqual(result.returncode, 0, result.stderr)
                installed = set(tree_listing(root)) - set(before)
                self.assertEqual(installed, set(OWNED))
                self.assertEqual((root / "usr/share/licenses/counter/LICENSE").read_bytes(),
                                 (ROOT / "LICENSE").read_bytes())
                self.assertEqual(first_bytes(root / "usr/bin/counter", 6, emulator),
                                 b"1\n2\n3\n")
                result = rpm_in_root(root, "-e", "counter")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(tree_listing(root), before)
                self.assertNotEqual(rpm_in_root(root, "-q", "counter").returncode, 0)
        self.for_each_package(check)

    def test_packaged_again_later_elsewhere_the_same_bytes(self):
        # The release suite compares two clones' whole dist; this shows a clock, a host name or
        # a build path in the RPM in seconds, on the building machine's own.
        need(shutil.which("rpmbuild"), "rpmbuild is not installed (apt-get install rpm)")
        lane = next(lane for lane in lanes.linux() if lane.get("native"))
        facts = lane_file(lane["program"])
        need(facts, f"no build/{lane['program']}: run cmake --workflow --preset rpm")
        rpm = rpm_file(lane, facts)
        need_package(rpm, "counter-*.rpm", lane["rpm_workflow"])
        build = ROOT / "build" / lane["program"]
        time.sleep(1.1)
        with tempfile.TemporaryDirectory(prefix="counter-rpm-again-") as tmp:
            run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-G", "RPM", "-B", tmp],
                cwd=tmp, check=True, stdout=subprocess.DEVNULL)
            again = Path(tmp) / rpm.name
            self.assertTrue(again.read_bytes() == rpm.read_bytes(), f"{rpm.name} differs")

    def test_rpmlint_finds_nothing_but_what_its_configuration_names(self):
        need(shutil.which("rpmlint"), "rpmlint is not installed (apt-get install rpmlint)")

        def check(_lane, _facts, rpm):
            result = run(["rpmlint", "-c", str(RPMLINT_CONFIG), str(rpm)], capture_output=True,
                         text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotRegex(result.stdout, r"(?m): [EW]: ")
            self.assertIn("0 errors, 0 warnings", result.stdout)
        self.for_each_package(check)

    def test_readme_installs_each_rpm_by_its_file_name(self):
        readme = (ROOT / "README.md").read_text()
        machine = "$(rpm --eval '%{_target_cpu}')"
        for tool in ("dnf", "zypper"):
            line = f"sudo {tool} install ./counter-{project_version()}-1.{machine}.rpm"
            self.assertTrue(line in readme, f"the README does not say {line}")

        def check(lane, _facts, rpm):
            row = (f"| `{lane['rpm']}` | `cmake --workflow --preset {lane['rpm_workflow']}` | "
                   f"`build/{lane['program']}/packages/{rpm.name}` |")
            self.assertTrue(row in readme, f"the README has no row {row}")
        self.for_each_package(check)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

"""Each Linux lane's .deb, by the same checks: its fields, its Depends by what dpkg-shlibdeps finds
and by its lane's promise, its contents, its program counting from 1 on its own instruction set,
and lintian with nothing to say. (Its versions and dates: claims_test.py.)"""

import hashlib
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from packages.trees import installed_under
from suite_support import emulator_of, first_bytes, lane_file, lanes, main, need, run


def shlibdeps(program, lane):
    """{package: floor, or None} dpkg-shlibdeps finds for the program, run here apart from the
    package's build. A cross program's libraries are its sysroot's, whose packages name them as
    libc6:ARCH or libc6-ARCH-cross: given here by the plain name."""
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "debian").mkdir()
        (Path(tmp) / "debian" / "control").touch()
        sysroot = [] if lane.get("native") else [f"-l{lane['sysroot']}/lib"]
        result = run(["dpkg-shlibdeps", "-O", *sysroot, str(program)], cwd=tmp,
                     capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"dpkg-shlibdeps failed: {result.stderr}")
    depends = result.stdout.strip().partition("shlibs:Depends=")[2]
    found = {}
    for part in depends.split(", "):
        name, floor = re.fullmatch(r"(\S+)(?: \(>= (\S+)\))?", part).groups()
        name = re.sub(rf"(:{re.escape(lane['arch'])}|-{re.escape(lane['arch'])}-cross)$", "",
                      name)
        found[name] = floor
    return found


def symbols_of_cross_package(package, arch):
    """Whether the cross package of `package` ships a symbols file: only then has dpkg-shlibdeps
    each symbol's floor; from a shlibs file it has one for the whole library, the sysroot's own
    version, which is at least the program's."""
    return (Path("/var/lib/dpkg/info") / f"{package}-{arch}-cross.symbols").exists()


def at_most(version, other):
    return run(["dpkg", "--compare-versions", version, "le", other]).returncode == 0


class DebTest(unittest.TestCase):
    """Each Linux package, by the same checks: the host's, and each cross architecture's."""

    def for_each_package(self, check):
        """check(lane, its tree's lane.json, .deb) for each Linux lane, in a subtest of its
        own."""
        for lane in lanes.linux():
            with self.subTest(arch=lane["arch"]):
                facts = lane_file(lane["program"])
                need(facts, f"no build/{lane['program']}: run cmake --workflow --preset "
                            f"{lane['deb']}")
                deb = Path(facts["package"])
                need(deb.exists(), f"no {deb.name}: run cmake --workflow --preset {lane['deb']}")
                check(lane, facts, deb)

    def field(self, deb, name):
        return run(["dpkg-deb", "--field", str(deb), name], capture_output=True,
                   text=True, check=True).stdout.strip()

    def test_control_fields(self):
        def check(lane, facts, deb):
            expected = {"Package": "counter", "Version": facts["version"],
                        "Architecture": lane["arch"], "Section": "utils",
                        "Priority": "optional"}
            for name, value in expected.items():
                self.assertEqual(self.field(deb, name), value, name)
            self.assertRegex(self.field(deb, "Maintainer"), r".+ <.+@.+>")
            description = self.field(deb, "Description").splitlines()
            self.assertGreater(len(description), 1, "no extended description")
        self.for_each_package(check)

    def test_depends_on_what_dpkg_shlibdeps_finds_the_program_uses(self):
        # dpkg-shlibdeps run here on the unpacked program, apart from how the package was
        # built: the native package's Depends exactly; a cross one's packages, with the floors
        # it can tell (from the cross packages' symbols files), and below the sysroot's
        # version where it can tell only that (their shlibs files).
        need(shutil.which("dpkg-shlibdeps"),
             "dpkg-shlibdeps is not installed (apt-get install dpkg-dev)")
        def check(lane, _facts, deb):
            depends = self.field(deb, "Depends")
            self.assertNotIn(":", depends)
            found = dict(re.fullmatch(r"(\S+) \(>= (\S+)\)", part).groups()
                         for part in depends.split(", "))
            with tempfile.TemporaryDirectory() as tmp:
                run(["dpkg-deb", "-x", str(deb), tmp], check=True)
                oracle = shlibdeps(Path(tmp) / "usr/bin/counter", lane)
            if lane.get("native"):
                self.assertEqual(found, oracle, depends)
                return
            self.assertEqual(sorted(found), sorted(oracle), depends)
            for package, floor in oracle.items():
                with self.subTest(package=package):
                    if symbols_of_cross_package(package, lane["arch"]):
                        self.assertEqual(found[package], floor, depends)
                    elif floor:
                        self.assertTrue(at_most(found[package], floor),
                                        f"{depends}: {package} above the sysroot's {floor}")
        self.for_each_package(check)

    def test_depends_on_exactly_the_floors_its_lane_promises(self):
        # What the README and the lanes tell users their machine needs: a rule that drifted
        # with the build would pass the test above and still break that promise.
        def check(lane, _facts, deb):
            depends = self.field(deb, "Depends")
            found = dict(re.fullmatch(r"(\S+) \(>= (\S+)\)", part).groups()
                         for part in depends.split(", "))
            self.assertEqual(found, lane["floors"], depends)
        self.for_each_package(check)

    def test_contents_owners_modes_and_checksums(self):
        def check(_lane, _facts, deb):
            listing = run(["dpkg-deb", "--contents", str(deb)], capture_output=True,
                          text=True, check=True).stdout.splitlines()
            files = {}
            for line in listing:
                mode, owner, _size, _date, _time, path = line.split(None, 5)
                self.assertEqual(owner, "root/root", path)
                if not mode.startswith("d"):
                    files[path] = mode
            self.assertEqual(files, installed_under("./usr"))
            with tempfile.TemporaryDirectory() as tmp:
                run(["dpkg-deb", "--raw-extract", str(deb), tmp], check=True)
                sums = (Path(tmp) / "DEBIAN" / "md5sums").read_text().splitlines()
                self.assertEqual(len(sums), len(files))
                for line in sums:
                    digest, path = line.split(None, 1)
                    self.assertEqual(hashlib.md5((Path(tmp) / path).read_bytes()).hexdigest(),
                                     digest, path)
                program = Path(tmp) / "usr/bin/counter"
                file_type = run(["file", "-b", str(program)], capture_output=True,
                                text=True).stdout if shutil.which("file") else "stripped"
                self.assertNotIn("not stripped", file_type)
        self.for_each_package(check)

    def test_installed_size_is_its_files_own_lengths(self):
        # Debian's rule, over the package's own listing: a KiB, rounded up, for each file's
        # length, one for each directory. Never the building filesystem's: a directory's
        # st_size is 4096 on ext4 and a few bytes on tmpfs.
        def check(_lane, _facts, deb):
            listing = run(["dpkg-deb", "--contents", str(deb)], capture_output=True,
                          text=True, check=True).stdout.splitlines()
            kib = sum(1 if line.startswith("d") else -(-int(line.split()[2]) // 1024)
                      for line in listing)
            self.assertEqual(self.field(deb, "Installed-Size"), str(kib))
        self.for_each_package(check)

    def test_program_unpacked_from_the_package_counts_on_its_own_instruction_set(self):
        # The cross packages' programs under qemu-user: a cross build that ran the host's code
        # instead would not start there.
        def check(_lane, facts, deb):
            emulator = emulator_of(facts)
            with tempfile.TemporaryDirectory() as tmp:
                run(["dpkg-deb", "-x", str(deb), tmp], check=True)
                program = Path(tmp) / "usr/bin/counter"
                self.assertEqual(first_bytes(program, 6, emulator), b"1\n2\n3\n")
        self.for_each_package(check)

    def test_lintian_finds_nothing_to_report(self):
        need(shutil.which("lintian"), "lintian is not installed (apt-get install lintian)")
        def check(_lane, _facts, deb):
            result = run(["lintian", "--info", "--fail-on", "error,warning", str(deb)],
                         capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")
            self.assertNotIn("hardening", result.stdout)
        self.for_each_package(check)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

"""Each Linux lane's .deb, by the same checks: its fields, its Depends by dpkg-shlibdeps' rule and
by its lane's promise, its contents, its program counting from 1 on its own instruction set, every
version and date it carries the tree's, also when built at another, and lintian with nothing to
say."""

import hashlib
import json
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from packages.claims import (OTHER_DATE, OTHER_VERSION, built_elsewhere, deb_claims,
                             deb_promise)
from packages.trees import DEB_BUILD, installed_under
from suite_support import (ROOT, emulator_of, first_bytes, lane_file, lanes, main, need, run,
                           source_date, takes, tree_version)


def version_needs(program):
    """{library file: [version nodes]} the program uses, from its ELF version references."""
    dump = run(["readelf", "--version-info", "--wide", str(program)], capture_output=True,
               text=True, check=True).stdout
    needs, library = {}, None
    for line in dump.partition(".gnu.version_r")[2].splitlines():
        if found := re.search(r"File: (\S+)", line):
            library = needs.setdefault(found.group(1), [])
        elif found := re.search(r"Name: (\S+)", line):
            library.append(found.group(1))
    return needs


def node_floor(package, arch, node):
    """The version of `package` that brought version node `node`: glibc's GLIBC_x.y came with
    x.y; any other from the node line of a Debian symbols file of it on this machine, the
    architecture's own cross package's first."""
    if found := re.fullmatch(r"GLIBC_([\d.]+)", node):
        return found.group(1)
    info = Path("/var/lib/dpkg/info")
    own = info / f"{package}-{arch}-cross.symbols"
    for symbols in [own, *sorted(info.glob(f"{package}:*.symbols"))]:
        if symbols.exists():
            if line := re.search(rf"(?m)^ {re.escape(node)}@{re.escape(node)} (\S+)$",
                                 symbols.read_text()):
                return line.group(1)
    raise AssertionError(f"no symbols file of {package} here says which version brought {node}")


def dpkg_version_key(version):
    return [int(part) for part in version.split(".")]


def expected_depends(program, arch):
    """Depends by the rule dpkg-shlibdeps follows: each library's package, no architecture
    qualifier, with the highest floor of the version nodes the program uses from it."""
    packages = {"libc.so.6": "libc6", "libstdc++.so.6": "libstdc++6", "libgcc_s.so.1": "libgcc-s1"}
    depends = {}
    for library, nodes in version_needs(program).items():
        package = packages[library]
        floors = [node_floor(package, arch, node) for node in nodes]
        depends[package] = max(floors, key=dpkg_version_key)
    return ", ".join(f"{package} (>= {floor})" for package, floor in sorted(depends.items()))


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

    def test_depends_on_what_the_program_uses_of_its_own_architecture(self):
        # dpkg-shlibdeps works out the host's; the others follow its rule by the build's own
        # reckoning. One check for all: the building machine's shows the rule gives what
        # dpkg-shlibdeps does.
        need(shutil.which("readelf"), "readelf is not installed (binutils)")
        def check(lane, _facts, deb):
            depends = self.field(deb, "Depends")
            self.assertNotIn(":", depends)
            for library in ("libc6", "libstdc++6"):
                self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [\d.]+\)")
            with tempfile.TemporaryDirectory() as tmp:
                run(["dpkg-deb", "-x", str(deb), tmp], check=True)
                self.assertEqual(depends, expected_depends(Path(tmp) / "usr/bin/counter",
                                                           lane["arch"]))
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

    def test_every_version_and_date_it_carries_are_its_trees(self):
        # The name, control, changelog and manual page each made apart: any one can go stale.
        def check(lane, facts, deb):
            build = ROOT / "build" / lane["program"]
            version, date = tree_version(build), source_date(build)
            self.assertEqual((facts["version"], facts["source_date"]), (version, date))
            self.assertEqual(deb_claims(deb), deb_promise(version, date))
        self.for_each_package(check)

    @takes(1200)  # builds
    def test_built_at_another_version_and_date_it_carries_those(self):
        # The trees above are of today's commit at the project's one version: a literal or the
        # build's clock would match there.
        for tool in ("g++", "dpkg-shlibdeps"):
            need(shutil.which(tool), f"{tool} is not installed (apt-get install g++ dpkg-dev)")
        with built_elsewhere(lanes.native()["deb"]) as tree:
            build = tree / "build" / DEB_BUILD.name
            self.assertEqual((tree_version(build), source_date(build)),
                             (OTHER_VERSION, OTHER_DATE))
            deb = Path(json.loads((build / "lane.json").read_text())["package"])
            self.assertTrue(deb.exists(), f"no {deb.name}: the package is named otherwise")
            self.assertEqual(deb_claims(deb), deb_promise(OTHER_VERSION, OTHER_DATE))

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

#!/usr/bin/env python3
"""Checks what a user installs: `cmake --install`, the .deb, the Windows zip and the manual page.

Each Linux lane of lanes.json, its package and shipped program, is checked by the same tests, with
the facts of each from lanes.json and its tree's lane.json. Run by ctest in the checks preset's
tree (`ctest --preset packages`), whose packages/setup first runs the workflows of every tree
checked here (`python3 tests/package_test.py --setup`); `python3 tests/package_test.py
[Class[.test]]` runs tests on the trees as they are. Under CI=true nothing may be skipped: a
missing package or tool fails instead.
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

from suite_support import (BUILD, IN_CI, ROOT, assert_windows_suite_ran,
                           host_architecture, lane_file, lanes, main, need, project_version,
                           quick_start_lines, read_running, run, takes)

WINDOWS = lanes.load()["windows"]
# The building machine's own package tree.
DEB_BUILD = ROOT / "build" / next(lane["deb_tree"] for lane in lanes.linux() if lane.get("native"))
WINDOWS_BUILD = ROOT / "build" / WINDOWS["program"]


def tree_version(build):
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def source_date(build):
    """The time every artifact of a build tree carries, as that tree resolved it."""
    cache = (build / "CMakeCache.txt").read_text()
    return int(re.search(r"^COUNTER_SOURCE_DATE_EPOCH:INTERNAL=(\d+)$", cache, re.M).group(1))


def tree(root):
    """Every file below root, with its mode, as {relative path: mode}."""
    return {str(path.relative_to(root)): stat.S_IMODE(path.stat().st_mode)
            for path in Path(root).rglob("*") if path.is_file()}


def package_arch(lane):
    """The Debian architecture a lane's .deb is for: the building machine's own for the native."""
    return host_architecture() if lane.get("native") else lane["arch"]


def workflows():
    """(workflow, commands it needs, Debian packages with them) for each tree these tests check:
    each Linux lane's .deb and shipped program, and the zip. The packages are those of the
    ./run-tests stage that runs the workflow."""
    stages = lanes.stages()

    def packages(workflow, *more):
        return next(stage["packages"] for stage in stages
                    if f"workflow {workflow}" in stage["steps"]) + list(more)
    found = []
    for lane in lanes.linux():
        if lane.get("native"):
            found += [(lane["deb"], ["g++", "dpkg-shlibdeps"],
                       packages(lane["program"], "dpkg-dev")),
                      (lane["program"], ["g++"], packages(lane["program"]))]
        else:
            tools = [f"{lane['triplet']}-g++", f"{lane['triplet']}-gcc"]
            found.append((lane["deb"], tools, packages(lane["deb"])))
            if lane["program"] != lane["deb_tree"]:  # else the deb workflow builds it
                found.append((lane["program"], tools, packages(lane["deb"])))
    found.append(("zip", [f"{WINDOWS['triplet']}-g++-win32"], packages("zip")))
    return found


def setup():
    """Builds every tree the tests check whose tools this machine has; without them, that tree's
    tests skip (under CI, this fails)."""
    left_out = []
    for workflow, tools, packages in workflows():
        missing = [tool for tool in tools if not shutil.which(tool)]
        if missing:
            left_out.append(f"{workflow} (needs {' '.join(missing)}: sudo apt-get install "
                            f"{' '.join(packages)})")
            continue
        print(f"packages: cmake --workflow --preset {workflow}", flush=True)
        result = run(["cmake", "--workflow", "--preset", workflow], cwd=ROOT, timeout=BUILD,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            print(result.stdout.decode(errors="replace")[-6000:])
            raise AssertionError(f"cmake --workflow --preset {workflow} failed")
    if left_out:
        why = "left out, for want of tools: " + ", ".join(left_out)
        if IN_CI:
            raise AssertionError(f"missing under CI: {why}")
        print(f"packages: {why}; the tests of those skip")


def contents(root):
    """Every file below root, with its bytes, as {relative path: bytes}."""
    return {str(path.relative_to(root)): path.read_bytes()
            for path in Path(root).rglob("*") if path.is_file()}


def with_destdir(destdir):
    """This environment with DESTDIR set to destdir, or unset if None."""
    env = {name: value for name, value in os.environ.items() if name != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    return env


def uninstall(build, destdir):
    return run(["cmake", "--build", str(build), "--target", "uninstall"],
               env=with_destdir(destdir), capture_output=True, text=True)


def first_bytes(program, size, emulator=()):
    with subprocess.Popen([*emulator, str(program)], stdout=subprocess.PIPE) as process:
        try:
            return read_running(process, lambda data: len(data) >= size, str(program))[:size]
        finally:
            process.kill()


class InstallTest(unittest.TestCase):
    def test_install_puts_program_and_manual_under_the_prefix(self):
        need((DEB_BUILD / "CMakeCache.txt").exists(), "build/deb is not configured")
        for prefix in ("/usr/local", "/opt/counter"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                run(["cmake", "--install", str(DEB_BUILD), "--prefix", prefix],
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

    def test_uninstall_removes_what_the_install_wrote_from_its_tree_only(self):
        need((DEB_BUILD / "CMakeCache.txt").exists(), "build/deb is not configured")
        installed = ["bin/counter", "share/man/man1/counter.1.gz",
                     "share/doc/counter/copyright", "share/doc/counter/changelog.gz"]
        # Other programs' files, in the directories counter shares with them.
        others = {"bin/other": b"other", "share/man/man1/other.1.gz": b"other",
                  "share/doc/other/copyright": b"other"}
        # The install goes to one tree; the other holds a copy of counter that must stay. A file
        # of the user's in share/doc/counter keeps that directory.
        for staged, stray in ((True, False), (False, True)):
            with self.subTest(staged=staged, stray=stray), tempfile.TemporaryDirectory() as tmp:
                prefix, stage = Path(tmp) / "prefix", Path(tmp) / "stage"
                trees = {True: stage / prefix.relative_to("/"), False: prefix}
                target, bystander = trees[staged], trees[not staged]
                for path, data in others.items():
                    for root in trees.values():
                        (root / path).parent.mkdir(parents=True, exist_ok=True)
                        (root / path).write_bytes(data)
                for path in installed:
                    (bystander / path).parent.mkdir(parents=True, exist_ok=True)
                    (bystander / path).write_bytes(b"another install")
                destdir, wrong = (stage, None) if staged else (None, stage)
                run(["cmake", "--install", str(DEB_BUILD), "--prefix", str(prefix)],
                    env=with_destdir(destdir), check=True, stdout=subprocess.DEVNULL)
                kept = dict(others, **({"share/doc/counter/notes": b"mine"} if stray else {}))
                for path, data in kept.items():
                    (target / path).write_bytes(data)
                before = {root: contents(root) for root in trees.values()}
                self.assertEqual(set(before[target]), set(kept) | set(installed))

                refused = uninstall(DEB_BUILD, wrong)
                self.assertNotEqual(refused.returncode, 0, "uninstalled with another DESTDIR")
                self.assertIn("Nothing was removed", refused.stdout + refused.stderr)
                self.assertEqual({root: contents(root) for root in trees.values()}, before)

                result = uninstall(DEB_BUILD, destdir)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(contents(target), kept)
                self.assertEqual(contents(bystander), before[bystander])
                self.assertEqual((target / "share/doc/counter").exists(), stray)
                for shared in ("bin", "share/man/man1", "share/doc"):
                    self.assertTrue((target / shared).is_dir(), shared)
                for path in installed + ([] if stray else ["share/doc/counter"]):
                    self.assertIn(f"Removed: {target / path}", result.stdout)

                again = uninstall(DEB_BUILD, destdir)
                self.assertNotEqual(again.returncode, 0, "a second uninstall passed")
                self.assertIn("Nothing to uninstall", again.stdout + again.stderr)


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
                facts = lane_file(lane["deb_tree"])
                need(facts, f"no build/{lane['deb_tree']}: run cmake --workflow --preset "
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
                        "Architecture": package_arch(lane), "Section": "utils",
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
                                                           package_arch(lane)))
        self.for_each_package(check)

    def test_depends_on_exactly_the_floors_lanes_json_promises(self):
        # What the README and lanes.json tell users their machine needs: a rule that drifted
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
            self.assertEqual(files, {
                "./usr/bin/counter": "-rwxr-xr-x",
                "./usr/share/man/man1/counter.1.gz": "-rw-r--r--",
                "./usr/share/doc/counter/copyright": "-rw-r--r--",
                "./usr/share/doc/counter/changelog.gz": "-rw-r--r--",
            })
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

    def test_program_unpacked_from_the_package_counts_on_its_own_instruction_set(self):
        # The cross packages' programs under qemu-user: a cross build that ran the host's code
        # instead would not start there.
        def check(_lane, facts, deb):
            emulator = facts["emulator"]
            need(not emulator or shutil.which(emulator[0]),
                 f"{emulator[:1]} is not installed (apt-get install qemu-user)")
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


def elf_header(data):
    """Word size, type, machine and program header types of an ELF file, of either class and
    byte order."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    bits = {1: 32, 2: 64}[data[4]]
    order = {1: "little", 2: "big"}[data[5]]

    def field(offset, size):
        return int.from_bytes(data[offset:offset + size], order)
    phoff, phentsize, phnum = ((field(0x20, 8), field(0x36, 2), field(0x38, 2)) if bits == 64
                               else (field(0x1C, 4), field(0x2A, 2), field(0x2C, 2)))
    return {"bits": bits, "type": field(0x10, 2), "machine": field(0x12, 2),
            "segments": [field(phoff + i * phentsize, 4) for i in range(phnum)]}


def shipped_programs():
    """(build tree, ELF class, ELF machine) of each shipped Linux program, by its lane's elf: the
    native lane's (release and deb) are the building machine's own, so by that lane's."""
    by_arch = {lane["arch"]: lane for lane in lanes.linux()}
    found = []
    for lane in lanes.linux():
        if lane.get("native"):
            elf = by_arch.get(host_architecture(), lane)["elf"]
        elif lane["arch"] == host_architecture():
            continue  # the native lane's build is this one
        else:
            elf = lane["elf"]
        for build in dict.fromkeys([lane["program"], lane["deb_tree"]]):
            found.append((build, elf["class"], elf["machine"]))
    return found


class ShippedLinuxProgramTest(unittest.TestCase):
    """The binary that ships holds the program only, built with the distribution's hardening: on
    every architecture."""
    PT_TLS, PT_GNU_RELRO, ET_DYN = 7, 0x6474E552, 3

    def for_each_program(self, check):
        for build, bits, machine in shipped_programs():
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

    def test_hardened(self):
        need(shutil.which("readelf"), "readelf is not installed (binutils)")

        def check(program, _data, header):
            self.assertEqual(header["type"], self.ET_DYN, "no PIE")
            self.assertIn(self.PT_GNU_RELRO, header["segments"])
            dynamic = run(["readelf", "--dynamic", str(program)],
                          capture_output=True, text=True, check=True).stdout
            self.assertRegex(dynamic, r"FLAGS.*\bBIND_NOW\b")
            # The stack protector and fortify leave a trace only where the code gives them
            # something to guard: a call into the C library's checking functions. Where there is
            # none, the test says so rather than claim them.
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


# KERNEL32 functions that came after Windows XP, with the version that brought them.
NEWER_THAN_XP = {
    "GetTickCount64": (6, 0), "InitializeConditionVariable": (6, 0),
    "SleepConditionVariableCS": (6, 0), "WakeAllConditionVariable": (6, 0),
    "AcquireSRWLockExclusive": (6, 0), "InitOnceExecuteOnce": (6, 0),
    "CreateSymbolicLinkW": (6, 0), "GetFileInformationByHandleEx": (6, 0),
    "GetSystemTimePreciseAsFileTime": (6, 2), "CreateFile2": (6, 2),
}
WINDOWS_XP = (5, 1)


def pe_header(program):
    """Machine, optional-header magic, subsystem, OS and subsystem versions of a PE file."""
    assert program[:2] == b"MZ", "not a PE file"
    pe = int.from_bytes(program[0x3C:0x40], "little")
    assert program[pe:pe + 4] == b"PE\0\0", "not a PE file"
    optional = pe + 24

    def word(offset):
        return int.from_bytes(program[optional + offset:optional + offset + 2], "little")
    return {"machine": int.from_bytes(program[pe + 4:pe + 6], "little"),
            "time": int.from_bytes(program[pe + 8:pe + 12], "little"), "magic": word(0),
            "subsystem": word(68), "os": (word(40), word(42)), "subsystem_version": (word(48),
                                                                                    word(50))}


def version_string(program, name):
    """A value of the version resource's string table (UTF-16), or None."""
    key = (name + "\0").encode("utf-16-le")
    at = program.find(key)
    if at < 0:
        return None
    at += len(key)
    at += at % 4  # values are aligned on 32 bits
    end = program.find(b"\0\0", at)
    while (end - at) % 2:
        end = program.find(b"\0\0", end + 1)
    return program[at:end].decode("utf-16-le")


class ZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        facts = lane_file(WINDOWS_BUILD.name) or {}
        cls.version = facts.get("version", "")
        cls.folder = f"counter-{cls.version}-win32"
        cls.archive = Path(facts.get("package", WINDOWS_BUILD / "packages" / f"{cls.folder}.zip"))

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
        with tempfile.NamedTemporaryFile(suffix=".exe") as copy:
            copy.write(program)
            copy.flush()
            dump = run([objdump, "-p", copy.name], capture_output=True, text=True,
                       check=True).stdout
        imports = set(re.findall(r"(?m)^\s+[0-9a-f]+\s+\d+\s+(\w+)$", dump))
        self.assertIn("PeekMessageA", imports)
        oldest = max([WINDOWS_XP] + [NEWER_THAN_XP[name] for name in imports & NEWER_THAN_XP.keys()])
        self.assertEqual(header["os"], oldest)
        self.assertEqual(header["subsystem_version"], oldest)
        # Stamped with the source's time, not the clock's.
        self.assertEqual(header["time"], source_date(WINDOWS_BUILD))
        # No POSIX-threads layer: its start-up code registers an exception handler.
        self.assertNotIn("AddVectoredExceptionHandler", imports)

    def test_a_version_resource_from_the_project(self):
        program = self.files[f"{self.folder}/counter.exe"]
        self.assertEqual(version_string(program, "ProductName"), "counter")
        self.assertEqual(version_string(program, "ProductVersion"), self.version)
        self.assertEqual(version_string(program, "FileVersion"), self.version)
        self.assertIn("MIT", version_string(program, "LegalCopyright") or "")


class ManPageTest(unittest.TestCase):
    """The manual page as the build makes it, with the project's version."""

    def setUp(self):
        self.page = DEB_BUILD / "counter.1"
        need(self.page.exists(), "no build/deb/counter.1: run cmake --workflow --preset deb")
        need(shutil.which("groff"), "groff is not installed (apt-get install groff-base)")

    def rendered(self):
        text = run(["groff", "-man", "-Tutf8", "-P", "-cbou", str(self.page)],
                   capture_output=True, text=True, check=True).stdout
        return text.replace("\u2010", "-").replace("\u2212", "-")

    def test_renders_without_a_warning(self):
        result = run(["groff", "-man", "-ww", "-z", str(self.page)],
                     capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_sections_examples_and_exit_statuses(self):
        text = self.rendered()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SIGNALS",
                        "PIPES, FILES AND FAILING OUTPUT", "EXAMPLES"):
            with self.subTest(section=section):
                self.assertRegex(text, rf"(?m)^{re.escape(section)}$")
        examples = re.sub(r"\n[ \t]+", "\n", text)
        for example in ("$ counter | head -n 5\n1\n2\n3\n4\n5\n", "$ echo $?\n130\n",
                        "$ head -n 3 numbers.txt\n1\n2\n3\n"):
            with self.subTest(example=example):
                self.assertIn(example, examples)
        for status in ("130", "131", "129", "141", "143", "137", "0xC000013A"):
            with self.subTest(status=status):
                self.assertIn(status, text)

    def test_footer_names_the_project_version(self):
        version = tree_version(DEB_BUILD)
        self.assertRegex(self.rendered().splitlines()[-1], rf"^counter {re.escape(version)}\s")


def readme_command(command):
    """A command as the README gives it, which must appear there word for word."""
    readme = (ROOT / "README.md").read_text()
    if command not in readme:
        raise AssertionError(f"the README no longer says: {command}")
    return command


def readme_linux_packages():
    """The README's table of Linux packages: {architecture: (build command, package, Depends)}."""
    readme = (ROOT / "README.md").read_text()
    header = re.search(r"(?m)^\| `dpkg --print-architecture` \| the machine \| build it \| "
                       r"package \| `Depends` \|\n\|(?:---\|)+\n((?:\|.*\n)*)", readme)
    if not header:
        raise AssertionError("the README has no table of Linux packages with their Depends")
    rows = {}
    for line in header.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        if len(cells) != 5 or not all(re.fullmatch(r"`[^`]+`", cell) for cell in
                                      cells[:1] + cells[2:]):
            raise AssertionError(f"a row of the README's Linux packages not as the others: {line}")
        arch, _machine, *rest = [cell.strip("`") for cell in cells]
        rows[arch] = tuple(rest)
    return rows


def readme_package(lane):
    return f"build/{lane['deb_tree']}/packages/" + lanes.deb_name(
        lane, project_version(), host_architecture())


def depends_of(floors):
    return ", ".join(f"{package} (>= {floor})" for package, floor in sorted(floors.items()))


def as_user(command):
    """The README's command without sudo: tests run it where it can harm nothing."""
    return command.replace("sudo ", "")


class ReadmeTest(unittest.TestCase):
    def test_linux_package_table_follows_the_lanes(self):
        rows = readme_linux_packages()
        self.assertEqual(sorted(rows), sorted(package_arch(lane) for lane in lanes.linux()),
                         "not one row for each Linux lane")
        for lane in lanes.linux():
            with self.subTest(arch=lane["arch"]):
                self.assertEqual(rows[package_arch(lane)], (
                    f"cmake --workflow --preset {lane['deb']}", readme_package(lane),
                    depends_of(lane["floors"])))


class ReadmeCommandsTest(unittest.TestCase):
    """Every build, install, uninstall and package command of the README works as written. Ones
    that would change this machine run where they cannot: installs under a DESTDIR, apt with
    --simulate. (The README's ./run-tests is the command that runs this.)"""

    def run_command(self, command, **kwargs):
        return run(["bash", "-c", command], cwd=ROOT, check=True, timeout=BUILD, **kwargs)

    @takes(1200)  # builds
    def test_quick_start_builds_and_runs_the_program(self):
        command = readme_command("cmake --workflow --preset release && build/release/counter")
        self.assertEqual(quick_start_lines(command, ROOT), [b"1\n", b"2\n", b"3\n"])

    @takes(1200)  # builds
    def test_install_and_uninstall_from_source(self):
        build = readme_command("cmake --workflow --preset release")
        install = readme_command("sudo cmake --install build/release --prefix /usr/local --strip")
        uninstall = readme_command("sudo cmake --build build/release --target uninstall")
        manual = readme_command("man -l PREFIX/share/man/man1/counter.1.gz")
        need(shutil.which("man"), "man is not installed (apt-get install man-db)")
        self.run_command(build, stdout=subprocess.DEVNULL)
        need(shutil.which("unshare"), "unshare is not installed (util-linux)")
        # In a mount namespace of its own, with an empty /usr/local that vanishes with it: the
        # commands run word for word and this machine's /usr/local is never touched.
        script = f"""set -e
            mount -t tmpfs none /usr/local
            {as_user(install)} >/dev/null
            find /usr/local -type f | sort
            file -b /usr/local/bin/counter
            MANPAGER=cat {manual.replace("PREFIX", "/usr/local")} | grep -c "count upward"
            echo removed:
            {as_user(uninstall)}
            echo left:
            find /usr/local -mindepth 1 | sort"""
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace.append("--map-root-user")
        probe = run(namespace + ["true"], capture_output=True)
        need(probe.returncode == 0, f"no mount namespace here: {probe.stderr.decode().strip()}")
        # The uninstall takes the build tree's record of the last install with it: the user's own
        # install from this tree must stay recorded, to be uninstalled later.
        records = {path: path.read_bytes() if path.exists() else None for path in (
            ROOT / "build" / "release" / name
            for name in ("install_manifest.txt", "install_destination.cmake"))}
        try:
            result = run(namespace + ["bash", "-c", script], cwd=ROOT, capture_output=True,
                         text=True)
        finally:
            for path, data in records.items():
                if data is None:
                    path.unlink(missing_ok=True)
                else:
                    path.write_bytes(data)
        self.assertEqual(result.returncode, 0, result.stderr)
        installed, _, rest = result.stdout.partition("removed:\n")
        removed, _, left = rest.partition("left:\n")
        files = ["/usr/local/bin/counter", "/usr/local/share/doc/counter/changelog.gz",
                 "/usr/local/share/doc/counter/copyright", "/usr/local/share/man/man1/counter.1.gz"]
        self.assertEqual(installed.splitlines()[:4], files)
        self.assertNotIn("not stripped", installed)
        for path in files + ["/usr/local/share/doc/counter"]:
            self.assertIn(f"Removed: {path}", removed)
        # The shared directories the install made stay, empty.
        self.assertEqual(left.splitlines(), ["/usr/local/bin", "/usr/local/share",
                                             "/usr/local/share/doc", "/usr/local/share/man",
                                             "/usr/local/share/man/man1"])

    @takes(1200)  # builds
    def test_deb_builds_and_installs_and_removes_with_apt(self):
        need(shutil.which("apt"), "no apt on this machine")
        version = tree_version(DEB_BUILD)
        self.run_command(readme_command("cmake --workflow --preset deb"), stdout=subprocess.DEVNULL)
        # As written, so that it names the package of whichever machine runs it.
        install = as_user(readme_command(
            f"sudo apt install ./build/deb/packages/counter_{version}_$(dpkg --print-architecture).deb"))
        remove = as_user(readme_command("sudo apt remove counter"))
        result = run(["bash", "-c", install + " --simulate"], cwd=ROOT,
                     capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"(?m)^Inst counter \({re.escape(version)}")
        # For real only on a CI machine, which is made for the run and thrown away after it.
        if not (IN_CI and os.geteuid() == 0):
            self.skipTest("installs for real only under CI=true as root")
        installed = run(["dpkg-query", "-W", "counter"], capture_output=True)
        self.assertNotEqual(installed.returncode, 0, "counter was installed before the test")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        self.run_command(install + " -y", env=env, capture_output=True)
        self.assertEqual(first_bytes("/usr/bin/counter", 6), b"1\n2\n3\n")
        self.run_command(remove + " -y", env=env, capture_output=True)
        self.assertFalse(Path("/usr/bin/counter").exists())

    @takes(1200)  # builds
    def test_each_linux_package_builds_where_the_readme_says_and_installs_on_its_machine(self):
        for lane in lanes.linux():
            with self.subTest(arch=lane["arch"]):
                tools = next(tools for workflow, tools, _ in workflows()
                             if workflow == lane["deb"])
                need(all(map(shutil.which, tools)), f"no {lane['arch']} tool chain: no "
                     f"{' '.join(tools)}")
                self.run_command(readme_command(f"cmake --workflow --preset {lane['deb']}"),
                                 stdout=subprocess.DEVNULL)
                package = readme_package(lane)
                self.assertTrue((ROOT / readme_command(package)).exists(), package)
                self.assertEqual(readme_linux_packages()[package_arch(lane)][:2],
                                 (f"cmake --workflow --preset {lane['deb']}", package))
        # On the machine it fits, from the folder it is in: here, this machine's own.
        need(shutil.which("apt"), "no apt on this machine")
        version = tree_version(DEB_BUILD)
        install = as_user(readme_command(
            f"sudo apt install ./counter_{version}_$(dpkg --print-architecture).deb"))
        result = run(["bash", "-c", install + " --simulate"], cwd=DEB_BUILD / "packages",
                     capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"(?m)^Inst counter \({re.escape(version)}")

    @takes(1200)  # builds
    def test_zip_builds_where_the_readme_says(self):
        need(shutil.which(f"{WINDOWS['triplet']}-g++-win32"), "no Windows tool chain")
        self.run_command(readme_command("cmake --workflow --preset zip"), stdout=subprocess.DEVNULL)
        version = tree_version(WINDOWS_BUILD)
        archive = readme_command(f"build/{WINDOWS_BUILD.name}/packages/counter-{version}-win32.zip")
        self.assertTrue((ROOT / archive).exists())

    def test_manual_page_command(self):
        need(shutil.which("man"), "man is not installed (apt-get install man-db)")
        command = readme_command("man build/release/counter.1")
        result = run(["bash", "-c", command], cwd=ROOT, capture_output=True,
                     text=True, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("count upward without end", result.stdout)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__], {"--setup": setup}))

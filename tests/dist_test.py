#!/usr/bin/env python3
"""Checks the release artifacts: `cmake --workflow --preset dist` in two clones of this commit, in
different directories on different kinds of filesystem at different times, the second built as
another builder's machine would (another user, host name, locale, time zone, umask, cores and more:
another_builder()), gives the same bytes, every artifact SHA256SUMS lists; SHA256SUMS checks out;
every artifact names the project's version and is dated by the commit, not the clock; the tarball
holds the commit's files and nothing else, and dist refuses a tree with uncommitted changes; the zip
ships the very counter.exe the Windows suite ran from this work tree; and the unpacked tarball,
which has no .git, on another kind of filesystem than the clone it came from, builds and tests with
the README's two commands (its stages marked tarball) and gives every artifact of the clone's
SHA256SUMS again but itself: a .deb for each Linux architecture, an RPM for each an RPM distribution
ships, the static tarballs, and the zip.

Needs a git checkout and every tool of ./run-tests. Takes some minutes: it builds everything
three times over.
"""

import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from packages.claims import (deb_claims, deb_promise, rpm_claims, rpm_payload, rpm_promise,
                             zip_claims, zip_promise)
from suite_support import (BUILD, CAP_SYS_ADMIN, ROOT, assert_windows_suite_ran, lanes, main,
                           means, need, project_version, quick_start_lines, run, run_streaming,
                           takes, tree_version, windows_ran_first)

# The folder ctest's release/setup and release/second build the two clones' dist in, for every
# test to read.
WORK = "COUNTER_RELEASE_WORK"
CLONES = ("first-clone", "the second clône, elsewhere")
# Who builds the second clone, as root: another user than the first's, with a home of its own.
OTHER_USER = 65534  # nobody, and nogroup
SECOND_HOST = "counter-second-builder"
# ctest's line for a test as it starts, and as it passes.
PASSED = re.compile(r"\s*(Start +\d+: |\d+/\d+ Test +#\d+: .* Passed +[\d.]+ sec$)")
WINDOWS_BUILD = ROOT / "build" / lanes.load()["windows"]["program"]


def quietly(command, cwd, env=None):
    run(command, cwd=cwd, check=True, env=env, stdout=subprocess.DEVNULL, timeout=BUILD)


def need_checkout():
    # Not a missing tool: an unpacked tarball has no commit, so there is nothing to compare.
    if not (ROOT / ".git").exists():
        raise unittest.SkipTest("the release suite compares builds of a commit, and this is no "
                                "git checkout")


def dist(tree, builder=()):
    """Builds the dist workflow in tree, started through the command prefix builder, and gives
    its artifacts."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    quietly([*builder, "cmake", "--workflow", "--preset", "dist"], cwd=tree, env=env)
    return artifacts(tree)


def another_builder(tree):
    """The command prefix that builds tree as another builder's machine would, in each way one
    differs from another where this machine allows it (the variations reprotest names): beside
    the path (a space, a letter beyond ASCII) and the filesystem (its kind, so its listing order),
    which the clone's place gives, another user, home and temporary folder, host name, locale,
    time zone, umask, number of cores, search path and environment, and address layout."""
    work = tree.parent.resolve()  # not through the link, in a folder the other user may not pass
    home, tmp = work / "a home of its own", work / "tmp"  # gcc's LTO takes no space in TMPDIR
    home.mkdir()
    tmp.mkdir()
    locales = work / "locales"
    locales.mkdir()
    # Not this machine's locale, nor one it need have installed: built from Debian's sources.
    run(["localedef", "-i", "fr_CH", "-f", "UTF-8", str(locales / "fr_CH.UTF-8")], check=True)
    cores = sorted(os.sched_getaffinity(0))
    cores = cores[:max(1, len(cores) // 2)]
    if os.geteuid() == 0:
        for path in (tree, home, tmp, locales):
            run(["chown", "-R", f"{OTHER_USER}:{OTHER_USER}", str(path)], check=True)
        namespace = ["unshare", "--uts"]
        user = ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups"]
    else:  # root of a user namespace of its own: another user, who may name the host
        namespace = means(["unshare", "--user", "--map-root-user", "--uts"], ["true"],
                          "util-linux", "user namespace (unshare -r) to build as another user",
                          CAP_SYS_ADMIN)
        user = []
    script = 'hostname "$1" && umask 077 && shift && exec "$@"'
    return [*namespace, "sh", "-c", script, "sh", SECOND_HOST, *user,
            "env", f"HOME={home}", f"TMPDIR={tmp}", f"LOCPATH={locales}", "LC_ALL=fr_CH.UTF-8",
            "LANG=fr_CH.UTF-8", "LANGUAGE=fr_CH:fr", "TZ=<+14>-14",
            f"PATH={os.environ.get('PATH', os.defpath)}:{work / 'nothing on the path'}",
            "COUNTER_RELEASE_OTHER_BUILDER=1",
            "taskset", "--cpu-list", ",".join(map(str, cores)), "setarch", "--addr-no-randomize"]


def artifacts(tree):
    out = tree / "build" / "dist"
    return {path.name: path.read_bytes() for path in out.iterdir() if path.is_file()
            and re.search(r"(\.tar\.gz|\.deb|\.rpm|\.zip|SHA256SUMS)$", path.name)}


def filesystem_type(path):
    return run(["stat", "--file-system", "--format=%T", str(path)], capture_output=True,
               text=True, check=True).stdout.strip()


def elsewhere(work):
    """work/elsewhere, a symbolic link to a folder on another kind of filesystem than work's, for
    the second clone and the unpacked tarball, so that nothing a filesystem leaks into an artifact
    (a directory's size, the order a folder lists) can pass as the commit's: a tmpfs mounted as
    root; else a folder in /dev/shm, a tmpfs on most Linux machines, or in /var/tmp when work is on
    a tmpfs itself. In /var/tmp or /dev/shm, which every user may pass through, since another user
    builds there. Fails under CI and skips elsewhere when there is none."""
    place, here = work / "elsewhere", filesystem_type(work)
    if here != "tmpfs" and os.geteuid() == 0:
        point = Path(tempfile.mkdtemp(prefix="counter-release-", dir="/var/tmp"))
        if run(["mount", "-t", "tmpfs", "-o", "size=16g,mode=0755", "counter-release",
                str(point)]).returncode == 0:
            place.symlink_to(point)
            return place
        point.rmdir()
    for candidate in (Path("/dev/shm"), Path("/var/tmp")):
        if candidate.is_dir() and os.access(candidate, os.W_OK) \
                and filesystem_type(candidate) != here \
                and shutil.disk_usage(candidate).free > 8 << 30:
            point = Path(tempfile.mkdtemp(prefix="counter-release-", dir=candidate))
            point.chmod(0o755)
            place.symlink_to(point)
            return place
    need(False, f"no filesystem of another kind than {here} to build the second clone on: "
                "no tmpfs could be mounted, and neither /dev/shm nor /var/tmp has 8 GiB free")


def remove_elsewhere(work):
    place = work / "elsewhere"
    if place.is_symlink():
        point = place.resolve()
        if os.path.ismount(point):
            run(["umount", str(point)], check=True)
            point.rmdir()
        else:
            shutil.rmtree(point, ignore_errors=True)
        place.unlink()


def setup(work=None):
    """The first clone of this checkout, beside the suite's work, with its dist built; and the
    folder on another kind of filesystem for the second."""
    need_checkout()
    windows_ran_first()
    work = Path(work or os.environ[WORK])
    if work.exists():
        remove_elsewhere(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    elsewhere(work)
    build_clone(trees(work)[0])


def setup_second(work=None):
    """The second clone, on that other filesystem, with its dist built after the first's by
    another builder."""
    time.sleep(2)  # a later second: times must come from the commit, not the clock
    build_clone(trees(Path(work or os.environ[WORK]))[1], another_builder)


def build_clone(tree, builder=lambda tree: ()):
    quietly(["git", "clone", "--quiet", "--no-hardlinks", str(ROOT), str(tree)], cwd=tree.parent)
    print(f"release: cmake --workflow --preset dist in {tree.name}, on "
          f"{filesystem_type(tree)}", flush=True)
    built = dist(tree, builder(tree))
    print(f"SHA256SUMS of the {tree.name}:\n{built['SHA256SUMS'].decode()}", end="", flush=True)


def cleanup(work=None):
    work = Path(work or os.environ[WORK])
    if work.exists():
        remove_elsewhere(work)
    shutil.rmtree(work, ignore_errors=True)


def trees(work):
    """The two clones: the first beside the suite's work, the second elsewhere."""
    return [work / CLONES[0], work / "elsewhere" / CLONES[1]]


def listed(artifacts):
    """{name: digest} of every artifact SHA256SUMS lists."""
    return dict(reversed(line.split("  ", 1))
                for line in artifacts["SHA256SUMS"].decode().splitlines())


class Clones:
    """The clones' dist, as the fixture built it: the first alone, or both."""
    both = True

    @classmethod
    def setUpClass(cls):
        need_checkout()
        if WORK in os.environ:
            work = Path(os.environ[WORK])
        else:  # run on its own, not by ctest: a build of its own, gone after
            work = Path(tempfile.mkdtemp(prefix="counter-dist-"))
            cls.addClassCleanup(cleanup, work)
            setup(work)
            if cls.both:
                setup_second(work)
        cls.elsewhere = work / "elsewhere"
        need(cls.elsewhere.exists(), "no filesystem of another kind for the second clone: see "
                                     "the release/setup test")
        cls.trees = trees(work)
        for tree in cls.trees[:2 if cls.both else 1]:
            if not (tree / "build" / "dist" / "SHA256SUMS").exists():
                raise AssertionError(f"no dist was built in {tree}: see the release/setup and "
                                     "release/second tests")
        cls.first = artifacts(cls.trees[0])
        cls.version = project_version()


class DistTest(Clones, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.second = artifacts(cls.trees[1])

    def packages(self):
        """The names of the packages: a .deb for each Linux lane, an RPM for each that an RPM
        distribution ships, and the zip."""
        return sorted(lanes.deb_name(lane, self.version) for lane in lanes.linux()) + sorted(
            lanes.rpm_name(lane, self.version) for lane in lanes.linux() if lane["rpm_workflow"]
        ) + [lanes.zip_name(self.version)] + self.static_tarballs()

    def static_tarballs(self):
        """The static program's tarball of each Linux lane."""
        return sorted(lanes.static_name(lane, self.version) for lane in lanes.linux())

    def test_two_builds_give_the_same_bytes(self):
        # The second clone is on another kind of filesystem: see elsewhere().
        self.assertNotEqual(*map(filesystem_type, self.trees))
        self.assertEqual(sorted(listed(self.first)), sorted(
            [f"counter-{self.version}.tar.gz"] + self.packages()))
        self.assertEqual(sorted(self.first), sorted(["SHA256SUMS", *listed(self.first)]))
        for name in self.first:
            with self.subTest(artifact=name):
                self.assertTrue(self.first[name] == self.second.get(name), f"{name} differs")

    def test_sha256sums_checks_out(self):
        result = run(["sha256sum", "-c", "SHA256SUMS"], capture_output=True, text=True,
                     cwd=self.trees[0] / "build" / "dist")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 1 + len(self.packages()))

    def test_every_artifact_names_the_projects_version_dated_by_the_commit(self):
        # Both clones build on one day, so the comparison above cannot tell the commit's day
        # from the clock's: the commit's own time can.
        clone = self.trees[0]
        version = tree_version(clone / "build" / "dist")
        commit_time = int(run(["git", "log", "-1", "--format=%ct"], cwd=clone,
                              capture_output=True, check=True).stdout)
        with tarfile.open(clone / "build" / "dist" / f"counter-{version}.tar.gz") as tar:
            self.assertEqual({name.split("/")[0] for name in tar.getnames()},
                             {f"counter-{version}"})
        for name in self.static_tarballs():
            with self.subTest(artifact=name), tarfile.open(fileobj=io.BytesIO(self.first[name])) \
                    as tar:
                self.assertEqual({(m.name.split("/")[0], m.mtime) for m in tar.getmembers()},
                                 {(name[:-len(".tar.gz")], commit_time)})
        for name in sorted(set(self.packages()) - set(self.static_tarballs())):
            claims, promise = {".zip": (zip_claims, zip_promise), ".rpm": (rpm_claims, rpm_promise),
                               ".deb": (deb_claims, deb_promise)}[Path(name).suffix]
            with self.subTest(artifact=name), tempfile.TemporaryDirectory() as tmp:
                artifact = Path(tmp) / name
                artifact.write_bytes(self.first[name])
                self.assertEqual(claims(artifact), promise(version, commit_time))

    def test_no_build_path_user_or_host_in_any_package(self):
        # Where each artifact was built: the clones, the tarball's tree inside each, and this
        # checkout's own build of the zip's counter.exe. Short names would turn up by chance in
        # compressed or machine code: only telling ones. The tarball is held to the commit byte
        # for byte instead, below: it may well name paths, as the commit's files do.
        candidates = [os.uname().nodename, str(Path.home()), os.environ.get("USER", ""),
                      str(ROOT), str(WINDOWS_BUILD), SECOND_HOST, "fr_CH.UTF-8"]
        for tree in self.trees:
            candidates += [str(tree), str(tree.resolve()),
                           str(tree / "build" / "dist" / "src" / f"counter-{self.version}")]
        needles = {c.encode() for c in candidates if len(c) >= 6}
        for name in self.packages():
            payloads = [self.first[name]] + self.unpacked(name, self.first[name])
            for needle in needles:
                with self.subTest(artifact=name, needle=needle):
                    self.assertFalse(any(needle in payload for payload in payloads))

    def test_tarball_holds_every_tracked_file_byte_for_byte_and_nothing_else(self):
        clone = self.trees[0]
        tracked = run(["git", "ls-files"], cwd=clone, capture_output=True,
                      text=True, check=True).stdout.split()
        commit_time = run(["git", "log", "-1", "--format=%ct"], cwd=clone, capture_output=True,
                          check=True).stdout
        prefix = f"counter-{self.version}/"
        with tarfile.open(clone / "build" / "dist" / f"{prefix[:-1]}.tar.gz") as tar:
            members = tar.getmembers()
            held = {m.name[len(prefix):]: tar.extractfile(m).read() for m in members
                    if m.isfile()}
        self.assertTrue(all(m.name.startswith(prefix) or m.name == prefix[:-1] for m in members))
        self.assertEqual(sorted(held), sorted(tracked + ["SOURCE_DATE_EPOCH"]))
        self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in members}, {(0, 0, "", "")})
        self.assertEqual(held["SOURCE_DATE_EPOCH"], commit_time)
        for path in tracked:
            with self.subTest(path=path):
                committed = run(["git", "show", f"HEAD:{path}"], cwd=clone,
                                capture_output=True, check=True).stdout
                self.assertTrue(held[path] == committed, f"{path} is not the commit's")

    def test_zip_ships_the_counter_exe_the_windows_suite_ran(self):
        # Held to the digest each prefix's run recorded of the counter.exe it ran, not to the
        # checkout's build/win32, which the package suite may build again meanwhile.
        zip_name = lanes.zip_name(self.version)
        with zipfile.ZipFile(io.BytesIO(self.first[zip_name])) as zipped:
            shipped = zipped.read(f"{Path(zip_name).stem}/counter.exe")
        assert_windows_suite_ran(self, shipped)

    @takes(600)
    def test_refuses_uncommitted_changes_before_building_anything(self):
        with tempfile.TemporaryDirectory(prefix="counter-dirty-") as work:
            tree = Path(work) / "clone"
            quietly(["git", "clone", "--quiet", str(ROOT), str(tree)], cwd=work)
            source = tree / "src" / "main.cpp"
            source.write_text(source.read_text() + "// not committed\n")
            (tree / "untracked.txt").write_text("not part of any commit\n")
            result = run(["cmake", "--workflow", "--preset", "dist"], cwd=tree,
                         capture_output=True, text=True, timeout=BUILD)
            self.assertNotEqual(result.returncode, 0, "dist built from an uncommitted tree")
            self.assertIn("uncommitted changes", result.stderr)
            self.assertIn("src/main.cpp", result.stderr)
            self.assertNotIn("untracked.txt", result.stderr)
            self.assertEqual(sorted(p.name for p in (tree / "build").iterdir()), ["dist"])
            self.assertEqual([p.name for p in (tree / "build" / "dist").iterdir()
                              if p.suffix in (".gz", ".deb", ".zip") or p.name == "src"], [])

    @staticmethod
    def unpacked(name, data):
        """The members of an archive artifact, as bytes, so that compression hides nothing."""
        if name.endswith(".zip"):
            with zipfile.ZipFile(io.BytesIO(data)) as zipped:
                return [zipped.read(n) for n in zipped.namelist()]
        if name.endswith(".tar.gz"):
            return [gzip.decompress(data)]
        if name.endswith(".deb"):
            with tempfile.TemporaryDirectory() as tmp:
                deb = Path(tmp) / "p.deb"
                deb.write_bytes(data)
                run(["dpkg-deb", "--raw-extract", str(deb), str(Path(tmp) / "x")], check=True)
                payloads = [p.read_bytes() for p in (Path(tmp) / "x").rglob("*") if p.is_file()]
                return payloads + [gzip.decompress(p) for p in payloads if p[:2] == b"\x1f\x8b"]
        if name.endswith(".rpm"):
            payloads = list(rpm_payload(data).values())
            return payloads + [gzip.decompress(p) for p in payloads if p[:2] == b"\x1f\x8b"]
        return []



class TarballTest(Clones, unittest.TestCase):
    """The unpacked tarball's own run, which needs the first clone's dist alone: it runs while
    the second clone's builds."""
    both = False

    @takes(3600)
    def test_unpacked_tarball_builds_tests_and_gives_the_same_packages(self):
        # Unpacked on another kind of filesystem than the clone whose packages it gives again.
        with tempfile.TemporaryDirectory(prefix="counter-tarball-", dir=self.elsewhere) as work:
            with tarfile.open(self.trees[0] / "build" / "dist" /
                              f"counter-{self.version}.tar.gz") as tar:
                tar.extractall(work, filter="tar") if hasattr(tarfile, "tar_filter") \
                    else tar.extractall(work)
            tree = Path(work) / f"counter-{self.version}"
            self.assertFalse((tree / ".git").exists())
            readme = (tree / "README.md").read_text()
            build_and_run = "cmake --workflow --preset release && build/release/counter"
            self.assertIn(build_and_run, readme)
            self.assertEqual(quick_start_lines(build_and_run, tree), [b"1\n", b"2\n", b"3\n"])
            self.assertIn("./run-tests", readme)
            # The stages that show the tarball complete: its Linux suites and every package, built
            # and checked from it alone. The other stages' sources are the commit's bytes, which
            # the tarball test holds, and the release stage needs a commit.
            env = {k: v for k, v in os.environ.items() if k not in ("CI", "SOURCE_DATE_EPOCH")}
            stages = [stage["name"] for stage in lanes.stages() if stage.get("tarball")]
            # Its stages take minutes each: their lines show it going; a stall fails it.
            code, lines = run_streaming(["./run-tests", *stages], stall=1200, cwd=tree, env=env,
                                        forward=lambda line: line.startswith("run-tests:"))
            # What failed, without ctest's lines of the tests that passed, which would bury it.
            said = [line for line in lines if not PASSED.match(line)]
            self.assertEqual(code, 0, "".join(said)[-6000:])
            own = dist(tree)
            print(f"SHA256SUMS of the unpacked tarball's own dist:\n{own['SHA256SUMS'].decode()}",
                  end="")
            # Every artifact of the clone's SHA256SUMS but the source tarball, which it is.
            expected = listed(self.first)
            del expected[f"counter-{self.version}.tar.gz"]
            self.assertEqual(sorted(listed(own)), sorted(expected))
            for name, digest in expected.items():
                with self.subTest(artifact=name):
                    self.assertTrue(own.get(name) == self.first[name], f"{name} differs")
                    self.assertEqual(listed(own)[name], digest)

if __name__ == "__main__":
    sys.exit(main("release", sys.modules[__name__],
                  {"--setup": setup, "--second": setup_second, "--cleanup": cleanup}))

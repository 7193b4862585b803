"""The README's commands: its table of Linux packages follows the lanes, and every build, install,
uninstall and package command in it works as written, run where it can harm nothing."""

import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from packages.trees import (DEB_BUILD, INSTALLED, WINDOWS, WINDOWS_BUILD, install_record_kept,
                            installed_under, workflows)
from suite_support import (BUILD, IN_CI, ROOT, first_bytes, lanes, main, need, own_mounts,
                           project_version, quick_start_lines, run, takes, tree_version)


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
    return f"build/{lane['program']}/packages/{lanes.deb_name(lane, project_version())}"


def depends_of(floors):
    return ", ".join(f"{package} (>= {floor})" for package, floor in sorted(floors.items()))


def stamps(paths):
    """{path: its inode and modification time, or None where there is none}."""
    return {path: (os.lstat(path).st_ino, os.lstat(path).st_mtime_ns)
            if os.path.lexists(path) else None for path in paths}


@contextlib.contextmanager
def machines_packages_to_ourselves():
    """This machine's packages kept still while a test reads or changes them: another run of the
    suites on the machine waits to install its counter. A lock on dpkg's folder, which every user
    may open and which keeps its inode (dpkg's files are replaced, not written in place)."""
    folder = os.open("/var/lib/dpkg", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        yield
    finally:
        os.close(folder)


def installed_version():
    """The version of counter this machine has installed, or None."""
    result = run(["dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}",
                  "counter"], capture_output=True, text=True)
    status, _, version = result.stdout.partition(" ")
    return version if result.returncode == 0 and status == "installed" else None


def as_user(command):
    """The README's command without sudo: tests run it where it can harm nothing."""
    return command.replace("sudo ", "")


class ReadmeTest(unittest.TestCase):
    def test_linux_package_table_follows_the_lanes(self):
        rows = readme_linux_packages()
        self.assertEqual(sorted(rows), sorted(lane["arch"] for lane in lanes.linux()),
                         "not one row for each Linux lane")
        for lane in lanes.linux():
            with self.subTest(arch=lane["arch"]):
                self.assertEqual(rows[lane["arch"]], (
                    f"cmake --workflow --preset {lane['deb']}", readme_package(lane),
                    depends_of(lane["floors"])))

    def test_a_bare_machine_is_told_every_package_the_build_runs(self):
        # The tools the quick start's build runs, and man for its manual page, each by the package
        # that owns it on this machine: a bare one has none of them.
        named = readme_command("sudo apt-get install cmake make g++ git man-db").split()[3:]
        for tool in ("cmake", "make", "g++", "git", "man"):
            with self.subTest(tool=tool):
                path = shutil.which(tool)
                need(path, f"{tool} is not installed")
                owner = run(["dpkg-query", "--search", path], capture_output=True, text=True)
                need(owner.returncode == 0, f"no package owns {path} here")
                self.assertIn(owner.stdout.split(":")[0], named)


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
        script = f"""
            {as_user(install)} >/dev/null
            find "$PREFIX" -type f | sort
            file -b "$PREFIX/bin/counter"
            MANPAGER=cat {manual.replace("PREFIX", '"$PREFIX"')} | grep -c "count upward"
            echo removed:
            {as_user(uninstall)}
            echo left:
            find "$PREFIX" -mindepth 1 | sort"""
        environment = {name: value for name, value in os.environ.items() if name != "DESTDIR"}
        # Under a DESTDIR of a scratch folder, as the README gives it: anywhere, as anyone. What
        # it must leave alone is this machine's own install of counter, if it has one.
        here = [f"/usr/local/{path}" for path in [*INSTALLED, "share/doc/counter"]]
        before = stamps(here)
        with tempfile.TemporaryDirectory(prefix="counter staged ") as destdir:
            prefix = f"{destdir}/usr/local"
            self.assert_installs_and_uninstalls([], prefix, script,
                                                dict(environment, DESTDIR=destdir, PREFIX=prefix))
        self.assertEqual(stamps(here), before, "the install under a DESTDIR touched /usr/local")
        # Word for word, in a mount namespace of its own, with an empty /usr/local that vanishes
        # with it. A plain chroot refuses one: its / is no mount point, so no mount in it can be
        # private, and a new one would show on the machine outside.
        namespace, refused = own_mounts()
        if not namespace:
            print(f"the install without DESTDIR left out: {refused}")
            return
        self.assert_installs_and_uninstalls(namespace, "/usr/local",
                                            "mount -t tmpfs none /usr/local" + script,
                                            dict(environment, PREFIX="/usr/local"))

    def assert_installs_and_uninstalls(self, namespace, prefix, script, env):
        """Runs script, which installs under prefix, lists it, uninstalls and lists what is left,
        stopping at the first command that fails, and holds its output to what the README says."""
        # The uninstall takes the build tree's record of the last install with it: the user's own
        # install from this tree must stay recorded, to be uninstalled later.
        with install_record_kept(DEB_BUILD):
            result = run(namespace + ["bash", "-c", "set -e\n" + script], cwd=ROOT,
                         capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        installed, _, rest = result.stdout.partition("removed:\n")
        removed, _, left = rest.partition("left:\n")
        files = sorted(installed_under(prefix))
        self.assertEqual(installed.splitlines()[:len(files)], files)
        self.assertNotIn("not stripped", installed)
        for path in files + [f"{prefix}/share/doc/counter"]:
            self.assertIn(f"Removed: {path}", removed)
        # The shared directories the install made stay, empty.
        self.assertEqual(left.splitlines(), [f"{prefix}/{path}" for path in (
            "bin", "share", "share/doc", "share/man", "share/man/man1")])

    @takes(1200)  # builds
    def test_deb_builds_and_installs_and_removes_with_apt(self):
        need(shutil.which("apt"), "no apt on this machine")
        version = tree_version(DEB_BUILD)
        self.run_command(readme_command("cmake --workflow --preset deb"), stdout=subprocess.DEVNULL)
        # As written, so that it names the package of whichever machine runs it.
        install = as_user(readme_command(
            f"sudo apt install ./build/{DEB_BUILD.name}/packages/counter_{version}_$(dpkg --print-architecture).deb"))
        remove = as_user(readme_command("sudo apt remove counter"))
        with machines_packages_to_ourselves():
            self.assert_apt_takes(install, ROOT, version)
            # For real only on a CI machine, which is made for the run and thrown away after it.
            if not (IN_CI and os.geteuid() == 0):
                self.skipTest("installs for real only under CI=true as root")
            self.assertIsNone(installed_version(), "counter was installed before the test")
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            self.run_command(install + " -y", env=env, capture_output=True)
            self.assertEqual(first_bytes("/usr/bin/counter", 6), b"1\n2\n3\n")
            self.run_command(remove + " -y", env=env, capture_output=True)
            self.assertFalse(Path("/usr/bin/counter").exists())

    def assert_apt_takes(self, install, folder, version):
        """apt, asked to simulate the README's install from folder, takes the package: as an
        install, or where this machine has that version already, as that version."""
        result = run(["bash", "-c", install + " --simulate"], cwd=folder,
                     capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if installed_version() == version:
            self.assertIn(f"counter is already the newest version ({version})", result.stdout)
        else:
            self.assertRegex(result.stdout, rf"(?m)^Inst counter \({re.escape(version)}")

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
                self.assertEqual(readme_linux_packages()[lane["arch"]][:2],
                                 (f"cmake --workflow --preset {lane['deb']}", package))
        # On the machine it fits, from the folder it is in: here, this machine's own.
        need(shutil.which("apt"), "no apt on this machine")
        version = tree_version(DEB_BUILD)
        install = as_user(readme_command(
            f"sudo apt install ./counter_{version}_$(dpkg --print-architecture).deb"))
        with machines_packages_to_ourselves():
            self.assert_apt_takes(install, DEB_BUILD / "packages", version)

    @takes(1200)  # builds
    def test_zip_builds_where_the_readme_says(self):
        need(shutil.which(f"{WINDOWS['triplet']}-g++-win32"), "no Windows tool chain")
        self.run_command(readme_command("cmake --workflow --preset zip"), stdout=subprocess.DEVNULL)
        version = tree_version(WINDOWS_BUILD)
        archive = readme_command(f"build/{WINDOWS_BUILD.name}/packages/{lanes.zip_name(version)}")
        self.assertTrue((ROOT / archive).exists())

    def test_manual_page_command(self):
        need(shutil.which("man"), "man is not installed (apt-get install man-db)")
        command = readme_command("man build/release/counter.1")
        result = run(["bash", "-c", command], cwd=ROOT, capture_output=True,
                     text=True, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("count upward without end", result.stdout)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

"""The install: `cmake --install` of the building machine's own release tree puts the program, its
manual page and its Debian documents under the prefix, and the uninstall target takes back what
that install wrote, from its own tree only. The tree's record of the user's own last install from
it is left as it was."""

import os
import shutil
import subprocess
import stat
import sys
import tempfile
import unittest
from pathlib import Path

from packages.trees import DEB_BUILD, INSTALLED, install_record_kept, installed_under
from suite_support import first_bytes, main, need, run


def tree(root):
    """Every file below root, with its mode as ls shows it, as {relative path: mode}."""
    return {str(path.relative_to(root)): stat.filemode(path.stat().st_mode)
            for path in Path(root).rglob("*") if path.is_file()}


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


class InstallTest(unittest.TestCase):
    def setUp(self):
        need((DEB_BUILD / "CMakeCache.txt").exists(),
             f"build/{DEB_BUILD.name} is not configured: run cmake --workflow --preset deb")
        self.enterContext(install_record_kept(DEB_BUILD))

    def test_install_puts_program_and_manual_under_the_prefix(self):
        for prefix in ("/usr/local", "/opt/counter"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                run(["cmake", "--install", str(DEB_BUILD), "--prefix", prefix],
                    env=dict(os.environ, DESTDIR=destdir), check=True,
                    stdout=subprocess.DEVNULL)
                base = prefix.lstrip("/")
                self.assertEqual(tree(destdir), installed_under(base))
                self.assertEqual(first_bytes(Path(destdir) / base / "bin/counter", 6),
                                 b"1\n2\n3\n")

    def test_uninstall_removes_what_the_install_wrote_from_its_tree_only(self):
        installed = list(INSTALLED)
        # Other programs' files, in the directories counter shares with them.
        others = {"bin/other": b"other", "share/man/man1/other.1.gz": b"other",
                  "share/doc/other/copyright": b"other"}
        # The install goes to one tree; the other holds a copy of counter that must stay. A file
        # of the user's in share/doc/counter keeps that directory. A package made from the build
        # tree after the install (CPack installs it into a staging folder of its own) changes
        # nothing of this.
        for staged, stray, packaged in ((True, False, False), (False, True, False),
                                        (False, False, True)):
            with self.subTest(staged=staged, stray=stray, packaged=packaged), \
                    tempfile.TemporaryDirectory() as tmp:
                if packaged:
                    need(shutil.which("dpkg-shlibdeps"),
                         "dpkg-shlibdeps is not installed (apt-get install dpkg-dev)")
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
                if packaged:
                    cpack = run(["cpack", "--config", str(DEB_BUILD / "CPackConfig.cmake"), "-G",
                                 "DEB", "-B", str(Path(tmp) / "packages")], cwd=tmp,
                                capture_output=True, text=True)
                    self.assertEqual(cpack.returncode, 0, cpack.stdout + cpack.stderr)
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


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

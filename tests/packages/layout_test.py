"""CONTRIBUTING's layout, held to the tree: every file of the source has its row (by its path,
or a folder's row that holds it), and every path a row names is there. Reads no build tree."""

import re
import sys
import tempfile
import unittest

from suite_support import ROOT, main, run


def layout_paths(text):
    """Every path the first column of the layout's table names."""
    section = text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    return [path for row in rows for path in re.findall(r"`([^`]+)`", row.split(" | ")[0])]


def source_files():
    """The commit's files; in the unpacked source tarball, which is that commit, its own files:
    those its .gitignore leaves, as in a checkout of it, but the tarball's date."""
    if (ROOT / ".git").exists():
        return run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True,
                   check=True).stdout.split()
    # The tree as an empty repository's work tree: every file git would see as new there. Only
    # the tree's own .gitignore files rule, not the user's.
    with tempfile.TemporaryDirectory(prefix="counter-layout-") as git_dir:
        run(["git", "init", "--quiet", "--bare", git_dir], check=True)
        found = run(["git", f"--git-dir={git_dir}", f"--work-tree={ROOT}", "ls-files", "-z",
                     "--others", "--exclude-per-directory=.gitignore"], cwd=ROOT,
                    capture_output=True, text=True, check=True).stdout.split("\0")
    return sorted(path for path in found if path and path != "SOURCE_DATE_EPOCH")


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.paths = layout_paths((ROOT / "CONTRIBUTING.md").read_text())

    def test_every_file_has_its_home(self):
        homeless = [path for path in source_files() if path not in self.paths and not any(
            home.endswith("/") and path.startswith(home) for home in self.paths)]
        self.assertEqual(homeless, [], "files that CONTRIBUTING's layout leaves out")

    def test_every_path_it_names_is_there(self):
        self.assertEqual([path for path in self.paths if not (ROOT / path).exists()], [])


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

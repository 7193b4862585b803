"""The manual page as the build makes it: it renders without a warning, has its sections, examples
and exit statuses, and names the project's version and the source's day."""

import re
import shutil
import sys
import unittest

from packages.claims import day, manual_page_claims
from packages.trees import DEB_BUILD
from suite_support import lane_file, main, need, run, source_date, tree_version


class ManPageTest(unittest.TestCase):
    """The manual page as the build makes it, with the project's version."""

    def setUp(self):
        self.page = DEB_BUILD / "counter.1"
        need(self.page.exists(), f"no build/{DEB_BUILD.name}/counter.1: run cmake --workflow "
                                 "--preset deb")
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

    def test_dated_the_source_dates_day_with_the_project_version(self):
        # Dated by the source, not the build's clock, so that two builds of one commit agree.
        version, date = tree_version(DEB_BUILD), source_date(DEB_BUILD)
        facts = lane_file(DEB_BUILD.name)
        self.assertEqual((facts["version"], facts["source_date"]), (version, date))
        self.assertEqual(manual_page_claims(self.page.read_text()), (version, day(date)))


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

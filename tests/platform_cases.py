"""The test programs both platforms build from one source hold the same cases and assertions on
both. What one platform leaves out is a case of both that skips there with its reason, from the
one list of tests/support/shared_cases.cpp, never a case missing from one tree nor an assertion
inside a platform conditional. SharedSourcesTest reads the sources (the Linux tree runs it);
PlatformCasesTest holds the Linux `test` tree's cases to the Windows tree's, as each program lists
them (the Windows tree runs it, with the Linux tree's programs its build makes).

    python3 -m platform_cases LINUX_TREE WINDOWS_TREE [PlatformCasesTest]
    python3 -m platform_cases - - SharedSourcesTest
"""

import re

import os
import sys
import unittest
from pathlib import Path

from suite_support import main, run

# Every test program built from the same source for both platforms.
SHARED = ("probe_test", "judge_test", "behaviour_test", "loop_test")
LINUX_TREE = WINDOWS_TREE = None  # given on the command line
WINE_START = 120  # seconds: a cold prefix


def listed_cases(listing):
    """The full names, `Suite.Case`, a program's --gtest_list_tests gives, parameters and all."""
    cases, suite = [], None
    for line in listing.splitlines():
        name = line.split("#", 1)[0].rstrip()
        if not name:
            continue
        if not name.startswith(" "):
            suite = name
        elif suite is None:
            raise ValueError(f"a case before any suite: {line!r}")
        else:
            cases.append(suite + name.strip())
    return cases


def cases_of(command):
    done = run(command + ["--gtest_list_tests"], timeout=WINE_START, capture_output=True)
    if done.returncode != 0:
        raise AssertionError(f"{command} --gtest_list_tests failed: {done.stderr.decode()}")
    return listed_cases(done.stdout.decode())


def differences(linux, windows):
    """A line for each case one list has and the other has not."""
    return ([f"{case}: on Linux alone" for case in sorted(set(linux) - set(windows))] +
            [f"{case}: on Windows alone" for case in sorted(set(windows) - set(linux))])


def conditionals(source):
    """Each line of a C++ source that opens a preprocessor conditional, with its number."""
    return [f"{number}: {line.strip()}" for number, line in enumerate(source.splitlines(), 1)
            if re.match(r"\s*#\s*if", line)]


class SharedSourcesTest(unittest.TestCase):
    def test_finds_a_conditional(self):
        self.assertEqual(conditionals("int a;\n  # ifdef _WIN32\n#endif\n#include <x>\n"),
                         ["2: # ifdef _WIN32"])

    def test_shared_sources_have_no_platform_conditional(self):
        here = Path(__file__).resolve().parent
        for program in SHARED:
            with self.subTest(program=program):
                self.assertEqual(conditionals((here / f"{program}.cpp").read_text()), [],
                                 f"{program}.cpp: what one platform leaves out goes in "
                                 "shared_cases.cpp's list")


class PlatformCasesTest(unittest.TestCase):
    def test_reads_a_listing(self):
        listing = ("Outputs/Failing.\n  Keeps/DiskFull  # GetParam() = disk full\n"
                   "  Keeps/Closed  # GetParam() = closed\nPlain.\n  One\n")
        self.assertEqual(listed_cases(listing),
                         ["Outputs/Failing.Keeps/DiskFull", "Outputs/Failing.Keeps/Closed",
                          "Plain.One"])
        self.assertEqual(differences(["A.x", "A.y"], ["A.x", "A.z"]),
                         ["A.y: on Linux alone", "A.z: on Windows alone"])

    def test_both_trees_hold_the_same_cases(self):
        for program in SHARED:
            with self.subTest(program=program):
                linux = cases_of([str(Path(LINUX_TREE) / program)])
                windows = cases_of(["wine", str(Path(WINDOWS_TREE) / f"{program}.exe")])
                self.assertTrue(linux, f"{program} lists no case")
                self.assertEqual(differences(linux, windows), [], program)
                self.assertEqual(len(linux), len(set(linux)), f"{program} lists a case twice")


if __name__ == "__main__":
    os.environ.setdefault("WINEDEBUG", "-all")
    sys.exit(main("platform_cases", sys.modules[__name__], given=("LINUX_TREE", "WINDOWS_TREE")))

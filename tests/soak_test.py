#!/usr/bin/env python3
"""bench/soak on a fixture that counts like counter but with one fault: each fault must fail the
run with a message naming it, and the fixture without one must pass. Then bench/soak on the
program itself, over its first 2^25 lines: faults that wait for the count to grow (a number
skipped at ten million) pass every other suite.

    python3 -m soak_test SOAK FIXTURE COUNTER SoakTest          on the fixture
    python3 -m soak_test SOAK FIXTURE COUNTER ProgramSoakTest   on COUNTER_UNDER_TEST, where it
                                                                is set, instead of COUNTER
"""

import os
import subprocess
import sys
import unittest

from suite_support import main

SOAK = FIXTURE = COUNTER = None  # given on the command line
LINES = 200_000
PROGRAM_LINES = 2**25
NEAR_WRAP = 2**31 - 1 - 1000
SPLIT = (r"FAIL line \d+: (the writer has made \d+ write calls for \d+ lines, not one a line"
         r"|.*lines are not written whole)")
EXACT = r"write calls: (\d+) for the \1 lines read when the pipe last filled"

# name, START, the fixture's fault and its line, whether the run passes, what its output shows
CASES = [
    ("no fault", 0, [], True, EXACT),
    ("near the wrap", NEAR_WRAP, [], True,
     r"wrap: 2147483647 -> -2147483648 at lines 1000 -> 1001\n"),
    ("skipped line", 0, ["skip", "100000"], False,
     r'FAIL line 100000: expected 100000, got "100001"'),
    ("repeated line", 0, ["repeat", "100000"], False,
     r'FAIL line 100001: expected 100001, got "100000"'),
    ("split line in the middle", 0, ["split", "100000"], False, SPLIT),
    ("split first line", 0, ["split", "1"], False, SPLIT),
    ("split last line", 0, ["split", str(LINES)], False, SPLIT),
    ("byte on standard error", 0, ["stderr", "100000"], False,
     r"FAIL it wrote to standard error"),
]


# bench/soak builds the release tree with a make of its own, not one sharing our jobs.
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS")}


class SoakTest(unittest.TestCase):
    def test_cases(self):
        for name, start, fault, passes, shown in CASES:
            with self.subTest(name):
                run = subprocess.run(
                    [SOAK, "--lines", str(LINES), "--start", str(start), "--", FIXTURE,
                     str(start), *fault],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV,
                    timeout=900)
                self.assertEqual(run.returncode == 0, passes, run.stdout)
                self.assertRegex(run.stdout, shown)
                self.assertIn("soak: passed" if passes else "soak: FAILED", run.stdout)


class ProgramSoakTest(unittest.TestCase):
    def test_first_lines(self):
        program = os.environ.get("COUNTER_UNDER_TEST") or COUNTER
        # Half a minute on an idle machine; a busy two-core one may take several times that.
        run = subprocess.run(
            [SOAK, "--lines", str(PROGRAM_LINES), "--", program],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV, timeout=1500)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertRegex(
            run.stdout, rf"lines: {PROGRAM_LINES} checked from 1, .* the last is {PROGRAM_LINES},")
        self.assertRegex(run.stdout, EXACT)
        self.assertIn("soak: passed", run.stdout)


if __name__ == "__main__":
    sys.exit(main("soak", sys.modules[__name__], given=("SOAK", "FIXTURE", "COUNTER")))

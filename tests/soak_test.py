#!/usr/bin/env python3
"""bench/soak on a fixture that counts like counter but with one fault: each fault must fail the
run with a message naming it, and the fixture without one must pass; at the start of a run, in
its middle and at its last line, also far along (past 2^32 lines, where the whole run ends), which
the fixture starts at. Then bench/soak on the program itself, over its first 2^25 lines: faults
that wait for the count to grow (a number skipped at ten million, a writer that naps now and then)
pass every other suite.

    python3 -m soak_test SOAK FIXTURE COUNTER SoakTest          on the fixture
    python3 -m soak_test SOAK FIXTURE COUNTER ProgramSoakTest   on COUNTER_UNDER_TEST, where it
                                                                is set, instead of COUNTER
"""

import os
import re
import subprocess
import sys
import unittest

from suite_support import QUICK, main

SOAK = FIXTURE = COUNTER = None  # given on the command line
LINES = 200_000
PROGRAM_LINES = 2**25
# The widths the program's run crosses into, each at its power of ten: every one below 2^25, up
# to 8 digits at ten million. (Past that, the loop is started at each boundary by the harness.)
PROGRAM_WIDTHS = range(2, 9)
NEAR_WRAP = 2**31 - 1 - 1000
WHOLE = 2**32 + 5  # the whole run's last line
FAR = WHOLE - 1005  # where a run far along starts
SPLIT = (r"FAIL line \d+: (the writer has made \d+ write calls for \d+ lines, not one a line"
         r"|.*lines are not written whole)")
EXACT = r"write calls: (\d+) for the \1 lines read when the pipe last filled"
LOOKED = (r"writer: looked at \d+ times, at most (\d+) bytes read apart \(the pipe holds (\d+)\),"
          r" never asleep but on the full pipe")


def asleep(line):
    return rf"FAIL line {line}: the writer sleeps \(in \S+\) with room in the pipe"


# name, START, the last line, the fixture's fault and its line, whether the run passes, what its
# output shows
CASES = [
    ("no fault", 0, LINES, [], True, [EXACT, LOOKED]),
    ("near the wrap", NEAR_WRAP, NEAR_WRAP + LINES, [], True,
     [r"wrap: 2147483647 -> -2147483648 at lines 2147483647 -> 2147483648\n",
      r"width: 10 -> 11 at lines 2147483647 -> 2147483648 \(2147483647 -> -2147483648\)\n"]),
    ("skipped line", 0, LINES, ["skip", "100000"], False,
     [r'FAIL line 100000: expected 100000, got "100001"']),
    ("repeated line", 0, LINES, ["repeat", "100000"], False,
     [r'FAIL line 100001: expected 100001, got "100000"']),
    ("split line in the middle", 0, LINES, ["split", "100000"], False, [SPLIT]),
    ("split first line", 0, LINES, ["split", "1"], False, [SPLIT]),
    ("split last line", 0, LINES, ["split", str(LINES)], False, [SPLIT]),
    ("byte on standard error", 0, LINES, ["stderr", "100000"], False,
     [r"FAIL it wrote to standard error"]),
    ("asleep in the middle", 0, LINES, ["pause", "100000"], False, [asleep(100000)]),
    ("asleep before the last line", 0, LINES, ["pause", str(LINES)], False, [asleep(LINES)]),
    ("skipped where lines reach 9 digits", 10**8 - 1000, 10**8 + 1000, ["skip", str(10**8)],
     False, [r'FAIL line 100000000: expected 100000000, got "100000001"']),
    ("past 2^32", FAR, WHOLE, [], True,
     [rf"lines: {FAR + 1} to {WHOLE} checked, from -999, .* the last is 5, as expected\n",
      r"wrap: -1 -> 0 at lines 4294967295 -> 4294967296\n",
      r"width: 2 -> 1 at lines 4294967295 -> 4294967296 \(-1 -> 0\)\n", EXACT, LOOKED]),
    ("past 2^32, the last line skipped", FAR, WHOLE, ["skip", str(WHOLE)], False,
     [rf'FAIL line {WHOLE}: expected 5, got "6"']),
    ("past 2^32, the last line split", FAR, WHOLE, ["split", str(WHOLE)], False, [SPLIT]),
    ("past 2^32, asleep before the last line", FAR, WHOLE, ["pause", str(WHOLE)], False,
     [asleep(WHOLE)]),
    ("past 2^32, stopped before the last line", FAR, WHOLE, ["stop", str(WHOLE - 1)], False,
     [rf"FAIL line {WHOLE}: output ended here: the program stopped writing"]),
    ("past 2^32, stopped at the last line", FAR, WHOLE, ["stop", str(WHOLE)], False,
     [rf"FAIL line {WHOLE + 1}: output ended right after the last line: the program stopped"]),
]


# bench/soak builds the release tree with a make of its own, not one sharing our jobs.
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS")}


class Soak(unittest.TestCase):
    # The first run builds the release tree, from nothing on a fresh checkout; after it, a run
    # that hangs fails within a few minutes.
    built = False

    def soak(self, args, seconds):
        run = subprocess.run([SOAK, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=ENV, timeout=seconds if Soak.built else 1500)
        Soak.built = True
        return run

    def assert_looked_throughout(self, output):
        """The writer was looked at between every two reads: never more than a pipe apart."""
        looked = re.search(LOOKED, output)
        self.assertIsNotNone(looked, output)
        self.assertLessEqual(int(looked[1]), int(looked[2]), output)


class SoakTest(Soak):
    def test_cases(self):
        for name, start, last, fault, passes, shown in CASES:
            with self.subTest(name):
                run = self.soak(["--lines", str(last), "--start", str(start), "--", FIXTURE,
                                 str(start), *fault], 3 * QUICK)
                self.assertEqual(run.returncode == 0, passes, run.stdout)
                for text in shown:
                    self.assertRegex(run.stdout, text)
                if passes:
                    self.assert_looked_throughout(run.stdout)
                self.assertIn("soak: passed" if passes else "soak: FAILED", run.stdout)


class ProgramSoakTest(Soak):
    def test_first_lines(self):
        program = os.environ.get("COUNTER_UNDER_TEST") or COUNTER
        # Half a minute on an idle machine; a busy two-core one may take several times that.
        run = self.soak(["--lines", str(PROGRAM_LINES), "--", program], 1500)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertRegex(
            run.stdout,
            rf"lines: 1 to {PROGRAM_LINES} checked, from 1, .* the last is {PROGRAM_LINES},")
        self.assertRegex(run.stdout, EXACT)
        # Nothing waited between its lines, from the first to the last.
        self.assert_looked_throughout(run.stdout)
        for width in PROGRAM_WIDTHS:
            power = 10**(width - 1)
            self.assertRegex(run.stdout, rf"width: {width - 1} -> {width} at lines {power - 1} -> "
                             rf"{power} ")
        self.assertIn("soak: passed", run.stdout)


if __name__ == "__main__":
    sys.exit(main("soak", sys.modules[__name__], given=("SOAK", "FIXTURE", "COUNTER")))

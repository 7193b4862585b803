"""counter.exe's calls into Windows DLLs held to counter_exe_calls.txt: every function its own code
calls, imported or looked up at run time, from its start through many turns, as Wine's relay
trace shows them. The import check cannot see a function found through GetProcAddress; the trace
sees every call through the exports of Wine's own DLLs, which are all a prefix has, however the
caller found the function. Run by the Windows test tree in both prefixes as counter_calls, on the
counter.exe its suites run; CallTraceTest holds the trace's judge to hand-made traces. Importing
it runs nothing.

    COUNTER_UNDER_TEST=path/to/counter.exe python3 -m counter_calls [Class.test]

The relay's settings are the prefix's (HKCU\\Software\\Wine\\Debug; no environment variable has
them): the run sets RelayExclude empty, since Wine's default leaves out functions the program
imports (TlsGetValue, SetLastError, the critical sections), and traces only calls from
counter.exe's module, which keeps the trace to about 22 lines a turn. Runs with the relay off, as
the presets have it, are untouched by them.
"""

import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from binary_headers import pe_header
from suite_support import counter_exe, main, read_running, run

CALL_LIST = Path(__file__).resolve().parent / "counter_exe_calls.txt"
# Lines it must show before it is ended: many turns, a few seconds' trace in either prefix.
LINES = 10000
# A trace line's process and thread, then what it says.
LOADED = re.compile(r'([0-9a-f]+):([0-9a-f]+):trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-F]+): '
                    r"\w+")
CALL = re.compile(r"([0-9a-f]+):([0-9a-f]+):Call ([^(]+)\.([^.(]+)\(.*\) ret=([0-9a-f]+)")
# Turns a fault names, of those that differ from the list.
SHOWN = 3


def listed_calls(text):
    """({(DLL in capitals, function)} called in start-up, [(DLL, function)] of each turn, in
    order) from the list's lines."""
    start, turn = set(), []
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 3 or fields[0] not in ("start", "turn"):
            raise ValueError(f"{CALL_LIST.name}:{number}: not start or turn, DLL and function")
        call = (fields[1].upper(), fields[2])
        if fields[0] == "turn":
            turn.append(call)
        elif call in start:
            raise ValueError(f"{CALL_LIST.name}:{number}: {' '.join(call)} listed twice")
        else:
            start.add(call)
    if not turn:
        raise ValueError(f"{CALL_LIST.name}: no turn")
    return start, turn


def named(calls):
    return ", ".join(f"{dll}.{function}" for dll, function in calls) or "nothing"


class CallTrace:
    """The calls one program's own code makes, read from Wine's trace a line at a time
    (WINEDEBUG=+pid,+relay,+loaddll): the program is the first process to load a module of the
    file name `program`, its code what lies within `image_size` bytes of where it was loaded.
    Its first thread's calls are cut into turns, each beginning with a call of `turn_start`;
    what comes before the first is its start-up, with every other thread's."""

    def __init__(self, program, image_size, turn_start, turn):
        self.program, self.image_size, self.turn_start = program.lower(), image_size, turn_start
        self.turn = list(turn)
        self.process = self.thread = self.base = None
        self.start_up = collections.Counter()
        self.current = None  # the calls of the turn under way
        self.turns = 0  # those ended by the next one's start
        self.differing, self.examples = 0, []

    def feed(self, line):
        line = line.rstrip("\r\n")
        if self.base is None:
            loaded = LOADED.fullmatch(line)
            if loaded and loaded.group(3).split("\\")[-1].lower() == self.program:
                self.process, self.thread = loaded.group(1), loaded.group(2)
                self.base = int(loaded.group(4), 16)
            return
        call = CALL.fullmatch(line)
        if not call or call.group(1) != self.process:
            return
        if not self.base <= int(call.group(5), 16) < self.base + self.image_size:
            return  # from a DLL's code, on the program's behalf
        function = (call.group(3).upper(), call.group(4))
        if call.group(2) != self.thread:
            self.start_up[function] += 1
        elif function == self.turn_start:
            self.end_turn()
            self.current = [function]
        elif self.current is None:
            self.start_up[function] += 1
        else:
            self.current.append(function)

    def end_turn(self):
        if self.current is None:
            return
        self.turns += 1
        if self.current != self.turn:
            self.differing += 1
            if len(self.examples) < SHOWN:
                self.examples.append((self.turns, self.current))

    def faults(self, start, lines_shown):
        """What differs from the list (`start`, and the turn it was made with), each fault saying
        what to do; none when start-up called exactly the listed functions and every turn traced
        whole, at least every turn before the last of the `lines_shown` lines, made the listed
        calls."""
        if self.base is None:
            return [f"the trace shows no start of {self.program}: no loaddll line for it"]
        found = []
        for function in sorted(self.start_up.keys() - start):
            found.append(f"start-up calls {named([function])} ({self.start_up[function]} "
                         "calls), which the list lacks: check that it is meant, then give it "
                         "its start line")
        for function in sorted(start - self.start_up.keys()):
            found.append(f"the list has start-up call {named([function])}, which counter.exe "
                         "no longer makes: drop it")
        if self.differing:
            found.append(f"{self.differing} of {self.turns} turns differ from the list's "
                         f"{named(self.turn)}: " + "; ".join(
                             f"turn {number} calls {named(calls)}"
                             for number, calls in self.examples))
        if self.turns < lines_shown - 1:
            found.append(f"the trace shows {self.turns} whole turns, but counter.exe showed "
                         f"{lines_shown} lines: its calls are not all in the trace")
        return found


def relay_settings(program):
    """The prefix's relay settings for a trace of `program`'s calls alone, as regedit takes
    them: every function relayed; only calls from the program's module."""
    return ("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n"
            '"RelayExclude"=""\n"RelayFromExclude"=-\n'
            f'"RelayFromInclude"="{program}"\n')


def traced_run(program, trace_path, lines):
    """Runs counter.exe under Wine's relay trace, into trace_path, until it has shown `lines`
    lines, then ends it; gives the lines it showed. Fails when its output has not moved for
    suite_support's QUICK seconds. (Into a pipe, the trace woke this reader at every line and took
    twice as long.)"""
    environment = dict(os.environ, WINEDEBUG="-all,+pid,+relay,+loaddll")
    with open(trace_path, "wb") as trace, subprocess.Popen(
            ["wine", str(program)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=trace, env=environment, start_new_session=True) as process:
        try:
            output = read_running(process, lambda data: data.count(b"\n") >= lines,
                                  f"{program} under Wine's relay trace")
        finally:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return output.count(b"\n")


class CounterCallsTest(unittest.TestCase):
    def test_calls_the_list_from_its_start_through_many_turns(self):
        program = counter_exe()
        start, turn = listed_calls(CALL_LIST.read_text())
        trace = CallTrace(program.name, pe_header(program.read_bytes())["image_size"], turn[0],
                          turn)
        with tempfile.TemporaryDirectory(prefix="counter-calls-") as folder:
            settings = Path(folder) / "relay.reg"
            settings.write_text(relay_settings(program.name))
            run(["wine", "regedit", "/S", str(settings)], check=True)
            shown = traced_run(program, Path(folder) / "trace", LINES)
            with open(Path(folder) / "trace", errors="replace") as lines:
                for line in lines:
                    trace.feed(line)
        self.assertGreaterEqual(shown, LINES, "it stopped before it showed enough lines")
        self.assertEqual(trace.faults(start, shown), [], f"{program} against {CALL_LIST.name}")


BASE = 0x400000


def trace_of(*calls, program="counter.exe"):
    """Trace lines as Wine writes them: the program's start, then each call (DLL, function
    [, return address[, thread[, process]]]), by default from the program's code on its first
    thread, with its return."""
    lines = [f'0100:0104:trace:loaddll:build_module Loaded L"Z:\\\\build\\\\{program}" at '
             f"{BASE:08X}: native"]
    for dll, function, *rest in calls:
        where, thread, process = (rest + [BASE + 0x1234, "0104", "0100"][len(rest):])[:3]
        # An argument that reads like the line's end, as a string's can.
        lines.append(f'{process}:{thread}:Call {dll}.{function}(00000001,0070fd70 "(a) ret=1") '
                     f"ret={where:08x}")
        lines.append(f"{process}:{thread}:Ret  {dll}.{function}() retval=00000000 "
                     f"ret={where:08x}")
    return lines


class CallTraceTest(unittest.TestCase):
    """The judge, on traces made by hand: each fault it is there for, at the far end of what it
    checks (the image's last byte, the last whole turn), and what it must not count."""

    START = [("KERNEL32", "GetModuleHandleA"), ("msvcrt", "malloc")]
    TURN = [("MSVCRT", "fwrite"), ("MSVCRT", "fflush"), ("USER32", "PeekMessageA")]
    SIZE = 0x10000
    EXTRA = ("KERNELBASE", "SetConsoleCtrlHandler")

    def faults(self, lines, shown=4):
        trace = CallTrace("COUNTER.EXE", self.SIZE, self.TURN[0], self.TURN)
        for line in lines:
            trace.feed(line + "\n")
        listed = {(dll.upper(), function) for dll, function in self.START}
        return trace.faults(listed, shown)

    def calls(self, turns=4):
        """Start-up, then `turns` turns of the listed calls."""
        return self.START + self.TURN * turns

    def test_passes_a_trace_of_the_listed_calls(self):
        self.assertEqual(self.faults(trace_of(*self.calls())), [])

    def test_names_each_fault(self):
        whole = len(self.calls(3))  # the calls before the fourth turn, which is cut short
        cases = {
            "an unlisted start-up call": (
                trace_of(*self.START, self.EXTRA, *self.TURN * 4),
                "start-up calls KERNELBASE.SetConsoleCtrlHandler (1 calls)"),
            "the same, from the image's last byte": (
                trace_of(self.EXTRA + (BASE + self.SIZE - 1,), *self.calls()),
                "start-up calls KERNELBASE.SetConsoleCtrlHandler"),
            "the same, on another thread in a turn": (
                trace_of(*self.calls(2), self.EXTRA + (BASE + 1, "0108"), *self.TURN * 2),
                "start-up calls KERNELBASE.SetConsoleCtrlHandler"),
            "a listed start-up call not made": (
                trace_of(*self.calls()[1:]),
                "the list has start-up call KERNEL32.GetModuleHandleA"),
            "an extra call in the last whole turn": (
                trace_of(*self.calls()[:whole], ("KERNEL32", "GetTickCount"),
                         *self.calls()[whole:]),
                "1 of 3 turns differ from the list's MSVCRT.fwrite, MSVCRT.fflush, "
                "USER32.PeekMessageA: turn 3 calls MSVCRT.fwrite, MSVCRT.fflush, "
                "USER32.PeekMessageA, KERNEL32.GetTickCount"),
            "a turn a call short": (trace_of(*self.calls()[:-1], *self.TURN),
                                    "1 of 4 turns differ"),
            "a turn's calls out of order": (
                trace_of(*self.calls(2), *self.TURN[:1], *self.TURN[:0:-1], *self.TURN),
                "turn 3 calls MSVCRT.fwrite, USER32.PeekMessageA, MSVCRT.fflush"),
            "fewer whole turns than lines shown": (trace_of(*self.calls(2)),
                                                   "shows 1 whole turns, but"),
            "no turn at all": (trace_of(*self.START), "shows 0 whole turns"),
            "another program's start alone": (
                trace_of(*self.calls(), program="other.exe"),
                "the trace shows no start of counter.exe"),
        }
        for case, (lines, fault) in cases.items():
            with self.subTest(case=case):
                found = self.faults(lines)
                self.assertTrue(any(fault in each for each in found), f"{fault!r} in {found}")

    def test_counts_no_call_but_the_programs_own(self):
        cases = {
            "from a DLL's code": (0x7B600000,),
            "from just past the image": (BASE + self.SIZE,),
            "from just below it": (BASE - 1,),
            "from another process": (BASE + 1, "0104", "0300"),
        }
        for case, where in cases.items():
            with self.subTest(case=case):
                extra = ("KERNEL32", "GetTickCount") + where
                self.assertEqual(self.faults(trace_of(*self.calls(2), extra, *self.TURN * 2)),
                                 [])

    def test_reads_the_list_and_refuses_a_malformed_line(self):
        self.assertEqual(
            listed_calls("# a note\nstart KERNEL32 Sleep  # why\nturn msvcrt fwrite\n"
                         "turn user32 PeekMessageA\n"),
            ({("KERNEL32", "Sleep")}, [("MSVCRT", "fwrite"), ("USER32", "PeekMessageA")]))
        for case in ("start KERNEL32\nturn a b", "begin KERNEL32 Sleep\nturn a b",
                     "start a b\nstart A b\nturn a b", "start KERNEL32 Sleep"):
            with self.subTest(case=case), self.assertRaises(ValueError):
                listed_calls(case)


if __name__ == "__main__":
    sys.exit(main("counter_calls", sys.modules[__name__]))

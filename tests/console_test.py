#!/usr/bin/env python3
"""counter.exe in a Windows console, as a person runs it: started with Wine on a terminal, which
gives it a console, and ended with Ctrl+C or by closing the terminal; and the loop harness's
trace of the checks each turn makes there.

    COUNTER_UNDER_TEST=path/to/counter.exe python3 -m console_test LOOP_HARNESS_EXE [Class.test]
    python3 -m console_test --list      (its cases, one a line, each a name to run it alone by)

Wine's console draws on the terminal with VT escape sequences around the program's text; they are
stripped before the lines are compared.
"""

import os
import pty
import re
import select
import signal
import struct
import sys
import tempfile
import termios
import fcntl
import time
import unittest

from suite_support import counter_exe, main

COUNTER_EXE = None
LOOP_HARNESS_EXE = None  # given on the command line
# Seconds with nothing new on the screen, or for it to end: long enough for a loaded machine
# starting Wine, whose server round trips starve there.
DEADLINE = 60.0

# CSI sequences (ESC [ ... final byte), OSC sequences (ESC ] ... BEL or ESC \), and two-byte ones.
VT_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]")


def shown_text(screen):
    """What the console shows, as plain lines: escape sequences and carriage returns dropped."""
    return VT_SEQUENCE.sub(b"", screen).replace(b"\r", b"")


def setUpModule():
    global COUNTER_EXE
    COUNTER_EXE = str(counter_exe())
    if not os.path.isfile(LOOP_HARNESS_EXE or ""):
        raise AssertionError(f"no loop harness at {LOOP_HARNESS_EXE!r}")


def count_from_one(text):
    """Whether text is whole consecutive lines from 1, the last perhaps cut short."""
    lines = text.split(b"\n")
    expected = b"\n".join(str(n).encode() for n in range(1, len(lines) + 1))
    return expected.startswith(text)


class Console:
    """A program (counter.exe unless told) started under Wine on a new pseudo-terminal of 80 by 25,
    as from a shell; its standard error may go to a file instead."""

    def __init__(self, command=None, stderr_path=None):
        command = command or [COUNTER_EXE]
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                if stderr_path is not None:
                    os.dup2(os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
                os.execvp("wine", ["wine"] + command)
            finally:
                os._exit(127)
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.screen = b""
        self.status = None

    def read_until(self, done, timeout=DEADLINE, while_shown=True):
        """Reads the screen, as a terminal does, until done() holds or the time is up; while_shown,
        each new byte on the screen starts the time again, so a slow program passes and a stalled
        one fails."""
        until = time.monotonic() + timeout
        while not done():
            left = until - time.monotonic()
            if left <= 0:
                return False
            if self.master is not None:
                ready, _, _ = select.select([self.master], [], [], min(left, 0.01))
                if ready:
                    try:
                        self.screen += os.read(self.master, 65536)
                        if while_shown:
                            until = time.monotonic() + timeout
                    except OSError:  # the other side is gone
                        pass
            else:
                time.sleep(0.01)
        return True

    def lines_shown(self):
        return shown_text(self.screen).count(b"\n")

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
        return self.status is not None

    def type(self, keys):
        os.write(self.master, keys)

    def close_terminal(self):
        os.close(self.master)
        self.master = None

    def end(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        if self.master is not None:
            os.close(self.master)


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.end)
        self.assertTrue(self.console.read_until(lambda: self.console.lines_shown() >= 200),
                        f"no lines shown: {self.console.screen[:200]!r}")

    def test_shows_consecutive_lines_from_one(self):
        self.assertTrue(self.console.read_until(lambda: self.console.lines_shown() >= 1000))
        text = shown_text(self.console.screen)
        self.assertTrue(count_from_one(text), f"not counting from 1: {text[:200]!r}")

    def test_typed_keys_change_nothing(self):
        # A console program's keys go to the console's input, which counter never reads; the count
        # runs on. (The terminal itself echoes the line, somewhere among the numbers.)
        self.console.type(b"hello\r")
        target = self.console.lines_shown() + 1000
        self.assertTrue(self.console.read_until(lambda: self.console.lines_shown() >= target))
        self.assertFalse(self.console.ended())
        text = shown_text(self.console.screen)
        # The echo may land between two digits: drop its letters, then its line end where the
        # count first goes wrong.
        count = bytes(c for c in text if c not in b"helo")
        expected = b"\n".join(str(n).encode() for n in range(1, count.count(b"\n") + 2))
        at = next((i for i, (a, b) in enumerate(zip(count, expected)) if a != b), len(count))
        if count[at:at + 1] == b"\n":
            count = count[:at] + count[at + 1:]
        self.assertEqual(len(text) - len(count), 6, "the typed line is not echoed once")
        self.assertTrue(count_from_one(count), f"count broken: {count[:200]!r}")

    def test_ctrl_c_ends_it(self):
        self.console.type(b"\x03")
        self.assertTrue(self.console.read_until(self.console.ended, while_shown=False),
                        "still running after Ctrl+C")
        # Under Wine the console's default handling ends it with exit code 0, not Windows'
        # STATUS_CONTROL_C_EXIT, as the manual page says; a handler of its own would choose.
        self.assertEqual(os.waitstatus_to_exitcode(self.console.status), 0, "its exit code")

    def test_closing_the_terminal_ends_it(self):
        self.console.close_terminal()
        self.assertTrue(self.console.read_until(self.console.ended, while_shown=False),
                        "still running with its terminal closed")


# The probe's checks, one identifier each, in order, on an empty queue: WM_KEYDOWN, WM_SYSKEYDOWN,
# WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN, WM_MBUTTONDOWN,
# WM_NCMBUTTONDOWN.
PROBE_CHECKS = (0x100, 0x104, 0x201, 0x204, 0xA1, 0xA4, 0x207, 0xA7)


class TracedLoopInAConsoleTest(unittest.TestCase):
    """The program's own loop, run by the loop harness in a console, where a console window exists
    as it does nowhere else: its checks are still for any window (a null HWND), taking nothing,
    each turn's after its line is flushed."""

    def test_every_turn_checks_for_any_window(self):
        turns = 500
        trace_path = os.path.join(tempfile.mkdtemp(prefix="counter-console-"), "trace")
        self.addCleanup(os.rmdir, os.path.dirname(trace_path))
        self.addCleanup(os.remove, trace_path)
        console = Console([LOOP_HARNESS_EXE, "0", "trace"], stderr_path=trace_path)
        self.addCleanup(console.end)
        self.assertTrue(console.read_until(lambda: console.lines_shown() > turns),
                        f"{console.lines_shown()} lines shown: {console.screen[-200:]!r}")
        with open(trace_path, "rb") as trace:
            records = trace.read().split(b"\n")[:turns * len(PROBE_CHECKS)]
        self.assertEqual(len(records), turns * len(PROBE_CHECKS), "the trace is short")
        for i, record in enumerate(records):
            turn = i // len(PROBE_CHECKS) + 1
            identifier = PROBE_CHECKS[i % len(PROBE_CHECKS)]
            # The console is no file: its size reads -1.
            expected = f"-1 {identifier} {identifier} 0 1 0 {turn}".encode()
            self.assertEqual(record.split()[:7], expected.split(),
                             f"turn {turn}: fields are size, first, last, remove, any window, "
                             "answer, flushes")


if __name__ == "__main__":
    sys.exit(main("console", sys.modules[__name__], given=("LOOP_HARNESS_EXE",)))

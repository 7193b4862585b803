"""counter.exe's imports held to counter_exe_imports.txt: exactly the functions listed, each from
the DLL it names, every one on Windows XP, as the program promises and its header claims. One
check for both of its places: the Windows test tree runs it as counter_imports, on the counter.exe
its suites run, and the zip's suite calls faults() on the one it ships. Importing it runs nothing.

    COUNTER_UNDER_TEST=path/to/counter.exe python3 -m counter_imports OBJDUMP [CounterImportsTest]
"""

import re
import sys
import tempfile
import unittest
from pathlib import Path

from binary_headers import pe_header
from suite_support import counter_exe, main, run

# Every import of counter.exe, by DLL, with the oldest Windows that has it.
IMPORT_LIST = Path(__file__).resolve().parent / "counter_exe_imports.txt"
WINDOWS_XP = (5, 1)
# KERNEL32 functions that came after Windows XP, with the version that brought them.
NEWER_THAN_XP = {
    "GetTickCount64": (6, 0), "InitializeConditionVariable": (6, 0),
    "SleepConditionVariableCS": (6, 0), "WakeAllConditionVariable": (6, 0),
    "AcquireSRWLockExclusive": (6, 0), "InitOnceExecuteOnce": (6, 0),
    "CreateSymbolicLinkW": (6, 0), "GetFileInformationByHandleEx": (6, 0),
    "GetSystemTimePreciseAsFileTime": (6, 2), "CreateFile2": (6, 2), "GetErrorMode": (6, 0),
}
OBJDUMP = None  # given on the command line


def windows(version):
    return ".".join(map(str, version))


def listed_imports(text):
    """{(DLL in capitals, function): (major, minor)} from the import list's lines."""
    listed = {}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 3 or not re.fullmatch(r"\d+\.\d+", fields[2]):
            raise ValueError(f"{IMPORT_LIST.name}:{number}: not DLL, function and Windows version")
        key = (fields[0].upper(), fields[1])
        if key in listed:
            raise ValueError(f"{IMPORT_LIST.name}:{number}: {fields[0]} {fields[1]} listed twice")
        listed[key] = tuple(int(part) for part in fields[2].split("."))
    return listed


def pe_imports(dump):
    """{(DLL in capitals, function)} from objdump -p; an import it cannot name raises ValueError."""
    tables = re.search(r"\nThe Import Tables[^\n]*\n(.*?)(?=\n[^\t \n]|\Z)", dump, re.S)
    if not tables:
        raise ValueError("objdump shows no import tables")
    imports, dll = set(), None
    for line in tables.group(1).splitlines():
        if named := re.fullmatch(r"\tDLL Name: (.+)", line):
            dll = named.group(1).upper()
        elif (entry := re.fullmatch(r"\t[0-9a-f]+\t +\d+  ([A-Za-z_]\w*)", line)) and dll:
            imports.add((dll, entry.group(1)))
        elif re.match(r"\t[0-9a-f]", line):
            # By ordinal (<none>), bound, or a form this reader does not know.
            raise ValueError(f"an import of {dll} not read by name: {line!r}")
    return imports


def version_faults(listed):
    """Lines of the list that give a function another Windows than the one that brought it, or
    one newer than XP, where the program would not load."""
    faults = []
    for (dll, name), version in sorted(listed.items()):
        brought = NEWER_THAN_XP.get(name, WINDOWS_XP)
        if version < brought:
            faults.append(f"the list has {dll} {name} on Windows {windows(version)}, older than "
                          f"the {windows(brought)} that brought it")
        elif version > WINDOWS_XP:
            faults.append(f"{dll} {name} needs Windows {windows(version)}, but the program "
                          f"promises XP ({windows(WINDOWS_XP)}): it would not load there")
    return faults


def list_faults(pairs, listed):
    """What to fix, where the imports and the list differ."""
    faults = []
    for dll, name in sorted(pairs - listed.keys()):
        elsewhere = sorted(other for other, function in listed if function == name)
        faults.append(f"imports {name} from {dll}, which the list "
                      + (f"has from {', '.join(elsewhere)}" if elsewhere else "lacks")
                      + f": check that Windows XP's {dll} exports it, then give it its line")
    for dll, name in sorted(listed.keys() - pairs):
        faults.append(f"the list has {dll} {name}, which counter.exe no longer imports: drop it")
    return faults


def faults(program, objdump):
    """What is wrong with counter.exe, given its bytes, against the list, each fault saying what to
    do; none when it imports exactly what the list holds, all on XP, and its header claims XP."""
    listed = listed_imports(IMPORT_LIST.read_text())
    found = version_faults(listed)
    with tempfile.NamedTemporaryFile(suffix=".exe") as copy:
        copy.write(program)
        copy.flush()
        dump = run([objdump, "-p", copy.name], capture_output=True, text=True, check=True).stdout
    # Imports bound at load time by another table would not be held to the list.
    if not re.search(r"\nEntry d 0+ 0+ Delay Import Directory", dump):
        found.append("a delay-load import table, which this check does not read")
    pairs = pe_imports(dump)
    found += list_faults(pairs, listed)
    imports = {name for _dll, name in pairs}
    if "PeekMessageA" not in imports:
        found.append("no PeekMessageA among its imports: the input probe is not the program's")
    # No POSIX-threads layer: its start-up code registers an exception handler.
    if "AddVectoredExceptionHandler" in imports:
        found.append("imports AddVectoredExceptionHandler: a POSIX-threads layer is linked in")
    # The loader compares these with the running Windows: they must claim XP, and no newer one.
    header = pe_header(program)
    for field, what in (("os", "OS"), ("subsystem_version", "subsystem")):
        if header[field] != WINDOWS_XP:
            found.append(f"the header's {what} version is {windows(header[field])}, not XP's "
                         f"{windows(WINDOWS_XP)}")
    return found


class CounterImportsTest(unittest.TestCase):
    def test_imports_the_list_all_on_windows_xp(self):
        program = counter_exe()
        self.assertEqual(faults(program.read_bytes(), OBJDUMP), [],
                         f"{program} against {IMPORT_LIST.name}")


if __name__ == "__main__":
    sys.exit(main("counter_imports", sys.modules[__name__], given=("OBJDUMP",)))

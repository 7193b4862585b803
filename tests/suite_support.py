"""What the package and release suites share: commands with time limits, reading a running
program, need() and allowed(), the means to chroot or to mount unseen, the lanes, each build
tree's lane.json and cache, and the runner that ctest starts each test method through. (The ELF
and PE readers are binary_headers.py's.) Importing it runs nothing."""

import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import lanes  # noqa: E402  (from tools/, above)

IN_CI = os.environ.get("CI") == "true"
# What ctest takes, by the tests' SKIP_RETURN_CODE, for a test that was skipped.
SKIPPED = 77

# Every command a test runs, and every read of a running program, has a time limit, so that a
# stall fails that test with what it was waiting for instead of holding the run to CI's limit.
QUICK = 120  # seconds for a tool's run, or for a running program to show more output
BUILD = 2400  # for a whole build


def need(condition, why):
    """Skips the test when a prerequisite is missing, except in CI, where that is a failure."""
    if not condition:
        if IN_CI:
            raise AssertionError(f"missing under CI: {why}")
        raise unittest.SkipTest(why)


def allowed(condition, why):
    """need() for what this machine refuses rather than lacks (a namespace, a chroot): `why` says
    what was refused and how to allow it. It skips the test, or fails it under CI."""
    if not condition:
        if IN_CI:
            raise AssertionError(f"refused under CI: {why}")
        raise unittest.SkipTest(why)


# The kernel's settings that refuse a user a namespace of its own: (setting, the value that
# refuses, one that allows).
USER_NAMESPACE_SETTINGS = (("kernel.unprivileged_userns_clone", "0", "1"),
                           ("user.max_user_namespaces", "0", "10000"),
                           ("kernel.apparmor_restrict_unprivileged_userns", "1", "0"))
CAP_SYS_CHROOT, CAP_SYS_ADMIN = 18, 21


def kernel_setting(name):
    try:
        return (Path("/proc/sys") / name.replace(".", "/")).read_text().strip()
    except OSError:
        return None


def root_is_a_mount_point(mountinfo="/proc/self/mountinfo"):
    """False in a plain chroot: the mount that holds its / lies outside it, and is not listed."""
    try:
        mounts = Path(mountinfo).read_text().splitlines()
    except OSError:  # no /proc: nothing to tell by
        return True
    return any(line.split()[4] == "/" for line in mounts)


def capable(capability):
    status = Path("/proc/self/status").read_text()
    return bool(int(re.search(r"(?m)^CapEff:\s*(\w+)$", status).group(1), 16) >> capability & 1)


def how_to_allow(user_namespace, capability):
    """What here refuses a namespace or a chroot, with how to allow it: as a user, its user
    namespace; as root, the capability it takes."""
    ways = []
    if user_namespace:
        for name, refusing, allowing in USER_NAMESPACE_SETTINGS:
            if kernel_setting(name) == refusing:
                ways.append(f"{name} is {refusing}: as root, sysctl -w {name}={allowing}")
        if not root_is_a_mount_point():
            ways.append("this is a chroot, and the kernel gives a chrooted process no user "
                        "namespace: run it outside the chroot, or as root")
    else:
        if not capable(capability):
            name = {CAP_SYS_CHROOT: "CAP_SYS_CHROOT", CAP_SYS_ADMIN: "CAP_SYS_ADMIN"}[capability]
            ways.append(f"this process lacks {name}: give it that capability")
        if capability == CAP_SYS_ADMIN and not root_is_a_mount_point():
            ways.append("this chroot's / is no mount point, so no mount under it can be made "
                        "private: bind-mount its folder onto itself (mount --bind DIR DIR) "
                        "before entering it")
    return "; ".join(ways) or ("no setting of the kernel refuses it, so what confines this "
                               "process does (a chroot, a container's seccomp filter, a security "
                               "module): run it outside that, or as root")


def refusal(command, what, capability):
    """None if command runs here; else what refused it, as it said, and how to allow it."""
    result = run(command, capture_output=True)
    if result.returncode == 0:
        return None
    said = result.stderr.decode().strip() or f"exit status {result.returncode}"
    return (f"this machine refuses a {what} ({' '.join(command)}: {said}); to allow it: "
            f"{how_to_allow(os.geteuid() != 0, capability)}")


def means(candidate, probe, package, what, capability):
    """The command prefix `candidate` if `probe` runs under it here. Else need() says which tool
    is missing, or allowed() what refused it and how to allow it: a chroot or a container may
    refuse a namespace, and a user may not chroot."""
    need(shutil.which(candidate[0]), f"{candidate[0]} is not installed ({package})")
    refused = refusal(candidate + probe, what, capability)
    allowed(refused is None, refused)
    return candidate


def chrooting():
    """The command prefix under which a program may chroot (rpm --root does): none as root; as a
    user, a user namespace of its own, in which it is root and what it writes is the user's."""
    if os.geteuid() == 0:
        means(["chroot"], ["/", "true"], "coreutils", "chroot", CAP_SYS_CHROOT)
        return []
    return means(["unshare", "--user", "--map-root-user"], ["chroot", "/", "true"], "util-linux",
                 "user namespace to chroot in", CAP_SYS_CHROOT)


def in_own_root(folder):
    """The command prefix that runs a program with `folder` as its whole file system."""
    return chrooting() + ["chroot", str(folder)]


def own_mounts():
    """(the command prefix that runs a command in a mount namespace of its own, whose mounts are
    private and vanish with it, None); or, where this machine refuses one, (None, what refused it
    and how to allow it). As root it is the namespace alone, as a user inside a user namespace
    too."""
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace.append("--map-root-user")
    need(shutil.which(namespace[0]), f"{namespace[0]} is not installed (util-linux)")
    refused = refusal(namespace + ["true"], "private mount namespace", CAP_SYS_ADMIN)
    return None if refused else namespace, refused


def lane_file(tree):
    """A configured build tree's lane.json, or None before it is configured."""
    path = ROOT / "build" / tree / "lane.json"
    return json.loads(path.read_text()) if path.exists() else None


def need_package(package, glob, workflow):
    """Skips the test (need()) when the tree has not made `package`; fails it when the tree made one
    matching `glob` under another name instead, which is a fault in the name, not a build left
    out."""
    others = sorted(path.name for path in package.parent.glob(glob) if path != package)
    if not package.exists() and others:
        raise AssertionError(f"no {package.name}, but {others}")
    need(package.exists(), f"no {package.name}: run cmake --workflow --preset {workflow}")


def tree_version(build):
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def source_date(build):
    """The time every artifact of a build tree carries, as that tree resolved it."""
    cache = (build / "CMakeCache.txt").read_text()
    return int(re.search(r"^COUNTER_SOURCE_DATE_EPOCH:INTERNAL=(\d+)$", cache, re.M).group(1))


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(counter VERSION ([\d.]+)", text).group(1)


def counter_exe():
    """The counter.exe the Windows test presets name in COUNTER_UNDER_TEST; AssertionError, which
    fails the test, when it names none."""
    named = os.environ.get("COUNTER_UNDER_TEST", "")
    if not named or not Path(named).is_file():
        raise AssertionError(f"COUNTER_UNDER_TEST names no counter.exe: {named!r}")
    return Path(named)


def windows_runs():
    """(prefix, bits, its stamp of the counter.exe it ran, its JUnit file, why it is missing or
    None) for each Wine prefix the Windows suites run in."""
    windows = lanes.load()["windows"]
    tree = ROOT / "build" / windows["tests"]
    for prefix, bits in windows["prefixes"].items():
        stamp, junit = tree / f"program-under-test-{bits}.sha256", tree / f"{prefix}.junit.xml"
        missing = [str(path.relative_to(ROOT)) for path in (stamp, junit) if not path.exists()]
        why = missing and (f"no Windows suite ran counter.exe in the {bits}-bit prefix: no "
                           f"{' or '.join(missing)} (cmake --workflow --preset "
                           f"{windows['tests']}, then ctest --preset {prefix})")
        yield prefix, bits, stamp, junit, why or None


def windows_ran_first():
    """For a fixture whose tests need the Windows suites' run: under CI, fails at once, before
    it builds anything, when they have not run; elsewhere the test that needs it skips."""
    not_run = [why for *_, why in windows_runs() if why]
    if not_run and IN_CI:
        raise AssertionError("the Windows suites have not run here; run ./run-tests windows "
                             "first. " + "; ".join(not_run))


def assert_windows_suite_ran(test, program):
    """Fails test unless every Windows suite ran these very bytes of counter.exe and passed: the
    stamp of what each prefix's run tested, and that run's JUnit file, written after it."""
    digest = hashlib.sha256(program).hexdigest()
    for prefix, _bits, stamp, junit, missing in windows_runs():
        need(not missing, missing)
        with test.subTest(prefix=prefix):
            test.assertEqual(stamp.read_text().split()[:1], [digest],
                             f"the {prefix} suite ran another counter.exe than this one")
            test.assertGreater(junit.stat().st_mtime_ns, stamp.stat().st_mtime_ns,
                               f"{junit.name} is older than the run of this counter.exe")
            suite = ElementTree.parse(junit).getroot()
            cases = list(suite.iter("testcase"))
            test.assertTrue(cases, f"{junit.name} reports no test")
            failed = [case.get("name") for case in cases if case.get("status") == "fail"
                      or case.find("failure") is not None or case.find("error") is not None]
            test.assertEqual(failed, [], f"{junit.name} reports failures")
            for counted in ("failures", "errors"):
                test.assertIn(suite.get(counted, "0"), ("0", ""), f"{junit.name}: {counted}")


def takes(seconds):
    """Marks a test that needs longer than the default ctest time limit."""
    def mark(test):
        test.timeout = seconds
        return test
    return mark


def run(command, timeout=QUICK, check=False, capture_output=False, input=None, **kwargs):
    """subprocess.run with a time limit, after which the command and whatever it started are
    killed and the test fails, naming the command."""
    if capture_output:
        kwargs.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    with subprocess.Popen(command, start_new_session=True, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise AssertionError(f"still running after {timeout} s: {command}") from None
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    if check:
        result.check_returncode()
    return result


def run_streaming(command, stall, forward, **kwargs):
    """Runs command with its output (stdout and stderr together) read as it comes; each line for
    which forward(line) holds is printed at once. Fails when no output has come for `stall`
    seconds. Gives (return code, every line)."""
    lines, partial = [], b""
    with subprocess.Popen(command, start_new_session=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, **kwargs) as process:
        try:
            while True:
                ready, _, _ = select.select([process.stdout], [], [], stall)
                if not ready:
                    tail = "".join(lines[-40:])
                    raise AssertionError(f"no output for {stall} s from {command}, after:\n{tail}")
                chunk = os.read(process.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                *complete, partial = (partial + chunk).split(b"\n")
                for line in complete:
                    text = line.decode(errors="replace") + "\n"
                    lines.append(text)
                    if forward(text):
                        print(text, end="", flush=True)
            process.wait()
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
    if partial:
        lines.append(partial.decode(errors="replace"))
    return process.returncode, lines


def read_running(process, enough, what, stall=QUICK):
    """A running program's output, read until `enough` holds for it or the output ends, waiting
    as long as more keeps coming; fails, naming `what`, when none has come for `stall` seconds."""
    data = b""
    while not enough(data):
        ready, _, _ = select.select([process.stdout], [], [], stall)
        if not ready:
            raise AssertionError(f"{what}: no output for {stall} s, after {data[-300:]!r}")
        chunk = os.read(process.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        data += chunk
    return data


def emulator_of(facts):
    """How a tree's programs start here, from its lane.json: directly, or under its qemu-user,
    which must be installed."""
    emulator = facts["emulator"]
    need(not emulator or shutil.which(emulator[0]),
         f"{emulator[:1]} is not installed (apt-get install qemu-user)")
    return emulator


def first_bytes(program, size, emulator=()):
    with subprocess.Popen([*emulator, str(program)], stdout=subprocess.PIPE) as process:
        try:
            return read_running(process, lambda data: len(data) >= size, str(program))[:size]
        finally:
            process.kill()


def quick_start_lines(command, cwd, count=3):
    """The first `count` lines the program prints when `command` builds and starts it: the build's
    own report comes first, on the same output. The command's process group is killed after."""
    first_lines = re.compile(rb"(?m)^1\n" + rb".*\n" * (count - 1))
    with subprocess.Popen(["bash", "-c", command], cwd=cwd, stdout=subprocess.PIPE,
                          start_new_session=True) as process:
        try:
            output = read_running(process, first_lines.search,
                                  f"{command} (waiting for its first {count} lines)")
        finally:
            os.killpg(process.pid, signal.SIGKILL)
    found = first_lines.search(output)
    return found.group().splitlines(keepends=True) if found else []


def test_methods(module):
    """(Class.method, its time limit or None) for each test of the module, in loader order."""
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    found = []

    def walk(tests):
        for test in tests:
            if isinstance(test, unittest.TestSuite):
                walk(test)
            else:
                method = getattr(test, test._testMethodName)
                found.append((f"{type(test).__name__}.{test._testMethodName}",
                              getattr(method, "timeout", None)))
    walk(suite)
    return found


def main(name, module, extra=None, given=()):
    """The command line of a suite:
        --list                      each test as `Class.method [seconds]`, one a line, for ctest
        [GIVEN...] Class[.method]   runs those; exit 0 passed, 1 failed, SKIPPED if any of it was
                                    skipped
        [GIVEN...]                  runs every test; skips leave it passed
    `given` names what the suite is given before the tests (the programs it starts, say): each
    word is set as the module's variable of that name. `extra` maps further words (a fixture's
    --setup, say) to functions of the remaining ones."""
    args = sys.argv[1:]
    if args == ["--list"]:
        for test, seconds in test_methods(module):
            print(test if seconds is None else f"{test} {seconds}")
        return 0
    if args and extra and args[0] in extra:
        try:
            extra[args[0]](*args[1:])
        except unittest.SkipTest as skip:
            print(f"skipped: {skip}")
            return SKIPPED
        return 0
    if len(args) < len(given):
        print(f"{name}: give {' '.join(given)} first\n{module.__doc__}", file=sys.stderr)
        return 2
    for variable, value in zip(given, args):
        setattr(module, variable, value)
    args = args[len(given):]
    program = unittest.main(module=module, argv=[sys.argv[0], *args], exit=False, verbosity=2)
    result = program.result
    # Each test once, however many of its subtests failed.
    failed = len({getattr(test, "test_case", test).id() for test, _ in
                  result.failures + result.errors} | {test.id() for test in
                                                       result.unexpectedSuccesses})
    # A skip inside a subtest (one package missing) leaves the rest of its test run.
    whole = sum(1 for test, _ in result.skipped if not isinstance(test, unittest.case._SubTest))
    parts = len(result.skipped) - whole
    # A class skipped whole (setUpClass) runs none of its tests, yet counts as one skip.
    print(f"{name}: {max(0, result.testsRun - failed - whole)} passed, {failed} failed, "
          f"{whole} skipped" + (f", {parts} parts of tests skipped" if parts else ""))
    if failed or not result.wasSuccessful():
        return 1
    # Only for named tests, which is how ctest runs them: a run of all passes with its skips.
    if result.skipped and args:
        # Last, so that a report of skips, which takes the last line, gives the reason.
        for test, reason in result.skipped:
            print(f"skipped {test}: {reason}")
        return SKIPPED
    return 0

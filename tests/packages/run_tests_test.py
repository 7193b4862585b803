"""./run-tests' verdict: it passes only when it ran every stage asked for, each to the tests it
claims; otherwise it fails and says in a few short lines which stages it left out and the one
command that installs what they need. .ci/run passes only when the run's record shows every stage
ran to its tests. Run in a tree of its own: this run-tests, .ci/run and tools/lanes.py beside a
declaration of made-up stages, whose cmake and ctest are stand-ins that build nothing. Needs no
build tree."""

import importlib.machinery
import importlib.util
import json
import os
import shlex
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from suite_support import ROOT, lanes, main, run

# The stand-in of cmake and ctest: it notes each step and writes the preset's JUnit file, as a
# test preset of that name would: none for a preset named build-* (a workflow that only builds),
# one of no tests for empty-* (a filter that matches nothing), a skipped test alone for
# all-skipped-*, a skipped test and one that ran for skip-*, two that ran for any other. It fails
# for a preset whose name has "fail" in it. A step notes how much lower its priority is than the
# test's, where it is, and whether it may use fewer cores; a meet-* one that may, after the
# meeting, notes when it may use them all again, if that comes within half a minute. A test
# preset's says, as ctest does, when its first test starts. One of a preset named meet-* waits
# until another meet-* has begun too, and fails after a minute without: the two can only meet when
# they run at once. A meet-* test preset notes its step a moment after it begins, so that one
# begun beside it, not after its first test, would note its step first; a slow-* preset, a second
# after it begins, so that a step begun before it ended would note first.
STAND_IN = """import os, sys, time
from pathlib import Path
kind, preset = ("workflow" if "--workflow" in sys.argv else "test"), sys.argv[-1]
lower = os.nice(0) - int(os.environ.get("STAND_IN_NICE", "0"))
fewer = len(os.sched_getaffinity(0)) < int(os.environ.get("STAND_IN_CORES", "0"))
if kind == "test" and preset.startswith("meet-"):
    time.sleep(0.2)
if preset.startswith("slow-"):
    time.sleep(1)
with open("steps", "a") as steps:
    steps.write(f"{kind} {preset}" + (f" lower by {lower}" if lower else "")
                + (" off a core" if fewer else "") + "\\n")
if kind == "test":
    print(f"      Start  1: {preset}.case", flush=True)
if preset.startswith("meet-"):
    Path("met").mkdir(exist_ok=True)
    Path("met", preset).touch()
    deadline = time.monotonic() + 60
    while len(list(Path("met").iterdir())) < 2:
        if time.monotonic() > deadline:
            sys.exit(f"{preset} met no other")
        time.sleep(0.01)
    deadline = time.monotonic() + 30
    while fewer and time.monotonic() < deadline:
        fewer = len(os.sched_getaffinity(0)) < int(os.environ["STAND_IN_CORES"])
        if not fewer:
            with open("steps", "a") as steps:
                steps.write(f"{kind} {preset} widened\\n")
        time.sleep(0.01)
skip = (f'<testcase name="{preset}.case" status="notrun"><skipped/>'
        f'<system-out>{preset} started\\nno widget here for {preset}\\n</system-out></testcase>')
ran = f'<testcase name="{preset}.ran" status="run"/>'
cases = ("" if preset.startswith("empty-") else skip if preset.startswith("all-skipped-")
         else skip + ran if preset.startswith("skip-") else ran * 2)
if not preset.startswith("build-"):
    Path("build", preset).mkdir(parents=True, exist_ok=True)
    Path("build", preset, preset + ".junit.xml").write_text(f"<testsuite>{cases}</testsuite>")
sys.exit(1 if "fail" in preset else 0)
"""

# Names as long as the real ones, more of them than fit a line.
MANY = [f"g++-{n}-a-triplet-as-long-as-powerpc64le-linux-gnu" for n in range(30)]

STAGES = [
    {"name": "plain", "title": "builds", "packages": ["pkg-plain"], "needs": ["tool-plain"],
     "tarball": True, "steps": ["workflow plain"], "tests": ["plain"]},
    {"name": "skips", "title": "skips a test", "packages": ["pkg-skips", "pkg-skips32:i386"],
     "needs": ["tool-skips"], "tarball": True, "steps": ["workflow build-skips", "test skip-one"],
     "tests": ["skip-one"]},
    {"name": "fails", "title": "skips a test and fails", "packages": ["pkg-fails"],
     "needs": ["tool-fails"], "steps": ["test skip-and-fail"], "tests": ["skip-and-fail"]},
    {"name": "many", "title": "needs a long list", "packages": MANY, "needs": MANY,
     "steps": ["workflow many"], "tests": ["many"]},
    {"name": "release", "title": "compares builds of a commit", "packages": ["pkg-release"],
     "needs": ["tool-release"], "git": True, "steps": ["test release"], "tests": ["release"]},
]
# Those that pass, as a full run under CI has them.
PASSING = [stage for stage in STAGES if stage["name"] != "fails"]
TOOLS = sorted({tool for stage in STAGES for tool in stage["needs"]})
AS_ROOT = os.geteuid() == 0


def run_tests_module():
    """./run-tests' own functions, imported from the script (which has no .py name)."""
    loader = importlib.machinery.SourceFileLoader("run_tests", str(ROOT / "run-tests"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("run_tests", loader))
    loader.exec_module(module)
    return module


def said(output, start):
    """The line of a run's output that begins with `start`, with the lines that continue it."""
    lines = output.splitlines()
    first = next((i for i, line in enumerate(lines) if line.startswith(start)), None)
    if first is None:
        return None
    found = [lines[first]]
    for line in lines[first + 1:]:
        if not line.startswith("    "):
            break
        found.append(line.strip())
    return " ".join(found)


def install_lines(output):
    """The install command of a run's end, its continued lines joined: None if there is none."""
    lines = output.splitlines()
    if "run-tests: this installs all they need:" not in lines:
        return None
    command = []
    for line in lines[lines.index("run-tests: this installs all they need:") + 1:]:
        command.append(line.strip().removesuffix("\\").strip())
        if not line.endswith("\\"):
            break
    return " ".join(command)


def commands_of(install):
    """The install command's steps, each as its words, sudo dropped: (words, had sudo)."""
    found = []
    for step in install.split(" && "):
        words = step.split()
        found.append((words[1:] if words[0] == "sudo" else words, words[0] == "sudo"))
    return found


class RunTestsTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="counter-run-tests-")
        self.addCleanup(work.cleanup)
        self.tree = Path(work.name) / "tree"
        (self.tree / "tools").mkdir(parents=True)
        shutil.copy2(ROOT / "run-tests", self.tree)
        shutil.copy2(ROOT / "tools" / "lanes.py", self.tree / "tools")
        self.declare(STAGES)
        self.bin = Path(work.name) / "bin"
        self.bin.mkdir()
        (self.bin / "stand_in.py").write_text(STAND_IN)
        for name in ("cmake", "ctest"):
            self.tool(name, f"exec {shlex.quote(sys.executable)} "
                            f"{shlex.quote(str(self.bin / 'stand_in.py'))} \"$@\"")

    def declare(self, stages):
        declaration = {"linux": [], "stages": stages, "ci": {"packages": []}}
        (self.tree / lanes.DECLARATION.name).write_text(json.dumps(declaration))

    def record(self):
        """The stages the last run passed, with its tests' counts, as its record has them."""
        return json.loads((self.tree / "build" / lanes.RECORD.name).read_text())["stages"]

    def tool(self, name, script="exit 0"):
        path = self.bin / name
        path.write_text(f"#!/bin/sh\n{script}\n")
        path.chmod(0o755)

    def run_tests(self, *stages, lacking=(), ci=False):
        """The fixture's ./run-tests STAGES with every tool but those lacking, under CI=true or
        not: (exit status, what it printed, the steps it ran)."""
        self.tool("wineserver")  # which a Wine stage's end stops
        for tool in TOOLS:
            if tool in lacking:
                (self.bin / tool).unlink(missing_ok=True)
            else:
                self.tool(tool)
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        env.update({"PATH": str(self.bin), "STAND_IN_NICE": str(os.nice(0)),
                    "STAND_IN_CORES": str(len(os.sched_getaffinity(0)))},
                   **({"CI": "true"} if ci else {}))
        result = run([sys.executable, "run-tests", *stages], cwd=self.tree, env=env,
                     capture_output=True, text=True)
        steps = self.tree / "steps"
        output = result.stdout + result.stderr
        for line in output.splitlines():
            self.assertLessEqual(len(line), 100, f"a line too long to read:\n{output}")
        return result.returncode, output, steps.read_text().splitlines() if steps.exists() else []

    def assert_installs(self, output, packages):
        """The run's one install command: apt-get update, then apt-get install of exactly these
        packages, after adding the i386 architecture when one is of it; sudo only as a user."""
        install = install_lines(output)
        self.assertIsNotNone(install, f"no install command:\n{output}")
        commands = commands_of(install)
        expected = [["apt-get", "update"], ["apt-get", "install", "-y", *packages]]
        if any(package.endswith(":i386") for package in packages):
            expected.insert(0, ["dpkg", "--add-architecture", "i386"])
        self.assertEqual([words for words, _ in commands], expected, output)
        self.assertEqual({sudo for _, sudo in commands}, {not AS_ROOT},
                         f"{'sudo' if AS_ROOT else 'no sudo'} in it as {os.geteuid()}")

    def test_passes_when_it_ran_every_stage_asked_for_and_lists_its_skips(self):
        code, output, steps = self.run_tests("plain", "skips")
        self.assertEqual(code, 0, output)
        self.assertEqual(steps, ["workflow plain", "workflow build-skips", "test skip-one"])
        self.assertIn("  skip-one.case (skips): no widget here for skip-one", output)
        self.assertNotIn("left out", output)
        self.assertIsNone(install_lines(output))
        self.assertRegex(output.splitlines()[-1],
                         r"^run-tests: every stage asked for passed in \d+ s$")
        self.assertIn("run-tests: skips: skip-one ran 1 tests", output)
        self.assertEqual(self.record(), {"plain": {"plain": 2}, "skips": {"skip-one": 1}})

    def test_a_stage_fails_unless_each_test_preset_it_claims_ran_tests(self):
        # (its steps, the presets it claims, a JUnit file an earlier run left, the end of the
        # run's last line: None where it passes)
        cases = [
            (["workflow build-one", "test one", "workflow two"], ["one", "two"], None, None),
            ([], ["one"], None, "ran no tests of one, which it claims"),
            (["workflow build-one", "test one"], ["one", "two"], None,
             "ran no tests of two, which it claims"),
            (["workflow build-one"], ["build-one"], None, "ran no tests of build-one, which it "
                                                          "claims"),
            (["workflow build-one"], ["one"], "one", "ran no tests of one, which it claims"),
            (["test empty-one"], ["empty-one"], None,
             "failed at test empty-one: empty-one ran no tests"),
            (["workflow empty-one", "test two"], ["two"], None, None),
            (["test all-skipped-one"], ["all-skipped-one"], None,
             "failed at test all-skipped-one: all-skipped-one ran no tests"),
            (["workflow two", "test build-one"], ["two"], None,
             "failed at test build-one: build-one wrote no JUnit file"),
            (["test two build-one"], ["two"], None,
             "failed at test two build-one: build-one wrote no JUnit file"),
        ]
        for steps, claims, stale, fails in cases:
            with self.subTest(steps=steps, claims=claims, stale=stale):
                shutil.rmtree(self.tree / "build", ignore_errors=True)
                if stale:
                    junit = self.tree / "build" / stale / f"{stale}.junit.xml"
                    junit.parent.mkdir(parents=True)
                    junit.write_text('<testsuite><testcase name="old" status="run"/></testsuite>')
                self.declare([{"name": "claims", "title": "claims tests", "packages": [],
                               "needs": [], "steps": steps, "tests": claims}])
                code, output, _ = self.run_tests("claims")
                if fails is None:
                    self.assertEqual(code, 0, output)
                    self.assertIn(f"run-tests: claims: {claims[-1]} ran 2 tests", output)
                    self.assertEqual(self.record(), {"claims": {"one": 2, "two": 2}
                                                     if "one" in claims else {"two": 2}})
                else:
                    self.assertEqual(code, 1, output)
                    self.assertRegex(output.splitlines()[-1],
                                     rf"^run-tests: the claims stage {fails}, after \d+ s$")
                    self.assertEqual(self.record(), {}, "a failed stage in the record")

    def test_a_stage_beside_runs_from_the_start_at_a_lower_priority(self):
        # Declared after the stage in line that it must meet, a Wine one, as lint is after
        # windows. (whether each fails, the end of the run's last line: None where it passes)
        cases = [
            (False, False, None),
            (True, False, "the aside stage failed at workflow meet-aside-fails"),
            (False, True, "the inline stage failed at workflow meet-inline-fails"),
        ]
        for aside_fails, inline_fails, fails in cases:
            with self.subTest(aside_fails=aside_fails, inline_fails=inline_fails):
                shutil.rmtree(self.tree / "met", ignore_errors=True)
                (self.tree / "steps").unlink(missing_ok=True)
                aside = "meet-aside" + ("-fails" if aside_fails else "")
                inline = "meet-inline" + ("-fails" if inline_fails else "")
                self.declare([
                    {"name": "inline", "title": "in line", "packages": [], "needs": [],
                     "wine": True, "steps": [f"workflow {inline}", "workflow plain"],
                     "tests": [inline, "plain"]},
                    {"name": "aside", "title": "beside", "packages": [], "needs": [],
                     "steps": [f"workflow {aside}"], "tests": [aside], "beside": True,
                     "lower": True, "quiet": True}])
                code, output, steps = self.run_tests()
                # Off the first core while the Wine stage runs, where there is another; then on
                # every core.
                spared = len(os.sched_getaffinity(0)) > 1
                # Ten lower than this test's own priority, which may itself be lowered already, as
                # far as the lowest there is.
                lowered = min(os.nice(0) + 10, 19) - os.nice(0)
                self.assertIn(f"workflow {aside}" + (f" lower by {lowered}" if lowered else "")
                              + (" off a core" if spared else ""), steps, output)
                if spared:
                    self.assertIn(f"workflow {aside} widened", steps, output)
                self.assertIn(f"workflow {inline}", steps, output)
                self.assertIn("run-tests: aside: beside the others, from now on, at a lower "
                              "priority", output)
                passed = {name: {preset: 2} for name, preset, failed in
                          (("inline", inline, inline_fails), ("aside", aside, aside_fails))
                          if not failed}
                if "inline" in passed:
                    passed["inline"]["plain"] = 2
                self.assertEqual(self.record(), passed)
                if fails is None:
                    self.assertEqual(code, 0, output)
                    self.assertRegex(output.splitlines()[-1],
                                     r"^run-tests: all 2 stages passed in \d+ s$")
                else:
                    self.assertEqual(code, 1, output)
                    self.assertRegex(output.splitlines()[-1], rf"^run-tests: {fails}, after \d+ s$")

    def test_an_after_step_waits_until_what_it_names_has_passed(self):
        # In line, a first stage then one that waits for the stage beside; beside, one that waits
        # for the first stage's first step, a slow one, then goes on to a quick step and a slow
        # one. (which preset fails, the stages passed, the end of the run's last line: None where
        # it passes)
        cases = [
            (None, ["aside", "first", "reader"], None),
            # A step that waits for what failed fails; what waits for that stage fails too.
            ("slow-first", [], "the aside stage failed at after first: workflow slow-first-fails"),
            ("slow-aside", ["first"], "the reader stage failed at after aside"),
        ]
        for failing, passing, fails in cases:
            with self.subTest(failing=failing):
                (self.tree / "steps").unlink(missing_ok=True)
                named = {preset: preset + ("-fails" if preset == failing else "")
                         for preset in ("slow-first", "slow-aside")}
                self.declare([
                    {"name": "first", "title": "in line first", "packages": [], "needs": [],
                     "steps": [f"workflow {named['slow-first']}", "workflow plain"],
                     "tests": [named["slow-first"], "plain"]},
                    {"name": "aside", "title": "beside", "packages": [], "needs": [],
                     "beside": True,
                     "steps": [f"after first: workflow {named['slow-first']}",
                               "workflow quick", f"workflow {named['slow-aside']}"],
                     "tests": ["quick", named["slow-aside"]]},
                    {"name": "reader", "title": "reads the trees of the stage beside",
                     "packages": [], "needs": [], "steps": ["after aside", "workflow reader"],
                     "tests": ["reader"]}])
                code, output, steps = self.run_tests()
                # Beside the others, at their priority.
                self.assertIn("run-tests: aside: beside the others, from now on\n", output)
                self.assertEqual(sorted(self.record()), passing)
                if fails is None:
                    self.assertEqual(code, 0, output)
                    self.assertEqual(sorted(steps), sorted(f"workflow {preset}" for preset in (
                        "slow-first", "plain", "quick", "slow-aside", "reader")), output)
                    self.assertLess(steps.index("workflow slow-first"),
                                    steps.index("workflow quick"), output)
                    self.assertLess(steps.index("workflow slow-aside"),
                                    steps.index("workflow reader"), output)
                    self.assertIn("run-tests: aside: waits for first's workflow slow-first",
                                  output)
                    self.assertIn("run-tests: reader: waits for aside", output)
                else:
                    self.assertEqual(code, 1, output)
                    self.assertNotIn("workflow reader", steps, output)
                    self.assertIn(f"run-tests: {fails}, after", output)

    def test_refuses_an_after_step_that_names_no_stage_before_it(self):
        for step in ("after later", "after nothing", "after plain: workflow other"):
            with self.subTest(step=step):
                self.declare([STAGES[0], dict(STAGES[1], steps=[step] + STAGES[1]["steps"]),
                              dict(STAGES[2], name="later")])
                code, output, steps = self.run_tests("plain")
                self.assertEqual((code, steps), (1, []), output)
                self.assertIn(f"lanes: skips: \"{step}\" waits for no stage or step declared "
                              "before it", output)

    def test_the_test_presets_of_one_step_run_at_once_each_after_the_one_before_began(self):
        # (the second preset, the end of the run's last line: None where it passes)
        for second, fails in (("meet-second", None),
                              ("meet-second-fails", "failed at test meet-first meet-second-fails")):
            with self.subTest(second=second):
                shutil.rmtree(self.tree / "met", ignore_errors=True)
                (self.tree / "steps").unlink(missing_ok=True)
                self.declare([{"name": "both", "title": "two at once", "packages": [],
                               "needs": [], "steps": [f"test meet-first {second}"],
                               "tests": ["meet-first", second]}])
                code, output, steps = self.run_tests("both")
                # The second begins only once the first has said its first test started.
                self.assertEqual(steps, ["test meet-first", f"test {second}"], output)
                for preset in ("meet-first", second):
                    self.assertIn(f"Start  1: {preset}.case", output)
                if fails is None:
                    self.assertEqual(code, 0, output)
                    self.assertEqual(self.record(), {"both": {"meet-first": 2, second: 2}})
                else:
                    self.assertEqual(code, 1, output)
                    self.assertRegex(output.splitlines()[-1],
                                     rf"^run-tests: the both stage {fails}, after \d+ s$")

    def test_refuses_a_declaration_with_a_stage_that_claims_no_tests(self):
        for claims in ({}, {"tests": []}):
            with self.subTest(claims=claims):
                unclaiming = {key: value for key, value in STAGES[1].items() if key != "tests"}
                self.declare([STAGES[0], dict(unclaiming, **claims)])
                for asked in ((), ("plain",)):
                    code, output, steps = self.run_tests(*asked)
                    self.assertEqual((code, steps), (1, []), output)
                    self.assertIn("lanes: the skips stage claims no tests", output)

    def test_every_test_preset_is_claimed_by_one_stage(self):
        real = lanes.load()

        def with_claims(name, change):
            stages = [dict(stage, tests=change(stage["tests"])) if stage["name"] == name
                      else stage for stage in real["stages"]]
            return dict(real, stages=stages)
        self.assertEqual(lanes.unclaimed(real), [])
        cases = [
            (with_claims("linux", lambda tests: [t for t in tests if t != "shipped"]),
             "the test preset shipped is claimed by no stage"),
            (with_claims("windows", lambda tests: tests + ["lint"]),
             "the test preset lint is claimed by 2 stages: windows, lint"),
            (with_claims("packages", lambda tests: tests + ["package"]),
             "the packages stage claims package, which is no test preset"),
        ]
        for declaration, problem in cases:
            with self.subTest(problem=problem):
                self.assertEqual(lanes.unclaimed(declaration), [problem])

    def test_ci_passes_only_when_the_run_ran_every_stage_to_its_tests(self):
        """.ci/run as it is, then with its run cut to one stage, on stages that all pass."""
        self.declare(PASSING)
        (self.tree / ".git").mkdir()
        (self.tree / ".ci").mkdir()
        (self.tree / "bench").mkdir()
        (self.tree / "bench" / "run").write_text("#!/bin/sh\necho bench \"$@\" >> steps\n")
        (self.tree / "bench" / "run").chmod(0o755)
        # Every package installed: nothing is asked of this machine's dpkg.
        self.tool("dpkg-query", "echo 'install ok installed'")
        for name in ("apt-get", "dpkg"):
            self.tool(name, "echo stand-in >&2; exit 1")
        for name in ("grep", "dirname", "bash"):
            os.symlink(shutil.which(name), self.bin / name)
        os.symlink(sys.executable, self.bin / "python3")
        for tool in TOOLS:
            self.tool(tool)
        ci = (ROOT / ".ci" / "run").read_text()
        every = [step for stage in PASSING for step in stage["steps"]]
        # (what runs as .ci/run, the steps it ran, what its last line says)
        cases = [
            (ci, every + ["bench --smoke"],
             f"lanes: the run ran every stage, {len(PASSING)}, and 7 tests"),
            (ci.replace("\n./run-tests\n", "\n./run-tests plain\n"), ["workflow plain"],
             "lanes: stages-ran.json is no full run: 3 of the 4 stages did not pass: skips, many, "
             "release"),
        ]
        for script, ran, last in cases:
            with self.subTest(ran=ran):
                self.assertNotEqual(script.count("./run-tests"), 0)
                (self.tree / ".ci" / "run").write_text(script)
                (self.tree / "steps").unlink(missing_ok=True)
                result = run(["bash", ".ci/run"], cwd=self.tree, capture_output=True, text=True,
                             env={"PATH": str(self.bin), "HOME": str(self.tree),
                                  "STAND_IN_NICE": str(os.nice(0))})
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0 if ran[-1:] == ["bench --smoke"] else 1,
                                 output)
                steps = self.tree / "steps"
                self.assertEqual(steps.read_text().splitlines() if steps.exists() else [], ran,
                                 output)
                self.assertEqual(output.splitlines()[-1], last, output)

    def test_the_check_of_a_record_fails_on_each_thing_it_lacks(self):
        self.declare(PASSING)
        full = {stage["name"]: {preset: 2 for preset in stage["tests"]} for stage in PASSING}
        # (the record, what the check says of it: None where it passes)
        cases = [
            (full, None),
            (None, "no record of a run: ./run-tests writes stages-ran.json in build/"),
            ({}, "4 of the 4 stages did not pass: plain, skips, many, release"),
            ({name: counts for name, counts in full.items() if name != "many"},
             "1 of the 4 stages did not pass: many"),
            ({"plain": {}}, "3 of the 4 stages did not pass: skips, many, release; the plain "
                            "stage ran no tests of plain"),
            (dict(full, skips={"skip-one": 0}), "the skips stage ran no tests of skip-one"),
            (dict(full, skips={"plain": 2}), "the skips stage ran no tests of skip-one"),
        ]
        record = self.tree / "build" / lanes.RECORD.name
        for ran, problem in cases:
            with self.subTest(ran=ran):
                record.unlink(missing_ok=True)
                if ran is not None:
                    record.parent.mkdir(exist_ok=True)
                    record.write_text(json.dumps({"stages": ran}))
                result = run([sys.executable, "tools/lanes.py", "ran"], cwd=self.tree,
                             capture_output=True, text=True)
                if problem is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertEqual(result.stderr.strip(),
                                     f"lanes: stages-ran.json is no full run: {problem}")

    def test_fails_when_a_stage_lacks_a_tool_and_says_what_installs_it(self):
        # (stages asked for, tools missing, stages left out in the declaration's order, steps that
        # still ran, under CI)
        cases = [
            (["skips", "plain"], ["tool-plain"], ["plain"],
             ["workflow build-skips", "test skip-one"], False),
            (["plain", "skips"], ["tool-skips"], ["skips"], ["workflow plain"], False),
            (["plain", "skips"], ["tool-skips"], ["skips"], ["workflow plain"], True),
            (["plain", "many", "skips"], ["tool-plain", MANY[7], "tool-skips"],
             ["plain", "skips", "many"], [], False),
        ]
        for asked, missing, left_out, ran, ci in cases:
            with self.subTest(asked=asked, missing=missing, ci=ci):
                (self.tree / "steps").unlink(missing_ok=True)
                code, output, steps = self.run_tests(*asked, lacking=missing, ci=ci)
                self.assertEqual(code, 1, output)
                self.assertEqual(steps, ran)
                self.assertEqual(said(output, "run-tests: left out, for want of tools:"),
                                 f"run-tests: left out, for want of tools: {', '.join(left_out)}",
                                 output)
                packages = []
                for stage in STAGES:
                    if stage["name"] in left_out:
                        packages += stage["packages"]
                self.assert_installs(output, packages)
                if "skips" in asked and "skips" not in left_out:
                    self.assertIn("skip-one.case (skips): no widget here for skip-one", output)
                self.assertTrue(output.splitlines()[-1].startswith(
                    f"run-tests: this run fails: it left out {len(left_out)} of the "
                    f"{len(asked)} stages"), output)

    def test_without_a_git_checkout_leaves_out_the_release_and_passes_the_tarball_stages(self):
        code, output, _ = self.run_tests("plain", "release")
        self.assertEqual(code, 1, output)
        self.assertIn("run-tests: left out, since this is no git checkout: release", output)
        self.assertIn("run-tests: to run only the stages that can run here: ./run-tests plain",
                      output)
        self.assertIsNone(install_lines(output), "an install command, where none helps")
        tarball = [stage["name"] for stage in STAGES if stage.get("tarball")]
        code, output, _ = self.run_tests(*tarball)
        self.assertEqual(code, 0, output)
        (self.tree / ".git").mkdir()
        code, output, steps = self.run_tests("release")
        self.assertEqual((code, steps[-1:]), (0, ["test release"]), output)

    def test_a_failed_stage_still_lists_the_skips_and_the_stages_left_out(self):
        code, output, steps = self.run_tests("skips", "plain", "fails", "many",
                                             lacking=["tool-plain"])
        self.assertEqual(code, 1, output)
        self.assertEqual(steps, ["workflow build-skips", "test skip-one", "test skip-and-fail"])
        for skip in ("skip-one.case (skips): no widget here for skip-one",
                     "skip-and-fail.case (fails): no widget here for skip-and-fail"):
            self.assertIn(skip, output)
        self.assertIn("run-tests: left out, for want of tools: plain", output)
        self.assert_installs(output, ["pkg-plain"])
        self.assertRegex(output.splitlines()[-1],
                         r"^run-tests: the fails stage failed at test skip-and-fail, after \d+ s$")

    def test_the_install_command_takes_sudo_only_when_not_root(self):
        run_tests = run_tests_module()
        lacking = [stage for stage in STAGES if stage["name"] in ("skips", "many")]
        for root in (True, False):
            with self.subTest(root=root):
                output = "\n".join(run_tests.left_out_report(lacking, [], [], root))
                commands = commands_of(install_lines(output))
                self.assertEqual([words[0] for words, _ in commands],
                                 ["dpkg", "apt-get", "apt-get"])
                self.assertEqual([sudo for _, sudo in commands], [not root] * 3, output)

    def test_the_real_stages_are_left_out_before_anything_builds(self):
        """This tree's run-tests and lanes, on a PATH with python3 alone."""
        with tempfile.TemporaryDirectory() as path:
            os.symlink(sys.executable, Path(path) / "python3")
            env = dict(os.environ, PATH=path)
            result = run([sys.executable, str(ROOT / "run-tests"), "lint", "windows"], cwd=ROOT,
                         env=env, capture_output=True, text=True)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, output)
        self.assertNotIn("run-tests: lint: cmake", output, "it began the stage")
        self.assertLessEqual(max(map(len, output.splitlines())), 100, output)
        packages = []
        for stage in lanes.stages():
            if stage["name"] in ("lint", "windows"):
                packages += [p for p in stage["packages"] if p not in packages]
        self.assertIn("run-tests: left out, for want of tools: windows, lint", output)
        self.assert_installs(output, packages)


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

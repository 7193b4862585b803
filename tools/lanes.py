#!/usr/bin/env python3
"""The lanes of lanes.json, with what follows from each: its presets, its package, and the stages
of ./run-tests. (How a cross lane's programs start here is its emulator, which its mix-in preset
hands the tool chain and each tree writes into its lane.json.) Everything that needs a lane's
facts reads them here.

    tools/lanes.py packages          every Debian package the stages need, one a line (.ci/run)
    tools/lanes.py presets           writes the generated presets: every cross lane's, in
                                     cmake/presets/cross-lane-presets.json, and the lists over
                                     every lane that the static and dist presets take, in
                                     cmake/presets/lane-lists.json
    tools/lanes.py presets --check   fails, saying how to mend it, if they are not up to date, or
                                     if a test preset is claimed by no stage or by two, or
                                     a stage claims one there is not
    tools/lanes.py ran [RECORD]      fails unless the last ./run-tests (as its record in build/
                                     says) ran every stage, and each its claimed tests (.ci/run)
"""

import functools
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DECLARATION = ROOT / "lanes.json"
PRESETS = ROOT / "cmake" / "presets"
GENERATED = {"counter": "generated from lanes.json by tools/lanes.py presets"}
# What the last ./run-tests ran: each stage that passed, with how many tests each of its test
# presets ran.
RECORD = ROOT / "build" / "stages-ran.json"


def load():
    return json.loads(DECLARATION.read_text())


def entries(declaration):
    """Each Linux entry's facts, with its package's Depends floors: the declaration's, and the
    entry's own."""
    return [dict(lane, floors={**declaration["floors"], **lane.get("floors", {})})
            for lane in declaration["linux"]]


def libraries(declaration=None):
    """{shared library: the Debian package that ships it} for each a Linux program may need."""
    return (declaration or load())["libraries"]


def declared(declaration=None):
    """Every Linux lane as declared, with the presets and build trees of its program, package and
    suites: the same on any machine."""
    lanes = []
    for lane in entries(declaration or load()):
        # Its program's preset and tree (the release build, which its .deb and RPM package), its
        # package workflows (the RPM's where an RPM distribution ships the lane), its suites' and
        # its static program's.
        if lane.get("native"):
            lane.update(program="release", deb="deb", rpm_workflow="rpm", tests="test",
                        static="static")
        else:
            arch = lane["arch"]
            lane.update(program=arch, deb=f"deb-{arch}",
                        rpm_workflow=f"rpm-{arch}" if lane["rpm"] else None,
                        tests=f"test-{arch}", static=f"static-{arch}", mixin=f"lane-{arch}",
                        sysroot=f"/usr/{lane['triplet']}")
        lanes.append(lane)
    return lanes


@functools.cache
def libraries_of(arch):
    """Where Debian's cross packages put a Debian architecture's own libraries: under /usr/, its
    GNU type as dpkg-architecture knows it, not as a lane declares its triplet, so that a wrong
    triplet cannot run its programs with the libraries it was built for."""
    gnu = subprocess.run(["dpkg-architecture", "-a", arch, "-q", "DEB_HOST_GNU_TYPE"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return f"/usr/{gnu}"


def emulator(lane):
    """How a cross lane's programs start here: under qemu-user with its architecture's libraries
    named, so that a test hands the program exactly the environment it means. A lane with a
    loader is started by those libraries' own, told where they are: left to itself it reads this
    machine's ld.so.cache, which may hand it this machine's libraries of that architecture (Wine's
    i386 ones), of another glibc build, and threads then hang."""
    root = libraries_of(lane["arch"])
    command = [f"qemu-{lane['qemu']}", "-L", root]
    if "loader" in lane:
        command += [f"{root}/{lane['loader']}", "--library-path", f"{root}/lib"]
    return command


def mixin_preset(lane):
    """A cross lane's hidden mix-in preset: the one tool chain, and as its cache variables all
    that it and the build take of the lane (the RPM's architecture where an RPM distribution
    ships the lane; whether its test programs run under UBSan)."""
    variables = {"COUNTER_LANE_ARCH": lane["arch"], "COUNTER_LANE_TRIPLET": lane["triplet"],
                 "COUNTER_LANE_SYSROOT": lane["sysroot"], "COUNTER_LANE_UNAME": lane["uname"],
                 "COUNTER_LANE_EMULATOR": ";".join(emulator(lane)),
                 "COUNTER_LANE_UBSAN": "ON" if lane.get("ubsan", True) else "OFF"}
    if lane["rpm"]:
        variables["COUNTER_LANE_RPM"] = lane["rpm"]
    return {"name": lane["mixin"], "hidden": True, "inherits": "library-packages",
            "toolchainFile": "${sourceDir}/cmake/debian-cross.cmake",
            "cacheVariables": variables}


def suites_preset(lane):
    """A cross lane's run: the native suites' cases that start the program (but those that start
    it only directly) or the harness, on the lane's own two programs, told how they start and
    what their machine is."""
    environment = {"COUNTER_UNDER_TEST": f"${{sourceDir}}/build/{lane['program']}/counter",
                   "COUNTER_HARNESS": f"${{sourceDir}}/build/{lane['tests']}/loop_harness",
                   "COUNTER_EMULATOR": ";".join(emulator(lane)),
                   "COUNTER_BYTE_ORDER": lane["endian"]}
    environment.update({f"COUNTER_SYSCALL_{name.upper()}": str(number)
                        for name, number in lane["syscalls"].items()})
    return {"name": lane["tests"], "inherits": "base", "configurePreset": lane["tests"],
            "displayName": f"The native suites on the {lane['arch']} programs, under "
                           f"qemu-{lane['qemu']}",
            "filter": {"include": {"label": "^(program|harness)$"},
                       "exclude": {"label": "^native$"}},
            "environment": environment}


def cross(declaration=None):
    return [lane for lane in declared(declaration) if not lane.get("native")]


def native(declaration=None):
    """The native lane as declared: its presets and trees, which are the same on any machine."""
    return next(lane for lane in declared(declaration) if lane.get("native"))


@functools.cache
def building_machine():
    """(Debian architecture, `uname -m`) of the machine this runs on."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    return arch, os.uname().machine


def linux(declaration=None):
    """Every Linux lane as the building machine builds it. The native lane is built by that
    machine's own tool chain, so its facts are the machine's: its Debian architecture, its
    `uname -m` (which CPack names the RPM by, and cmake/static.cmake the static tarball), and the
    rest that architecture's entry gives, where there is one (else the native entry's)."""
    declaration = declaration or load()
    arch, machine = building_machine()
    own = next((lane for lane in entries(declaration) if lane["arch"] == arch), {})
    lanes = declared(declaration)
    for index, lane in enumerate(lanes):
        if lane.get("native"):
            lanes[index] = {**lane, **own, "arch": arch, "uname": machine, "rpm": machine,
                            "native": True}
    return lanes


def each_machine(declaration=None):
    """Every Linux lane but a cross lane of the building machine's own architecture, whose
    programs are the native lane's again: one lane for each machine."""
    arch = building_machine()[0]
    return [lane for lane in linux(declaration) if lane.get("native") or lane["arch"] != arch]


# Each package's file name, given a lane as linux() gives it: .deb and RPM as CPack names them,
# the static tarball as cmake/static.cmake does, the zip as CPack does for the Windows lane.
def deb_name(lane, version):
    return f"counter_{version}_{lane['arch']}.deb"


def rpm_name(lane, version):
    return f"counter-{version}-1.{lane['rpm']}.rpm"


def static_name(lane, version):
    return f"counter-{version}-linux-{lane['uname']}.tar.gz"


def zip_name(version):
    return f"counter-{version}-win32.zip"


def fill(value, lane):
    if isinstance(value, str):
        return value.format(**lane)
    if isinstance(value, list):
        return [fill(item, lane) for item in value]
    return value


def stages(declaration=None):
    """./run-tests' stages, in order: each with its title, the Debian packages and the commands or
    files it needs, its steps ("workflow NAME", "test NAME..." of presets run at once, or "after
    STAGE[: STEP]", which waits for a stage declared before it, or one step of that) and the test
    presets it claims, each of which its steps must run to some tests. A stage for each cross
    lane comes from the template marked "each"; one marked every_lane needs what every other does,
    since it builds and runs every lane again. A stage that claims no tests is refused: it could
    pass having run nothing; so is a wait for no stage before it, which could wait for ever."""
    declaration = declaration or load()
    for stage in declaration["stages"]:
        if not stage.get("tests"):
            sys.exit(f"lanes: the {stage['name']} stage claims no tests; each stage names in "
                     "\"tests\" the test presets its steps run")
    expanded = []
    for stage in declaration["stages"]:
        if stage.get("each") == "cross":
            for lane in cross(declaration):
                expanded.append({key: fill(value, lane) for key, value in stage.items()
                                 if key != "each"})
        else:
            expanded.append(dict(stage))
    for index, stage in enumerate(expanded):
        before = {other["name"]: other["steps"] for other in expanded[:index]}
        for step in stage["steps"]:
            if step.startswith("after "):
                other, _, awaited = step.removeprefix("after ").partition(": ")
                if other not in before or awaited and awaited not in before[other]:
                    sys.exit(f"lanes: {stage['name']}: \"{step}\" waits for no stage or step "
                             "declared before it")
    for stage in expanded:
        if stage.get("every_lane"):
            for other in expanded:
                if other is stage:
                    continue
                for key in ("packages", "needs"):
                    stage[key] = stage[key] + [item for item in other[key]
                                               if item not in stage[key]]
    return expanded


def test_presets(presets=ROOT / "CMakePresets.json"):
    """The name of every test preset that runs, in `presets` and the files it includes."""
    content = json.loads(presets.read_text())
    found = [preset["name"] for preset in content.get("testPresets", [])
             if not preset.get("hidden")]
    for included in content.get("include", []):
        found += test_presets(presets.parent / included)
    return found


def unclaimed(declaration=None, presets=ROOT / "CMakePresets.json"):
    """What is wrong with the stages' claims: each test preset is run by exactly one stage, so
    that a full run runs every one, and each claim is of a test preset."""
    claimed = {}
    for stage in stages(declaration):
        for preset in stage["tests"]:
            claimed.setdefault(preset, []).append(stage["name"])
    existing = test_presets(presets)
    problems = [f"the {', '.join(names)} stage claims {preset}, which is no test preset"
                for preset, names in claimed.items() if preset not in existing]
    for preset in existing:
        if preset not in claimed:
            problems.append(f"the test preset {preset} is claimed by no stage")
        elif len(claimed[preset]) > 1:
            problems.append(f"the test preset {preset} is claimed by {len(claimed[preset])} "
                            f"stages: {', '.join(claimed[preset])}")
    return problems


def write_record(ran, record=RECORD):
    """Records, for tools/lanes.py ran, {stage: {test preset: tests it ran}} of each stage that
    passed."""
    record.parent.mkdir(parents=True, exist_ok=True)
    written = record.with_name(record.name + ".new")
    written.write_text(json.dumps({"stages": ran}, indent=2) + "\n")
    written.replace(record)


def unran(record=RECORD, declaration=None):
    """What the run a record tells of did not run to its end: a stage of the declaration that did
    not pass, a test preset a stage claims that ran no tests."""
    if not record.exists():
        return [f"no record of a run: ./run-tests writes {record.name} in build/"]
    ran = json.loads(record.read_text())["stages"]
    every = stages(declaration)
    unpassed = [stage["name"] for stage in every if stage["name"] not in ran]
    problems = [f"{len(unpassed)} of the {len(every)} stages did not pass: "
                + ", ".join(unpassed)] if unpassed else []
    for stage in every:
        if stage["name"] in ran:
            problems += [f"the {stage['name']} stage ran no tests of {preset}"
                         for preset in stage["tests"] if not ran[stage["name"]].get(preset)]
    return problems


def packages(declaration=None):
    """Every Debian package a stage needs, each once, in the order first named."""
    declaration = declaration or load()
    found = []
    for stage in stages(declaration):
        found += [package for package in stage["packages"] if package not in found]
    return found + [p for p in declaration["ci"]["packages"] if p not in found]


def presets(declaration=None):
    """The presets of every cross lane: its program as it ships (the release build), that build's
    .deb, and its suites, which run that very program under its emulator. Their roles (release,
    static, test) are cmake/presets/roles.json's; a lane adds its name and its mix-in."""
    result = {"version": 6, "include": ["roles.json"], "vendor": GENERATED,
              "configurePresets": [], "buildPresets": [], "testPresets": [],
              "packagePresets": [], "workflowPresets": []}
    for lane in cross(declaration):
        arch, triplet, mixin = lane["arch"], lane["triplet"], lane["mixin"]
        result["configurePresets"] += [
            mixin_preset(lane),
            {"name": arch, "inherits": ["release", mixin],
             "displayName": f"counter as the {arch} package ships it: the release build for "
                            f"{triplet}, no tests"},
            {"name": lane["tests"], "inherits": ["test", mixin],
             "displayName": f"The harness for {arch}, beside the {arch} preset's counter and "
                            "the native suites, which this tree builds first",
             "cacheVariables": {"COUNTER_PROGRAM": "OFF", "COUNTER_SHIPPED_PRESET": arch,
                                "COUNTER_SUITES_PRESET": native(declaration)["tests"]}},
        ]
        result["configurePresets"].append(
            {"name": lane["static"], "inherits": ["static", mixin],
             "displayName": f"counter for any {arch} Linux: linked statically, in a tarball"})
        result["buildPresets"] += [{"name": arch, "configurePreset": arch},
                                   {"name": lane["tests"], "configurePreset": lane["tests"]},
                                   {"name": lane["static"], "configurePreset": lane["static"]}]
        result["testPresets"].append(suites_preset(lane))
        result["packagePresets"].append({"name": lane["deb"], "configurePreset": arch,
                                         "generators": ["DEB"]})
        result["workflowPresets"] += [
            {"name": arch, "steps": [{"type": "configure", "name": arch},
                                     {"type": "build", "name": arch}]},
            {"name": lane["deb"], "steps": [{"type": "configure", "name": arch},
                                            {"type": "build", "name": arch},
                                            {"type": "package", "name": lane["deb"]}]},
            {"name": lane["tests"], "steps": [{"type": "configure", "name": lane["tests"]},
                                              {"type": "build", "name": lane["tests"]},
                                              {"type": "test", "name": lane["tests"]}]},
            {"name": lane["static"], "steps": [{"type": "configure", "name": lane["static"]},
                                               {"type": "build", "name": lane["static"]}]},
        ]
    # Each RPM, packaged from its lane's release tree like the .deb.
    for lane in cross(declaration):
        if lane["rpm_workflow"]:
            arch, name = lane["arch"], lane["rpm_workflow"]
            result["packagePresets"].append({"name": name, "configurePreset": arch,
                                             "generators": ["RPM"]})
            result["workflowPresets"].append(
                {"name": name, "steps": [{"type": "configure", "name": arch},
                                         {"type": "build", "name": arch},
                                         {"type": "package", "name": name}]})
    return result


def release(declaration=None):
    """(workflow, the file it makes, under build/) for each package of the release, in the order
    dist builds them: every Linux lane's .deb, its static tarball, the zip, every RPM. The version
    stands as @VERSION@; the native lane's architecture, the building machine's, as a *."""
    declaration = declaration or load()
    version, lanes = "@VERSION@", declared(declaration)

    def named(lane):
        return dict(lane, arch="*", uname="*", rpm="*") if lane.get("native") else lane
    found = [(lane["deb"], f"{lane['program']}/packages/{deb_name(named(lane), version)}")
             for lane in lanes]
    found += [(lane["static"], f"{lane['static']}/packages/{static_name(named(lane), version)}")
              for lane in lanes]
    found.append(("zip", f"{declaration['windows']['program']}/packages/{zip_name(version)}"))
    found += [(lane["rpm_workflow"],
               f"{lane['program']}/packages/{rpm_name(named(lane), version)}")
              for lane in lanes if lane["rpm_workflow"]]
    return found


def lists(declaration=None):
    """Hidden presets holding lists over every lane, for presets that are no one lane's
    (cmake/presets/roles.json includes them): the Debian architectures whose tool chain links
    -static-pie, for the static role, which the native lane builds for the building machine's;
    the release's workflows with their packages, pairwise, for the dist preset; and each
    library's package, LIBRARY=PACKAGE, for a cross lane's Depends (its mix-in inherits it)."""
    static_pie = [lane["arch"] for lane in declared(declaration) if lane["static_pie"]]
    workflows, packages = zip(*release(declaration))
    library_packages = [f"{library}={package}"
                        for library, package in libraries(declaration).items()]
    return {"version": 6, "vendor": GENERATED, "configurePresets": [
        {"name": "library-packages", "hidden": True,
         "cacheVariables": {"COUNTER_LIBRARY_PACKAGES": ";".join(library_packages)}},
        {"name": "static-pie-architectures", "hidden": True,
         "cacheVariables": {"COUNTER_STATIC_PIE_ARCHITECTURES": ";".join(static_pie)}},
        {"name": "release-packages", "hidden": True,
         "cacheVariables": {"COUNTER_RELEASE_WORKFLOWS": ";".join(workflows),
                            "COUNTER_RELEASE_PACKAGES": ";".join(packages)}}]}


def generated(declaration=None):
    """{file: its text} of each generated preset file."""
    return {PRESETS / name: json.dumps(content, indent=2) + "\n" for name, content in
            (("cross-lane-presets.json", presets(declaration)),
             ("lane-lists.json", lists(declaration)))}


def install_command(packages, root=None):
    """One command that installs Debian's packages, adding the i386 architecture first for the
    packages of it. Through sudo unless `root` (by default, whether this process is root): a root
    shell in a container often has no sudo."""
    if root is None:
        root = os.geteuid() == 0
    steps = ["apt-get update", "apt-get install -y " + " ".join(packages)]
    if any(package.endswith(":i386") for package in packages):
        steps.insert(0, "dpkg --add-architecture i386")
    return " && ".join(step if root else "sudo " + step for step in steps)


def main(args):
    if args == ["packages"]:
        print("\n".join(packages()))
    elif args == ["presets"]:
        for path, text in generated().items():
            path.write_text(text)
    elif args == ["presets", "--check"]:
        for path, text in generated().items():
            if not path.exists() or path.read_text() != text:
                sys.exit(f"lanes: {path.relative_to(ROOT)} does not follow lanes.json; "
                         "run tools/lanes.py presets")
        problems = unclaimed()
        if problems:
            sys.exit("lanes: in lanes.json, " + "; ".join(problems))
    elif args[:1] == ["ran"] and len(args) <= 2:
        record = Path(args[1]) if args[1:] else RECORD
        problems = unran(record)
        if problems:
            sys.exit(f"lanes: {record.name} is no full run: " + "; ".join(problems))
        ran = json.loads(record.read_text())["stages"]
        print(f"lanes: the run ran every stage, {len(ran)}, and "
              f"{sum(sum(counts.values()) for counts in ran.values())} tests")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

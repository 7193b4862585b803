"""The build trees the package tests read, which workflow builds each and with what tools; `python3
-m packages.trees --setup` (ctest's packages/setup) builds every one this machine has the tools
for. Importing it runs nothing."""

import contextlib
import json
import os
import shutil
import stat
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from suite_support import BUILD, IN_CI, ROOT, lanes, main, run, windows_ran_first

WINDOWS = lanes.load()["windows"]
# The building machine's own release tree, where its .deb and RPM are packaged.
DEB_BUILD = ROOT / "build" / lanes.native()["program"]
WINDOWS_BUILD = ROOT / "build" / WINDOWS["program"]
# Every file the install and the Linux packages put under their prefix, with its mode; the RPM
# adds its licence, which RPM systems keep apart.
INSTALLED = {"bin/counter": 0o755, "share/man/man1/counter.1.gz": 0o644,
             "share/doc/counter/copyright": 0o644, "share/doc/counter/changelog.gz": 0o644}
RPM_LICENCE = {"share/licenses/counter/LICENSE": 0o644}


def installed_under(prefix, files=INSTALLED):
    """{path under prefix: mode as ls shows it} of each installed file."""
    return {f"{prefix.rstrip('/')}/{path}": stat.filemode(stat.S_IFREG | mode)
            for path, mode in files.items()}


@contextlib.contextmanager
def install_record_kept(build):
    """Puts back, after the block, the build tree's record of its last install, which its
    uninstall target reads: a test's install from the release tree must leave the record of the
    user's own install from it."""
    records = {path: path.read_bytes() if path.exists() else None for path in (
        build / name for name in ("install_manifest.txt", "install_destination.cmake"))}
    try:
        yield
    finally:
        for path, data in records.items():
            if data is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(data)


def workflows():
    """(workflow, commands it needs, Debian packages with them) for each tree these tests check:
    each Linux lane's .deb and shipped program, and the zip. The packages are those of the
    ./run-tests stage that runs the workflow."""
    stages = lanes.stages()

    def packages(workflow, *more):
        return next(stage["packages"] for stage in stages
                    if f"workflow {workflow}" in stage["steps"]) + list(more)
    found = []
    for lane in lanes.linux():
        if lane.get("native"):
            # Its program is built without dpkg-shlibdeps too, for the checks of the program.
            found += [(lane["deb"], ["g++", "dpkg-shlibdeps"],
                       packages(lane["program"], "dpkg-dev")),
                      (lane["program"], ["g++"], packages(lane["program"]))]
        else:
            tools = [f"{lane['triplet']}-g++", f"{lane['triplet']}-gcc"]
            found.append((lane["deb"], tools, packages(lane["deb"])))
    # Each lane's static program and its tarball, with the tools of its .deb.
    for lane in lanes.linux():
        tools = (["g++"] if lane.get("native")
                 else [f"{lane['triplet']}-g++", f"{lane['triplet']}-gcc"])
        found.append((lane["static"], tools, packages(lane["program"] if lane.get("native")
                                                       else lane["deb"])))
    # Each RPM, from its lane's release tree like the .deb, by the packages stage's rpmbuild.
    rpm = next(stage["packages"] for stage in stages if stage["name"] == "packages")
    for workflow, tools, _ in list(found):
        lane = next((lane for lane in lanes.linux() if lane["deb"] == workflow), None)
        if lane and lane["rpm_workflow"]:
            found.append((lane["rpm_workflow"], tools + ["rpmbuild"], rpm))
    found.append(("zip", [f"{WINDOWS['triplet']}-g++-win32"], packages("zip")))
    return found


def tree_of(workflow, presets=ROOT / "CMakePresets.json"):
    """The configure preset a workflow begins with, which names its tree; None if `presets` and
    the files it includes have no such workflow."""
    content = json.loads(Path(presets).read_text())
    for preset in content.get("workflowPresets", []):
        if preset["name"] == workflow:
            return preset["steps"][0]["name"]
    for included in content.get("include", []):
        found = tree_of(workflow, Path(presets).parent / included)
        if found:
            return found
    return None


def build(workflows):
    """Runs the workflows one after another, as they share a tree: None, or why one failed."""
    for workflow in workflows:
        print(f"packages: cmake --workflow --preset {workflow}", flush=True)
        result = run(["cmake", "--workflow", "--preset", workflow], cwd=ROOT, timeout=BUILD,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            return (result.stdout.decode(errors="replace")[-6000:]
                    + f"\ncmake --workflow --preset {workflow} failed")
    return None


def setup():
    """Builds every tree the tests check whose tools this machine has; without them, that tree's
    tests skip (under CI, this fails). The trees are built side by side, as many at once as the
    cores this may use, the workflows of each in turn. Under CI it fails at once, before building
    anything, when the Windows suites have not run: the zip's test holds it to the counter.exe
    they ran."""
    windows_ran_first()
    left_out, trees = [], {}
    for workflow, tools, packages in workflows():
        missing = [tool for tool in tools if not shutil.which(tool)]
        if missing:
            left_out.append(f"{workflow} (needs {' '.join(missing)}: "
                            f"{lanes.install_command(packages)})")
            continue
        trees.setdefault(tree_of(workflow), []).append(workflow)
    with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        failed = [why for why in pool.map(build, trees.values()) if why]
    if failed:
        print("\n".join(failed))
        raise AssertionError(failed[0].splitlines()[-1])
    if left_out:
        why = "left out, for want of tools: " + ", ".join(left_out)
        if IN_CI:
            raise AssertionError(f"missing under CI: {why}")
        print(f"packages: {why}; the tests of those skip")

if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__], {"--setup": setup}))

"""Every version and date each kind of artifact carries, by one table: each Linux lane's .deb, each
RPM, the zip. In its build tree each carries the tree's; built from a copy at another version and
date (the native lane's .deb and RPM from one tree, the zip from another), each carries those."""

import json
import shutil
import sys
import unittest
from pathlib import Path

from packages.claims import (OTHER_DATE, OTHER_VERSION, built_elsewhere, deb_claims,
                             deb_promise, rpm_claims, rpm_promise, zip_claims, zip_promise)
from packages.trees import DEB_BUILD, WINDOWS, WINDOWS_BUILD
from suite_support import (ROOT, lane_file, lanes, main, need, need_package, source_date, takes,
                           tree_version)


def native_lane():
    """The native lane as the building machine builds it, which names its RPM."""
    return next(lane for lane in lanes.linux() if lane.get("native"))


def rpm_beside(lane, package, version):
    """The lane's RPM, packaged beside its .deb."""
    return Path(package).parent / lanes.rpm_name(lane, version)


# Each kind: its name, the artifact it reads claims from and the promise it holds them to, each
# artifact of it (lane, build tree, the workflow that makes it, its file given the tree's
# lane.json), and the copy's build: its workflows and where the artifact is in it.
KINDS = [
    {"kind": ".deb", "claims": deb_claims, "promise": deb_promise, "glob": "counter_*.deb",
     "artifacts": lambda: [(lane, lane["program"], lane["deb"],
                            lambda facts: Path(facts["package"])) for lane in lanes.linux()],
     "elsewhere": (lanes.native()["deb"], DEB_BUILD.name, lambda facts: Path(facts["package"]))},
    {"kind": "RPM", "claims": rpm_claims, "promise": rpm_promise, "glob": "counter-*.rpm",
     "artifacts": lambda: [(lane, lane["program"], lane["rpm_workflow"],
                            lambda facts, lane=lane: rpm_beside(lane, facts["package"],
                                                                facts["version"]))
                           for lane in lanes.linux() if lane["rpm_workflow"]],
     "elsewhere": (lanes.native()["rpm_workflow"], DEB_BUILD.name,
                   lambda facts: rpm_beside(native_lane(), facts["package"], facts["version"])),
     "tool": ("rpm", "rpm is not installed (apt-get install rpm)")},
    {"kind": "zip", "claims": zip_claims, "promise": zip_promise, "glob": "counter-*.zip",
     "artifacts": lambda: [({"arch": "win32"}, WINDOWS_BUILD.name, "zip",
                            lambda facts: Path(facts["package"]))],
     "elsewhere": ("zip", WINDOWS_BUILD.name, lambda facts: Path(facts["package"]))},
]
# The copies built at another version and date: the kinds each one's workflows make, and the
# tools they need.
ELSEWHERE = [((".deb", "RPM"), ["g++", "dpkg-shlibdeps", "rpmbuild"]),
             (("zip",), [f"{WINDOWS['triplet']}-g++-win32"])]


def kind(name):
    return next(kind for kind in KINDS if kind["kind"] == name)


class VersionAndDateTest(unittest.TestCase):
    def test_every_version_and_date_it_carries_are_its_trees(self):
        # Each made apart (a .deb's name, control, changelog and manual page; an RPM's header
        # too; the zip's folder, read-me and resource): any one can go stale.
        for each in KINDS:
            for lane, tree, workflow, artifact in each["artifacts"]():
                with self.subTest(kind=each["kind"], arch=lane["arch"]):
                    if "tool" in each:
                        need(shutil.which(each["tool"][0]), each["tool"][1])
                    facts = lane_file(tree)
                    need(facts, f"no build/{tree}: run cmake --workflow --preset {workflow}")
                    path = artifact(facts)
                    need_package(path, each["glob"], workflow)
                    build = ROOT / "build" / tree
                    version, date = tree_version(build), source_date(build)
                    self.assertEqual((facts["version"], facts["source_date"]), (version, date))
                    self.assertEqual(each["claims"](path), each["promise"](version, date))

    @takes(2400)  # builds
    def test_built_at_another_version_and_date_it_carries_those(self):
        # The trees above are of today's commit at the project's one version, whose numbers may
        # look alike: a literal, numbers swapped or the build's clock would match there.
        for names, tools in ELSEWHERE:
            with self.subTest(kinds=" ".join(names)):
                for tool in tools:
                    need(shutil.which(tool), f"{tool} is not installed")
                workflows = [kind(name)["elsewhere"][0] for name in names]
                with built_elsewhere(*workflows) as copy:
                    for name in names:
                        with self.subTest(kind=name):
                            _workflow, tree, artifact = kind(name)["elsewhere"]
                            build = copy / "build" / tree
                            self.assertEqual((tree_version(build), source_date(build)),
                                             (OTHER_VERSION, OTHER_DATE))
                            facts = json.loads((build / "lane.json").read_text())
                            path = artifact(facts)
                            self.assertTrue(path.exists(),
                                            f"no {path.name}: the {name} is named otherwise")
                            self.assertEqual(kind(name)["claims"](path),
                                             kind(name)["promise"](OTHER_VERSION, OTHER_DATE))


if __name__ == "__main__":
    sys.exit(main("packages", sys.modules[__name__]))

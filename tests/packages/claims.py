"""What each artifact says about its version and date, read from the artifact itself, beside what
its build tree makes it promise: a .deb's name, control Version, changelog top entry and manual
page; an RPM's name, header and the same two files; the zip's name, folder, read-me and
counter.exe's version resource and time stamp. One table each, so that a test compares all of it
at once. Also a build of this source at another version and date, which a literal or the clock
in any of them cannot pass. Importing it runs nothing."""

import contextlib
import datetime
import email.utils
import gzip
import io
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import zipfile
from pathlib import Path

from binary_headers import fixed_versions, pe_header, version_string
from suite_support import BUILD, ROOT, run

# A build elsewhere: each number of the version its own, so that a swap shows; late in a UTC
# day long past, built where the local day is the next one, so that neither the clock nor local
# time gives the same day.
OTHER_VERSION = "12.3.45"
OTHER_DATE = 1000078200  # 2001-09-09 23:30:00 UTC
OTHER_TZ = "UTC-14"  # POSIX for 14 hours east of UTC


def day(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%d")


def manual_page_claims(page):
    """(version, date) of a manual page's .TH line: its footer's "counter VERSION" and date."""
    line = next(line for line in page.splitlines() if line.startswith(".TH "))
    _th, _name, _section, date, footer, *_ = shlex.split(line)
    return re.fullmatch(r"counter (\S+)", footer).group(1), date


def changelog_claims(text):
    """(version, time) of a Debian changelog's top entry, by its first line and trailer line."""
    lines = text.splitlines()
    version = re.fullmatch(r"counter \(([^)]+)\) \S+; urgency=\w+", lines[0]).group(1)
    trailer = next(line for line in lines if line.startswith(" -- "))
    when = re.fullmatch(r" -- .+ <.+>  (.+)", trailer).group(1)
    return version, int(email.utils.parsedate_to_datetime(when).timestamp())


def deb_claims(deb):
    with tempfile.TemporaryDirectory() as tmp:
        run(["dpkg-deb", "-x", str(deb), tmp], check=True)
        doc = Path(tmp) / "usr/share"
        changelog = gzip.decompress((doc / "doc/counter/changelog.gz").read_bytes()).decode()
        page = gzip.decompress((doc / "man/man1/counter.1.gz").read_bytes()).decode()
    control = run(["dpkg-deb", "--field", str(deb), "Version"], capture_output=True, text=True,
                  check=True).stdout.strip()
    page_version, page_date = manual_page_claims(page)
    changelog_version, changelog_time = changelog_claims(changelog)
    return {"file name": re.fullmatch(r"counter_([^_]+)_[^_]+\.deb", deb.name).group(1),
            "control Version": control, "changelog version": changelog_version,
            "changelog time": changelog_time, "manual page version": page_version,
            "manual page date": page_date}


def deb_promise(version, source_date):
    return {"file name": version, "control Version": version, "changelog version": version,
            "changelog time": source_date, "manual page version": version,
            "manual page date": day(source_date)}


def rpm_payload(data):
    """The files an RPM holds, {"./usr/...": bytes}, from the package's bytes."""
    archive = run(["rpm2archive", "-"], input=data, capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


def rpm_claims(rpm):
    """An RPM's name, header Version and build time, and its changelog's and manual page's."""
    payload = rpm_payload(rpm.read_bytes())

    def member(path):
        return gzip.decompress(payload[f"./usr/share/{path}"]).decode()
    changelog, page = member("doc/counter/changelog.gz"), member("man/man1/counter.1.gz")
    header = run(["rpm", "-qp", "--qf", "%{VERSION} %{BUILDTIME}", str(rpm)],
                 capture_output=True, text=True, check=True).stdout.split()
    page_version, page_date = manual_page_claims(page)
    changelog_version, changelog_time = changelog_claims(changelog)
    return {"file name": re.fullmatch(r"counter-([^-]+)-1\.[^.]+\.rpm", rpm.name).group(1),
            "header Version": header[0], "build time": int(header[1]),
            "changelog version": changelog_version, "changelog time": changelog_time,
            "manual page version": page_version, "manual page date": page_date}


def rpm_promise(version, source_date):
    return {"file name": version, "header Version": version, "build time": source_date,
            "changelog version": version, "changelog time": source_date,
            "manual page version": version, "manual page date": day(source_date)}


def zip_claims(archive):
    with zipfile.ZipFile(archive) as zipped:
        folders = {name.split("/")[0] for name in zipped.namelist()}
        folder = folders.pop() if len(folders) == 1 else sorted(folders)
        readme = zipped.read(f"{folder}/README.txt").decode()
        program = zipped.read(f"{folder}/counter.exe")
    numbers = fixed_versions(program)
    return {"file name": re.fullmatch(r"counter-(.+)-win32\.zip", archive.name).group(1),
            "folder": folder, "read-me title": readme.splitlines()[0],
            "read-me versions": sorted(set(re.findall(r"\b\d+\.\d+\.\d+\b", readme))),
            "FileVersion": version_string(program, "FileVersion"),
            "ProductVersion": version_string(program, "ProductVersion"),
            "FILEVERSION": numbers and numbers[0], "PRODUCTVERSION": numbers and numbers[1],
            "counter.exe time stamp": pe_header(program)["time"]}


def zip_promise(version, source_date):
    numbers = tuple(int(part) for part in version.split(".")) + (0,)
    return {"file name": version, "folder": f"counter-{version}-win32",
            "read-me title": f"counter {version} for Windows", "read-me versions": [version],
            "FileVersion": version, "ProductVersion": version, "FILEVERSION": numbers,
            "PRODUCTVERSION": numbers, "counter.exe time stamp": source_date}


@contextlib.contextmanager
def built_elsewhere(*workflows):
    """A copy of this source with the project at OTHER_VERSION, built by each of `workflows` in
    turn at OTHER_DATE under OTHER_TZ: gives the copy's root."""
    with tempfile.TemporaryDirectory(prefix="counter-other-") as tmp:
        tree = Path(tmp) / "counter"
        shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns("build", ".git"))
        lists = tree / "CMakeLists.txt"
        text, count = re.subn(r"(project\(counter VERSION )[\d.]+", rf"\g<1>{OTHER_VERSION}",
                              lists.read_text())
        assert count == 1, "no project(counter VERSION ...) in CMakeLists.txt"
        lists.write_text(text)
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(OTHER_DATE), TZ=OTHER_TZ)
        for workflow in workflows:
            result = run(["cmake", "--workflow", "--preset", workflow], cwd=tree, env=env,
                         timeout=BUILD, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise AssertionError(f"cmake --workflow --preset {workflow} failed:\n"
                                     f"{result.stdout.decode(errors='replace')[-6000:]}")
        yield tree

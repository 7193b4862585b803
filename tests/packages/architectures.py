"""What a Debian architecture's programs are, from Debian's own tools and never from lanes.json:
dpkg-architecture's GNU type, word size and byte order for it, and what the tool chain of that GNU
type makes of a trivial C program: its ELF machine, class, byte order and flags (ARM's float ABI,
RISC-V's, POWER's ABI version), the ARM build attributes of its instruction set and float ABI, the
loader a dynamic program asks for, and whether -static-pie links. The shipped programs and the
lanes' declaration are held to these. A missing tool skips, and fails under CI (need())."""

import functools
import re
import shutil
import tempfile
from pathlib import Path

from binary_headers import elf_header
from suite_support import need, run

# The attributes that say which ARM instruction set a program needs and how it passes floats;
# Tag_FP_arch is left out, as the C library's own objects may name a larger unit than they need.
ARM_ATTRIBUTES = ("Tag_CPU_arch", "Tag_CPU_arch_profile", "Tag_ABI_VFP_args")
ET_EXEC, ET_DYN = 2, 3


@functools.cache
def debian(arch):
    """dpkg-architecture's facts of the architecture: {"gnu": GNU type, "bits", "endian"}."""
    need(shutil.which("dpkg-architecture"), "dpkg-architecture is not installed (dpkg-dev)")
    # It warns that the compiler is not the architecture's: that is no fault here.
    result = run(["dpkg-architecture", "-a", arch], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"dpkg-architecture knows no {arch}: {result.stderr.strip()}")
    values = dict(line.split("=", 1) for line in result.stdout.splitlines())
    return {"gnu": values["DEB_HOST_GNU_TYPE"], "bits": int(values["DEB_HOST_ARCH_BITS"]),
            "endian": values["DEB_HOST_ARCH_ENDIAN"]}


def sysroot(arch):
    """Where Debian's cross packages put the architecture's libraries: /usr/ its GNU type."""
    return f"/usr/{debian(arch)['gnu']}"


def arm_attributes(program):
    """{tag: value} of ARM_ATTRIBUTES in the file's build attributes, as readelf shows them."""
    need(shutil.which("readelf"), "readelf is not installed (binutils)")
    with tempfile.NamedTemporaryFile() as copy:
        copy.write(program)
        copy.flush()
        shown = run(["readelf", "-A", copy.name], capture_output=True, text=True,
                    check=True).stdout
    return {tag: value for tag, value in re.findall(r"(?m)^\s*(Tag_\w+): (.*)$", shown)
            if tag in ARM_ATTRIBUTES}


def machine_facts(program):
    """What of a program's ELF header its architecture decides."""
    header = elf_header(program)
    return {"machine": header["machine"], "bits": header["bits"], "order": header["order"],
            "e_flags": header["e_flags"], "arm": arm_attributes(program)}


@functools.cache
def toolchain(arch, flags=()):
    """What the architecture's own C compiler links of a trivial program, given flags:
    {"machine": machine_facts(...), "interpreter": the dynamic program's loader, "static_pie":
    whether -static-pie links}, or None when the plain link fails with those flags."""
    compiler = f"{debian(arch)['gnu']}-gcc"
    need(shutil.which(compiler), f"{compiler} is not installed (gcc-{debian(arch)['gnu']})")
    with tempfile.TemporaryDirectory() as tmp:
        source = Path(tmp) / "main.c"
        source.write_text("int main(void) { return 0; }\n")

        def link(*more):
            output = Path(tmp) / "program"
            output.unlink(missing_ok=True)
            result = run([compiler, *flags, *more, str(source), "-o", str(output)],
                         capture_output=True, cwd=tmp)
            return output.read_bytes() if result.returncode == 0 else None
        dynamic = link()
        if dynamic is None:
            return None
        static_pie = link("-static-pie")
    facts = machine_facts(dynamic)
    # The tool chain's word size and byte order are the ones dpkg-architecture knows.
    if (facts["bits"], facts["order"]) != (debian(arch)["bits"], debian(arch)["endian"]):
        raise AssertionError(f"{compiler} links {facts} for {arch}: {debian(arch)}")
    if static_pie is not None:
        header = elf_header(static_pie)
        if (header["type"], header["interpreter"]) != (ET_DYN, None):
            raise AssertionError(f"{compiler} -static-pie links no static-pie program")
    return {"machine": facts, "interpreter": elf_header(dynamic)["interpreter"],
            "static_pie": static_pie is not None}


def rpm_platform(rpm_arch):
    """(word size, C compiler flags) rpm's platform of that RPM architecture gives its builds;
    None for the word size of a platform rpm does not know."""
    need(shutil.which("rpm"), "rpm is not installed (apt-get install rpm)")
    bits, optflags = run(["rpm", f"--target={rpm_arch}", "--eval", "%{__isa_bits}\n%{optflags}"],
                         capture_output=True, text=True, check=True).stdout.splitlines()[:2]
    return (int(bits) if bits.isdigit() else None), tuple(optflags.split())

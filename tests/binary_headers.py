"""Readers of the headers the package tests judge binaries by: an ELF file's class, byte order,
machine, segments and dynamic section, with the versions of libraries it needs; a PE file's header
and version resource. Pure functions of the bytes, so that tests/packages/readers_test.py can hold
them to hand-built files. A file too short for what its header claims raises ValueError rather
than read as zeros."""

PT_DYNAMIC, PT_INTERP, PT_LOAD = 2, 3, 1
DT_NULL, DT_NEEDED, DT_STRTAB, DT_FLAGS, DT_FLAGS_1 = 0, 1, 5, 30, 0x6FFFFFFB
DT_HASH, DT_GNU_HASH, DT_VERNEED, DT_VERNEEDNUM = 4, 0x6FFFFEF5, 0x6FFFFFFE, 0x6FFFFFFF


def _reader(data, order, what):
    def field(offset, size):
        if offset < 0 or offset + size > len(data):
            raise ValueError(f"{what}: truncated, {size} bytes at {offset:#x} of {len(data)}")
        return int.from_bytes(data[offset:offset + size], order)
    return field


def _string(data, offset, what):
    end = data.find(b"\0", offset)
    if offset >= len(data) or end < 0:
        raise ValueError(f"{what}: truncated string at {offset:#x}")
    return data[offset:end].decode()


def elf_header(data):
    """Word size, byte order, type, machine, its flags (e_flags: an ABI's variant, such as ARM's
    float ABI), program header types, interpreter, needed libraries, the versions it needs of each
    ({library: [version, ...]}), its symbol hash tables' kinds ("sysv", "gnu") and dynamic flags
    of an ELF file, of either class and byte order."""
    if data[:4] != b"\x7fELF":
        raise ValueError("not an ELF file")
    if len(data) < 6 or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise ValueError(f"ELF: no known class and byte order in {data[4:6]!r}")
    bits = {1: 32, 2: 64}[data[4]]
    order = {1: "little", 2: "big"}[data[5]]
    field = _reader(data, order, "ELF")
    word = 8 if bits == 64 else 4
    if bits == 64:
        phoff, e_flags = field(0x20, 8), field(0x30, 4)
        phentsize, phnum = field(0x36, 2), field(0x38, 2)
    else:
        phoff, e_flags = field(0x1C, 4), field(0x24, 4)
        phentsize, phnum = field(0x2A, 2), field(0x2C, 2)
    segments = []
    for number in range(phnum):
        at = phoff + number * phentsize
        # p_flags sits after p_type in 64-bit headers, after p_memsz in 32-bit ones.
        offset, vaddr, filesz = ((field(at + 8, 8), field(at + 16, 8), field(at + 32, 8))
                                 if bits == 64 else
                                 (field(at + 4, 4), field(at + 8, 4), field(at + 16, 4)))
        if offset + filesz > len(data):
            raise ValueError(f"ELF: truncated, a segment ends at {offset + filesz:#x} of "
                             f"{len(data)}")
        segments.append((field(at, 4), offset, vaddr, filesz))

    def file_offset(address):
        for kind, offset, vaddr, filesz in segments:
            if kind == PT_LOAD and vaddr <= address < vaddr + filesz:
                return address - vaddr + offset
        raise ValueError(f"ELF: address {address:#x} in no loaded segment")

    interpreter, dynamic = None, []
    for kind, offset, _vaddr, filesz in segments:
        if kind == PT_INTERP:
            interpreter = _string(data[:offset + filesz], offset, "ELF interpreter")
        elif kind == PT_DYNAMIC:
            for at in range(offset, offset + filesz, 2 * word):
                tag = field(at, word)
                if tag == DT_NULL:
                    break
                dynamic.append((tag, field(at + word, word)))
    strtab = [value for tag, value in dynamic if tag == DT_STRTAB]
    needed = [value for tag, value in dynamic if tag == DT_NEEDED]
    verneed = {tag: value for tag, value in dynamic if tag in (DT_VERNEED, DT_VERNEEDNUM)}
    if (needed or verneed) and not strtab:
        raise ValueError("ELF: DT_NEEDED or DT_VERNEED without a DT_STRTAB")

    def name(value, what):
        return _string(data, file_offset(strtab[0]) + value, what)
    names = [name(value, "ELF DT_NEEDED") for value in needed]
    versions = {}
    at = file_offset(verneed[DT_VERNEED]) if DT_VERNEED in verneed else None
    for _ in range(verneed.get(DT_VERNEEDNUM, 0) if at is not None else 0):
        # Verneed and its Vernaux entries are laid out alike in both classes: 16 bytes each,
        # the count and the names' offsets where they are read here, then the next's distance.
        nodes = versions.setdefault(name(field(at + 4, 4), "ELF Verneed"), [])
        aux = at + field(at + 8, 4)
        for _ in range(field(at + 2, 2)):
            nodes.append(name(field(aux + 8, 4), "ELF Vernaux"))
            aux += field(aux + 12, 4)
        if not field(at + 12, 4):
            break
        at += field(at + 12, 4)
    flags = {tag: value for tag, value in dynamic if tag in (DT_FLAGS, DT_FLAGS_1)}
    tags = {tag for tag, _ in dynamic}
    return {"bits": bits, "order": order, "type": field(0x10, 2), "machine": field(0x12, 2),
            "e_flags": e_flags, "segments": [kind for kind, *_ in segments],
            "interpreter": interpreter, "needed": names, "versions": versions,
            "hashes": [kind for tag, kind in ((DT_HASH, "sysv"), (DT_GNU_HASH, "gnu"))
                       if tag in tags],
            "flags": flags.get(DT_FLAGS, 0), "flags_1": flags.get(DT_FLAGS_1, 0)}


def pe_header(program):
    """Machine, time stamp, optional-header magic, subsystem, OS and subsystem versions, and the
    size of the image in memory, of a PE file."""
    if program[:2] != b"MZ":
        raise ValueError("not a PE file: no MZ")
    field = _reader(program, "little", "PE")
    pe = field(0x3C, 4)
    if program[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file: no PE signature")
    optional = pe + 24

    def word(offset):
        return field(optional + offset, 2)
    return {"machine": field(pe + 4, 2), "time": field(pe + 8, 4), "magic": word(0),
            "subsystem": word(68), "os": (word(40), word(42)),
            "subsystem_version": (word(48), word(50)), "image_size": field(optional + 56, 4)}


def version_string(program, name):
    """A value of the version resource's string table (UTF-16), or None."""
    key = (name + "\0").encode("utf-16-le")
    at = program.find(key)
    if at < 0:
        return None
    at += len(key)
    at += at % 4  # values are aligned on 32 bits
    end = program.find(b"\0\0", at)
    while (end - at) % 2:
        end = program.find(b"\0\0", end + 1)
    return program[at:end].decode("utf-16-le")


VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


def fixed_versions(program):
    """The numbers of the version resource's VS_FIXEDFILEINFO: (file version, product version),
    each four numbers, or None without one."""
    at = program.find(VS_FIXEDFILEINFO_SIGNATURE.to_bytes(4, "little"))
    if at < 0:
        return None
    field = _reader(program, "little", "VS_FIXEDFILEINFO")

    def version(offset):
        high, low = field(at + offset, 4), field(at + offset + 4, 4)
        return (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    return version(8), version(16)

"""Readers of the headers the package tests judge binaries by: an ELF file's class, machine and
segments; a PE file's header and version resource. Pure functions of the bytes."""


def elf_header(data):
    """Word size, type, machine and program header types of an ELF file, of either class and
    byte order."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    bits = {1: 32, 2: 64}[data[4]]
    order = {1: "little", 2: "big"}[data[5]]

    def field(offset, size):
        return int.from_bytes(data[offset:offset + size], order)
    phoff, phentsize, phnum = ((field(0x20, 8), field(0x36, 2), field(0x38, 2)) if bits == 64
                               else (field(0x1C, 4), field(0x2A, 2), field(0x2C, 2)))
    return {"bits": bits, "type": field(0x10, 2), "machine": field(0x12, 2),
            "segments": [field(phoff + i * phentsize, 4) for i in range(phnum)]}


def pe_header(program):
    """Machine, optional-header magic, subsystem, OS and subsystem versions of a PE file."""
    assert program[:2] == b"MZ", "not a PE file"
    pe = int.from_bytes(program[0x3C:0x40], "little")
    assert program[pe:pe + 4] == b"PE\0\0", "not a PE file"
    optional = pe + 24

    def word(offset):
        return int.from_bytes(program[optional + offset:optional + offset + 2], "little")
    return {"machine": int.from_bytes(program[pe + 4:pe + 6], "little"),
            "time": int.from_bytes(program[pe + 8:pe + 12], "little"), "magic": word(0),
            "subsystem": word(68), "os": (word(40), word(42)), "subsystem_version": (word(48),
                                                                                    word(50))}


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

"""What the harness knows about the build: symbols of the protected-mode part
(build/boot/loader.elf, linked at 0, so a symbol's value is its part offset) and
the header fields of the image file."""

import struct

SHT_SYMTAB = 2
STT_SECTION = 3
STT_FILE = 4


def read_elf_symbols(path):
    """Returns {name: value} from the symbol table of an ELF64 or ELF32 file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path}: not an ELF file")
    is64 = data[4] == 2
    endian = "<" if data[5] == 1 else ">"
    if is64:
        shoff, = struct.unpack_from(endian + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(endian + "HH", data, 0x3a)
        section = lambda at: struct.unpack_from(endian + "IIQQQQIIQQ", data, at)
    else:
        shoff, = struct.unpack_from(endian + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(endian + "HH", data, 0x2e)
        section = lambda at: struct.unpack_from(endian + "IIIIIIIIII", data, at)
    sections = [section(shoff + i * shentsize) for i in range(shnum)]
    symbols = {}
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != SHT_SYMTAB:
            continue
        strtab_offset = sections[link][4]
        for at in range(offset, offset + size, entsize):
            if is64:
                name_index, info, _other, _shndx, value, _size = struct.unpack_from(
                    endian + "IBBHQQ", data, at)
            else:
                name_index, value, _size, info, _other, _shndx = struct.unpack_from(
                    endian + "IIIBBH", data, at)
            if name_index == 0 or info & 0xf in (STT_SECTION, STT_FILE):
                continue
            end = data.index(b"\0", strtab_offset + name_index)
            name = data[strtab_offset + name_index:end].decode()
            symbols.setdefault(name, value)
    return symbols


def read_elf_u64(path, name):
    """The 64-bit little-endian value stored at symbol `name` of an ELF64 file
    (a constant in its read-only data)."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3a)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != SHT_SYMTAB:
            continue
        strtab_offset = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_index, _info, _other, shndx, value, _size = struct.unpack_from("<IBBHQQ", data, at)
            end = data.index(b"\0", strtab_offset + name_index)
            if data[strtab_offset + name_index:end].decode() != name or shndx >= len(sections):
                continue
            section = sections[shndx]
            return struct.unpack_from("<Q", data, section[4] + value - section[3])[0]
    raise LookupError(f"{path}: no symbol {name}")


STT_FUNC = 2


def read_elf_functions(path):
    """Returns {name: (value, size)} for the function symbols of an ELF64 file."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3a)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    functions = {}
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != SHT_SYMTAB:
            continue
        strtab_offset = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_index, info, _other, _shndx, value, symbol_size = struct.unpack_from("<IBBHQQ", data, at)
            if info & 0xf != STT_FUNC or name_index == 0:
                continue
            end = data.index(b"\0", strtab_offset + name_index)
            functions.setdefault(data[strtab_offset + name_index:end].decode(), (value, symbol_size))
    return functions


# boot_header fields the harness reasons with: file offset, struct format.
HEADER_FIELDS = {
    "setup_sector_count": (0x1f1, "B"),
    "header_magic": (0x202, "4s"),
    "load_alignment": (0x230, "I"),
    "required_memory": (0x260, "I"),
    "preferred_load_address": (0x258, "Q"),
    "compressed_offset": (0x248, "I"),
    "compressed_length": (0x24c, "I"),
}


def parse_image_header(data, source="the image"):
    header = {name: struct.unpack_from("<" + fmt, data, offset)[0]
              for name, (offset, fmt) in HEADER_FIELDS.items()}
    if header["header_magic"] != b"HdrS":
        raise ValueError(f"{source}: no HdrS image header")
    return header


def read_image_header(path):
    with open(path, "rb") as f:
        return parse_image_header(f.read(0x400), path)


def part_file_offset(header):
    """File offset of the protected-mode part: behind the boot sector and the
    setup sectors."""
    return (header["setup_sector_count"] + 1) * 512


OUTPUT_FLOOR = 0x1000000


def output_address(load, load_alignment):
    """Where the head puts its output for a part loaded at `load`."""
    output = (load + load_alignment - 1) & ~(load_alignment - 1)
    return max(output, OUTPUT_FLOOR)

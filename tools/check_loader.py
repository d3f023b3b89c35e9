#!/usr/bin/env python3
"""Checks a linked protected-mode part before it may go into an image.

The loader runs wherever a boot loader put it and nobody applies relocations to
it, it runs before the FPU/SSE state is set up for anyone, and it has no start-up
code to run constructors. So the link must have:
  - no dynamic section or dynamic relocations, and no GOT/PLT,
  - no absolute relocation against anything but an absolute symbol (an address
    baked in at link time would be wrong at run time),
  - no SSE, MMX or x87 instruction (outside the functions named with --allow-x87),
  - no init/fini arrays or constructors,
  - the state that must survive the self-copy in initialised data, not in the
    zero-initialised data the copy clears.
The ELF must be linked with --emit-relocs so that the relocations are visible.
"""

import argparse
import re
import struct
import subprocess
import sys

SHT_SYMTAB = 2
SHT_RELA = 4
SHT_DYNAMIC = 6
SHT_NOBITS = 8
SHT_REL = 9
SHT_INIT_ARRAY = 14
SHT_FINI_ARRAY = 15
SHT_PREINIT_ARRAY = 16
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
SHN_ABS = 0xFFF1
PT_DYNAMIC = 2
PT_INTERP = 3

# x86-64 relocation types that store an absolute address.
ABSOLUTE_RELOCATIONS = {1: "R_X86_64_64", 10: "R_X86_64_32", 11: "R_X86_64_32S",
                        12: "R_X86_64_16", 14: "R_X86_64_8"}


class Elf:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            raise SystemExit(f"{path}: not a little-endian ELF64 file")
        (self.phoff, self.shoff) = struct.unpack_from("<QQ", d, 0x20)
        (self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = \
            struct.unpack_from("<HHHHH", d, 0x36)
        self.sections = []
        for i in range(self.shnum):
            f = struct.unpack_from("<IIQQQQIIQQ", d, self.shoff + i * self.shentsize)
            self.sections.append(dict(name_off=f[0], type=f[1], flags=f[2], addr=f[3],
                                      offset=f[4], size=f[5], link=f[6], info=f[7],
                                      entsize=f[9]))
        strtab = self.sections[self.shstrndx]
        for s in self.sections:
            s["name"] = self._string(strtab, s["name_off"])
        self.segments = [struct.unpack_from("<IIQQQQQQ", d, self.phoff + i * self.phentsize)
                         for i in range(self.phnum)]
        self.symbols = self._symbols()

    def _string(self, table, offset):
        start = table["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def _symbols(self):
        for s in self.sections:
            if s["type"] == SHT_SYMTAB:
                strtab = self.sections[s["link"]]
                out = []
                for i in range(s["size"] // 24):
                    name, info, other, shndx, value, size = struct.unpack_from(
                        "<IBBHQQ", self.data, s["offset"] + i * 24)
                    out.append(dict(name=self._string(strtab, name), type=info & 0xF,
                                    shndx=shndx, value=value, size=size))
                return out
        return []


def unqualified(name):
    """The last component of a mangled C++ name (_ZN4boot5valueE -> value)."""
    m = re.match(r"_ZN(.*)E$", name)
    if not m:
        return name
    rest, parts = m.group(1), []
    while rest:
        n = re.match(r"(\d+)", rest)
        if not n:
            break
        length = int(n.group(1))
        start = len(n.group(1))
        parts.append(rest[start:start + length])
        rest = rest[start + length:]
    return parts[-1] if parts else name


def check_dynamic(elf):
    problems = []
    for p in elf.segments:
        if p[0] in (PT_DYNAMIC, PT_INTERP):
            problems.append("has a dynamic or interpreter segment")
    for s in elf.sections:
        if s["type"] == SHT_DYNAMIC:
            problems.append(f"has a dynamic section {s['name']}")
        if s["flags"] & SHF_ALLOC and s["type"] in (SHT_RELA, SHT_REL):
            problems.append(f"has dynamic relocations in {s['name']}")
        if s["name"] in (".got", ".got.plt", ".plt", ".plt.got") and s["size"] > 0:
            problems.append(f"has a {s['name']} section (addresses fixed at link time)")
    return problems


def check_absolute_relocations(elf):
    problems = []
    has_relocations = False
    symtab = elf.symbols
    for s in elf.sections:
        if s["type"] != SHT_RELA or s["flags"] & SHF_ALLOC:
            continue
        target = elf.sections[s["info"]]
        if not target["flags"] & SHF_ALLOC:
            continue  # debug information
        has_relocations = True
        for i in range(s["size"] // 24):
            offset, info, addend = struct.unpack_from("<QQq", elf.data, s["offset"] + i * 24)
            kind, sym = info & 0xFFFFFFFF, info >> 32
            if kind not in ABSOLUTE_RELOCATIONS:
                continue
            symbol = symtab[sym] if sym < len(symtab) else None
            if symbol is not None and symbol["shndx"] == SHN_ABS:
                continue
            name = symbol["name"] if symbol and symbol["name"] else (
                elf.sections[symbol["shndx"]]["name"] if symbol and symbol["shndx"] < len(elf.sections) else "?")
            problems.append(f"absolute relocation {ABSOLUTE_RELOCATIONS[kind]} at {offset:#x} "
                            f"in {target['name']} against {name}{addend:+#x}")
    if not has_relocations:
        problems.append("carries no relocation sections (link it with --emit-relocs)")
    return problems


FLOAT_REGISTER = re.compile(r"%(xmm|ymm|zmm|mm\d|st\b|st\()")
FLOAT_MNEMONIC = re.compile(
    r"^(f(?!s\b)[a-z0-9]+|emms|femms|ldmxcsr|stmxcsr|fxsave\w*|fxrstor\w*|xsave\w*|xrstor\w*)$")


def check_float_instructions(path, allowed_functions):
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-M", "att", path],
                             capture_output=True, text=True, check=True).stdout
    problems = []
    function = None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if header:
            function = header.group(1)
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        address, mnemonic, operands = m.groups()
        # Skip prefixes printed as their own word ("rep stos ...", "lock ...").
        words = (mnemonic + " " + operands).split()
        while words and words[0] in ("rep", "repz", "repnz", "repe", "repne", "lock", "data16",
                                     "addr32", "notrack", "bnd", "cs", "ds", "es", "fs", "gs", "ss"):
            words = words[1:]
        if not words:
            continue
        mnemonic, operands = words[0], " ".join(words[1:])
        if FLOAT_MNEMONIC.match(mnemonic) or FLOAT_REGISTER.search(operands):
            if unqualified(function or "") in allowed_functions:
                continue
            problems.append(f"SSE/MMX/x87 instruction in {function} at {address}: {mnemonic} {operands}")
    return problems


def check_constructors(elf):
    problems = []
    for s in elf.sections:
        if s["type"] in (SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY) or \
                re.match(r"^\.(init_array|fini_array|preinit_array|ctors|dtors)", s["name"]):
            if s["size"] > 0:
                problems.append(f"has static constructors or destructors ({s['name']})")
    return problems


def check_survives_copy(elf, names):
    problems = []
    for symbol in elf.symbols:
        name = unqualified(symbol["name"])
        if name not in names or symbol["shndx"] >= len(elf.sections) or symbol["shndx"] == 0:
            continue
        section = elf.sections[symbol["shndx"]]
        if section["type"] == SHT_NOBITS:
            problems.append(f"{name} must survive the self-copy but lies in zero-initialised "
                            f"data ({section['name']}); give it SURVIVES_COPY")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf")
    parser.add_argument("--survives-copy", help="file listing state that must survive the self-copy")
    parser.add_argument("--allow-x87", action="append", default=[],
                        help="function allowed to use x87 instructions (the FPU probe)")
    args = parser.parse_args()

    elf = Elf(args.elf)
    names = set()
    if args.survives_copy:
        for line in open(args.survives_copy):
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(line)
    problems = (check_dynamic(elf) + check_absolute_relocations(elf) +
                check_float_instructions(args.elf, set(args.allow_x87)) +
                check_constructors(elf) + check_survives_copy(elf, names))
    for p in problems:
        print(f"{args.elf}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

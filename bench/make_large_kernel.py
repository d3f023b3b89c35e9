#!/usr/bin/env python3
"""Builds a large kernel ELF for the unpack benchmark, no kernel source needed.

The code is the executable bytes of a large system library (real x86-64 code
compresses like a real kernel's), repeated up to the size asked for, and the
read-only data holds the relocation sites: 64-bit and sign-extended 32-bit
absolute fields pointing into the code. The layout is that of the project's test
kernel: linked at 0xffffffff80000000 + physical, first byte at 16 MiB, 2 MiB
aligned segments, relocations kept with --emit-relocs.

  make_large_kernel.py OUT.elf [--library LIB.so] [--code-mib 40] [--sites 120000]
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile

LINKER_SCRIPT = """
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
VIRTUAL_OFFSET = 0xffffffff80000000;
entry_physical = kernel_entry - VIRTUAL_OFFSET;
ENTRY(entry_physical)
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
SECTIONS {
  . = VIRTUAL_OFFSET + 0x1000000;
  .text : AT(ADDR(.text) - VIRTUAL_OFFSET) { *(.text .text.*) } :text
  .rodata ALIGN(4096) : AT(ADDR(.rodata) - VIRTUAL_OFFSET) { *(.rodata .rodata.*) } :text
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - VIRTUAL_OFFSET) { *(.data .data.*) } :data
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
"""


def largest_library():
    candidates = [p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") + glob.glob("/usr/lib/*.so*")
                  if os.path.isfile(p) and not os.path.islink(p)]
    if not candidates:
        sys.exit("no shared library found; give one with --library")
    return max(candidates, key=os.path.getsize)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--library", help="where the code bytes come from (default: the largest system library)")
    parser.add_argument("--code-mib", type=int, default=40)
    parser.add_argument("--sites", type=int, default=120000)
    args = parser.parse_args()
    library = args.library or largest_library()

    with tempfile.TemporaryDirectory() as work:
        code = os.path.join(work, "code.bin")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", library, code], check=True)
        chunk = open(code, "rb").read()
        if len(chunk) < 4096:
            sys.exit(f"{library}: too little code")
        wanted = args.code_mib << 20
        with open(code, "wb") as f:
            written = 0
            while written < wanted:
                piece = chunk[: wanted - written]
                f.write(piece)
                written += len(piece)

        stride = max(1, (wanted - 16) // args.sites)
        asm = [".section .text, \"ax\"", ".globl kernel_entry", "kernel_entry:", "1: hlt", "jmp 1b",
               "code_start:", f".incbin \"{code}\"", ".section .rodata, \"a\"", ".balign 8"]
        # Three quarters 64-bit fields, one quarter sign-extended 32-bit ones.
        for i in range(args.sites):
            target = f"code_start + {i * stride}"
            asm.append(f".reloc ., R_X86_64_32S, {target}\n.long 0" if i % 4 == 3 else f".quad {target}")
        asm += [".section .data, \"aw\"", ".quad code_start", ".section .note.GNU-stack, \"\", @progbits", ""]
        source = os.path.join(work, "kernel.S")
        open(source, "w").write("\n".join(asm))
        script = os.path.join(work, "kernel.ld")
        open(script, "w").write(LINKER_SCRIPT)
        obj = os.path.join(work, "kernel.o")
        subprocess.run(["as", "--64", "-o", obj, source], check=True)
        subprocess.run(["ld", "-static", "-nostdlib", "-T", script, "--emit-relocs", "-z", "max-page-size=0x200000",
                        "-z", "noexecstack", "--build-id=none", "-z", "norelro", "-o", args.out, obj], check=True)
    print(f"{args.out}: {args.code_mib} MiB of code from {library}, {args.sites} relocation sites")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the linked setup program: setup.bin covers file offsets 0x200-0x5000
exactly, carries the end signature at 0x4678, and the code holds no SSE, MMX or
x87 instruction apart from the FPU presence probe (fninit, fnstsw, fnstcw)."""
import argparse
import re
import subprocess
import sys

FILE_START, FILE_END = 0x200, 0x5000
SIGNATURE_OFFSET, SIGNATURE = 0x4678, 0x5a5aaa55
PROBE = {"fninit", "fnstsw", "fnstcw"}
# x87 mnemonics begin with f; SSE/MMX ones use xmm/mm registers or are listed.
X87 = re.compile(r"^f[a-z0-9]*$")
VECTOR_REGISTER = re.compile(r"%x?mm\d")
VECTOR_MNEMONICS = {"emms", "movd", "movq", "ldmxcsr", "stmxcsr", "fxsave", "fxrstor"}


def fail(message):
    sys.stderr.write(f"check_setup: {message}\n")
    sys.exit(1)


def check_binary(path):
    data = open(path, "rb").read()
    if len(data) != FILE_END - FILE_START:
        fail(f"{path} is {len(data):#x} bytes, not {FILE_END - FILE_START:#x}")
    at = SIGNATURE_OFFSET - FILE_START
    if int.from_bytes(data[at:at + 4], "little") != SIGNATURE:
        fail(f"no end signature at {SIGNATURE_OFFSET:#x}")


def check_instructions(objdump, elf):
    # The code is 16-bit with operand-size prefixes; the one 32-bit function
    # after the switch decodes well enough for this look at mnemonics.
    listing = subprocess.run([objdump, "-d", "-m", "i8086", "--no-show-raw-insn", elf],
                             capture_output=True, text=True, check=True).stdout
    function = "?"
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            function = header.group(1)
            continue
        fields = line.split("\t")
        if len(fields) < 2 or not re.match(r"^\s*[0-9a-f]+:$", fields[0]):
            continue
        words = fields[1].split()
        if not words:
            continue
        mnemonic = words[0]
        if mnemonic in ("addr32", "data32", "rep", "repz", "repnz", "lock", "cs", "ds", "es", "fs", "gs", "ss") and len(words) > 1:
            mnemonic = words[1]
        if mnemonic in PROBE:
            continue
        if X87.match(mnemonic) or mnemonic in VECTOR_MNEMONICS or VECTOR_REGISTER.search(fields[1]):
            fail(f"SSE/MMX/x87 instruction in {function}: {fields[1].strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("elf")
    parser.add_argument("binary")
    args = parser.parse_args()
    check_binary(args.binary)
    check_instructions(args.objdump, args.elf)


if __name__ == "__main__":
    main()

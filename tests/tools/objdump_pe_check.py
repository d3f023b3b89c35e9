#!/usr/bin/env python3
"""Reads the image with binutils' PE reader and checks what it reports.

usage: objdump_pe_check.py OBJDUMP NM IMAGE LOADER_ELF

objdump must read IMAGE as pei-x86-64 without complaint and report a PE32+ EFI
application whose entry point is the loader's pe_image_entry and whose four
sections lie at their expected addresses, each at its own file offset. Exits 77
(skipped) when this objdump has no pei-x86-64 target.
"""
import re
import subprocess
import sys

PART_ADDRESS = 0x5000
SKIPPED = 77


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0 or result.stderr.strip():
        sys.exit(f"{' '.join(command)} failed (status {result.returncode}):\n{result.stderr}")
    return result.stdout


def loader_symbols(nm, loader):
    symbols = {}
    for line in run(nm, loader).splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    return symbols


def main():
    objdump, nm, image, loader = sys.argv[1:5]
    if "pei-x86-64" not in run(objdump, "-i").split():
        print(f"{objdump} has no pei-x86-64 target")
        return SKIPPED
    symbols = loader_symbols(nm, loader)
    report = run(objdump, "-x", "-b", "pei-x86-64", image)
    faults = []

    def expect(pattern, what):
        if not re.search(pattern, report, re.MULTILINE):
            faults.append(f"{what}: no line matching {pattern!r}")

    entry = PART_ADDRESS + symbols["pe_image_entry"]
    expect(r"file format pei-x86-64$", "file format")
    expect(r"^Magic\s+020b\s+\(PE32\+\)$", "PE32+ magic")
    expect(r"^Subsystem\s+0+a\s+\(EFI application\)$", "subsystem")
    expect(rf"^AddressOfEntryPoint\s+0*{entry:x}$", "entry point")
    expect(rf"^start address 0x0*{entry:x}$", "start address")

    # "Idx Name Size VMA LMA File-off Algn" rows of the section list.
    rows = re.findall(r"^\s*\d+\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+2\*\*\d+$",
                      report, re.MULTILINE)
    found = [(name, int(vma, 16), int(lma, 16), int(offset, 16)) for name, vma, lma, offset in rows]
    wanted = [(".setup", 0x1000), (".compat", 0x4000), (".text", PART_ADDRESS),
              (".data", PART_ADDRESS + symbols["_data_start"])]
    if [(name, vma) for name, vma, _, _ in found] != wanted:
        faults.append(f"sections {[(n, hex(v)) for n, v, _, _ in found]}, want {[(n, hex(v)) for n, v in wanted]}")
    for name, vma, lma, offset in found:
        if not vma == lma == offset:
            faults.append(f"section {name} at VMA {vma:#x}, LMA {lma:#x}, file offset {offset:#x}")

    if faults:
        print(report)
        print("\n".join(faults))
        return 1
    print(f"{image}: pei-x86-64 EFI application, entry {entry:#x}, sections at their file offsets")
    return 0


if __name__ == "__main__":
    sys.exit(main())

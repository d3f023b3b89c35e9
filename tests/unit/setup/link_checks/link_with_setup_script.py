#!/usr/bin/env python3
"""Compiles one fixture and links it with the setup program's linker script.
With --expect PATTERN the link must fail and say PATTERN; with an empty
pattern it must succeed. With --checker, the link must succeed and the build's
check of the linked program (check_setup.py) must refuse it for PATTERN."""
import argparse
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--expect", default="")
    parser.add_argument("--compile-flags", default="")
    parser.add_argument("--link-flags", default="")
    parser.add_argument("--checker", help="check_setup.py, run on the linked fixture")
    parser.add_argument("--objcopy", default="objcopy")
    parser.add_argument("--objdump", default="objdump")
    args = parser.parse_args()

    def flags(text):
        return [word for word in re.split(r"[;\s]+", text) if word]

    with tempfile.TemporaryDirectory() as work:
        obj = Path(work) / "fixture.o"
        elf = Path(work) / "fixture.elf"
        if args.source.endswith(".S"):
            compile_flags = ["-m32"]
        else:
            compile_flags = flags(args.compile_flags)
        subprocess.run([args.compiler, *compile_flags, "-c", args.source, "-o", str(obj)], check=True)
        # The real script, whatever -T the link options name.
        link_flags = [f for f in flags(args.link_flags) if not f.startswith("-Wl,-T")]
        command = [args.compiler, *link_flags, f"-Wl,-T,{args.script}", str(obj), "-o", str(elf)]
        result = subprocess.run(command, capture_output=True, text=True)
        if args.checker and result.returncode == 0:
            binary = Path(work) / "fixture.bin"
            subprocess.run([args.objcopy, "-O", "binary", "--pad-to", "0x5000", str(elf), str(binary)], check=True)
            command = [sys.executable, args.checker, "--objdump", args.objdump, str(elf), str(binary)]
            result = subprocess.run(command, capture_output=True, text=True)
    sys.stderr.write(result.stderr)
    if not args.expect:
        if result.returncode != 0:
            sys.exit(f"the clean fixture did not link: {shlex.join(command)}")
        print("linked")
        return
    if result.returncode == 0:
        sys.exit("the link succeeded; it should have failed")
    if not re.search(args.expect, result.stderr):
        sys.exit(f"the link failed, but not for /{args.expect}/")
    print(f"refused as expected: /{args.expect}/")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs check_loader.py on a fixture and passes when it is rejected for the expected reason."""
import re
import subprocess
import sys

checker, elf, pattern = sys.argv[1:4]
extra = sys.argv[4:]
result = subprocess.run([sys.executable, checker, *extra, elf], capture_output=True, text=True)
sys.stderr.write(result.stderr)
if result.returncode != 1:
    sys.exit(f"expected the checker to reject {elf} (exit 1), got exit {result.returncode}")
if not re.search(pattern, result.stderr):
    sys.exit(f"the checker rejected {elf}, but not for /{pattern}/")
print(f"rejected as expected: /{pattern}/")

#!/usr/bin/env python3
"""The table generator refuses malformed opcode maps and accepts the real one."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
GENERATOR = os.path.join(ROOT, "boot", "sev", "gen_opcode_tables.py")
REAL_MAP = os.path.join(ROOT, "boot", "sev", "opcode_map.txt")


def run(map_text=None, path=None):
    with tempfile.TemporaryDirectory() as directory:
        if path is None:
            path = os.path.join(directory, "map.txt")
            with open(path, "w") as f:
                f.write(map_text)
        output = os.path.join(directory, "out.inc")
        result = subprocess.run([sys.executable, GENERATOR, path, output],
                                capture_output=True, text=True)
        text = ""
        if result.returncode == 0:
            with open(output) as f:
                text = f.read()
        return result.returncode, result.stderr + result.stdout, text


def real_map():
    with open(REAL_MAP) as f:
        return f.read()


class Generator(unittest.TestCase):
    def test_real_map_gives_every_table(self):
        code, message, text = run(path=REAL_MAP)
        self.assertEqual(code, 0, message)
        self.assertIn("const uint32_t primary_attributes[256]", text)
        self.assertEqual(text.count("static const uint32_t attributes_"), 66)
        self.assertIn("xop_tables[2] = attributes_xop10;", text)

    def test_refusals(self):
        cases = {
            "entry twice": ("table primary\n00 modrm\n00 ib\n", "given twice"),
            "unknown attribute": ("table primary\n00 modrm bogus\n", "unknown attribute"),
            "immediate twice": ("table primary\n00 ib iw\n", "given twice"),
            "prefix id out of range": ("table primary\n00 prefix=18\n", "outside"),
            "code out of range": ("table group4\n8 modrm\n", "outside"),
            "group without table": ("table group12\n0 modrm\n", "no table"),
            "unknown table": ("table map8\n00 modrm\n", "no table"),
        }
        for name, (text, expected) in cases.items():
            with self.subTest(name):
                code, message, _ = run(text)
                self.assertNotEqual(code, 0)
                self.assertIn(expected, message)

    def test_structural_checks_on_the_real_map(self):
        base = real_map()
        # A variant entry whose base entry (CPUID) has no variant mark.
        code, message, _ = run(base.replace("table 0f.66\n", "table 0f.66\nA2     modrm\n"))
        self.assertNotEqual(code, 0)
        self.assertIn("lacks 'variant'", message)
        # An escape byte in a table where no escape can stand.
        code, message, _ = run(base.replace("table 0f38\n", "table 0f38\nFF     escape=2\n"))
        self.assertNotEqual(code, 0)
        self.assertIn("cannot stand here", message)
        # A group member that is itself a group.
        code, message, _ = run(base.replace("table group4                     # C6\n",
                                            "table group4\n1 group=5\n"))
        self.assertNotEqual(code, 0)
        self.assertIn("cannot be a group", message)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Turns boot/sev/opcode_map.txt into the decoder's attribute tables (C++).

The output defines one array of attribute words per table, written with the
named field constants of instruction_attributes.h, and the function that
stores the table addresses into the run-time pointer arrays. The map text is
checked on the way: unknown tables or attributes, entries given twice, fields
out of range, variant tables without the base entry's variant mark, escapes
outside the places an escape can be, and groups without a table that is
expected.

    gen_opcode_tables.py MAP OUTPUT
"""

import re
import sys

# Tables and their shapes. Escape tables: escape id 1-3 by last-prefix id 0-3.
PREFIX_SUFFIX = {"": 0, "66": 1, "f3": 2, "f2": 3}
ESCAPES = {"0f": 1, "0f38": 2, "0f3a": 3}
# Groups whose members take the opcode's own attributes (no table).
GROUPS_WITHOUT_TABLE = {1, 2, 3, 12, 19, 20, 22, 23}
# EVEX/VEX maps with their own tables and the pp values that have one.
VEX_MAPS = {4: (0, 1, 2, 3), 5: (0, 1, 2, 3), 6: (0, 1, 2, 3), 7: (0, 2, 3)}
XOP_MAPS = (8, 9, 10)

TOKENS = {
    "modrm": ("has_modrm", None),
    "ib": ("immediate", 1), "iw": ("immediate", 2), "id": ("immediate", 3),
    "iq": ("immediate", 4), "ptr": ("immediate", 5), "iz": ("immediate", 6),
    "iv": ("immediate", 7),
    "f64": ("force_64bit", None), "ib2": ("second_imm8", None),
    "moffs": ("memory_offset", None), "variant": ("prefix_variant", None),
    "vex": ("vex_allowed", None), "vexonly": ("vex_only", None),
    "evexonly": ("evex_only", None), "legacyimm": ("legacy_immediate", None),
    "scalable": ("evex_scalable", None), "i64": ("invalid_in_64bit", None),
}
NUMBERED = {"prefix": (1, 17), "escape": (1, 3), "group": (1, 31)}

# C++ spelling of each field, from instruction_attributes.h.
CXX_FLAG = {
    "has_modrm": "attribute_has_modrm", "force_64bit": "attribute_force_64bit",
    "second_imm8": "attribute_second_imm8", "memory_offset": "attribute_memory_offset",
    "prefix_variant": "attribute_prefix_variant", "vex_allowed": "attribute_vex_allowed",
    "vex_only": "attribute_vex_only", "evex_only": "attribute_evex_only",
    "legacy_immediate": "attribute_legacy_immediate",
    "evex_scalable": "attribute_evex_scalable", "invalid_in_64bit": "attribute_invalid_in_64bit",
}
CXX_NUMBERED = {"prefix": "attribute_prefix", "escape": "attribute_escape",
                "group": "attribute_group", "immediate": "attribute_immediate"}


class MapError(Exception):
    pass


def table_shape(name):
    """Returns (kind, key, size) for a table name, or raises."""
    m = re.fullmatch(r"(primary)", name)
    if m:
        return ("primary", None, 256)
    m = re.fullmatch(r"(0f|0f38|0f3a)(?:\.(66|f3|f2))?", name)
    if m:
        return ("escape", (ESCAPES[m.group(1)], PREFIX_SUFFIX[m.group(2) or ""]), 256)
    m = re.fullmatch(r"group(\d+)(?:\.(66|f3|f2))?", name)
    if m:
        group = int(m.group(1))
        if not 1 <= group <= 31 or group in GROUPS_WITHOUT_TABLE:
            raise MapError(f"group {group} has no table")
        return ("group", (group, PREFIX_SUFFIX[m.group(2) or ""]), 8)
    m = re.fullmatch(r"map(\d+)(?:\.(66|f3|f2))?", name)
    if m:
        vex_map, pp = int(m.group(1)), PREFIX_SUFFIX[m.group(2) or ""]
        if vex_map not in VEX_MAPS or pp not in VEX_MAPS[vex_map]:
            raise MapError(f"map {vex_map} has no table for pp {pp}")
        return ("vex", (vex_map, pp), 256)
    m = re.fullmatch(r"xop(\d+)", name)
    if m and int(m.group(1)) in XOP_MAPS:
        return ("xop", int(m.group(1)), 256)
    raise MapError(f"unknown table {name!r}")


def parse_codes(text, size):
    codes = []
    for part in text.split(","):
        m = re.fullmatch(r"([0-9A-Fa-f]{1,2})(?:-([0-9A-Fa-f]{1,2}))?", part)
        if not m:
            raise MapError(f"bad code {part!r}")
        first = int(m.group(1), 16)
        last = int(m.group(2), 16) if m.group(2) else first
        if last < first or last >= size:
            raise MapError(f"code range {part!r} outside 0-{size - 1:x}")
        codes.extend(range(first, last + 1))
    return codes


def parse_attributes(tokens):
    fields = {}
    for token in tokens:
        if token == "none":
            continue
        if "=" in token:
            key, _, value = token.partition("=")
            if key not in NUMBERED or not value.isdigit():
                raise MapError(f"bad attribute {token!r}")
            low, high = NUMBERED[key]
            number = int(value)
            if not low <= number <= high:
                raise MapError(f"{key} {number} outside {low}-{high}")
            field, value = key, number
        elif token in TOKENS:
            field, value = TOKENS[token]
        else:
            raise MapError(f"unknown attribute {token!r}")
        if field in fields:
            raise MapError(f"attribute {field} given twice")
        fields[field] = value
    return fields


def parse(path):
    tables = {}
    current = None
    for number, raw in enumerate(open(path), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        try:
            if line[0] == "table":
                if len(line) != 2:
                    raise MapError("expected: table NAME")
                name = line[1]
                if name in tables:
                    raise MapError(f"table {name} given twice")
                kind, key, size = table_shape(name)
                current = tables[name] = dict(kind=kind, key=key, size=size, entries={})
                continue
            if current is None:
                raise MapError("entry before the first table")
            codes = parse_codes(line[0], current["size"])
            fields = parse_attributes(line[1:])
            for code in codes:
                if code in current["entries"]:
                    raise MapError(f"entry {code:02x} given twice")
                current["entries"][code] = fields
        except MapError as error:
            raise SystemExit(f"{path}:{number}: {error}")
    return tables


def check(tables):
    def find(kind, key):
        for name, table in tables.items():
            if table["kind"] == kind and table["key"] == key:
                return name, table
        return None, None

    if "primary" not in tables:
        raise SystemExit("no primary table")
    for escape in (1, 2, 3):
        for pp in range(4):
            if find("escape", (escape, pp))[1] is None:
                raise SystemExit(f"escape {escape} lacks its table for last-prefix id {pp}")
    for vex_map, pps in VEX_MAPS.items():
        for pp in pps:
            if find("vex", (vex_map, pp))[1] is None:
                raise SystemExit(f"map {vex_map} lacks its table for pp {pp}")
    for xop_map in XOP_MAPS:
        if find("xop", xop_map)[1] is None:
            raise SystemExit(f"XOP map {xop_map} lacks its table")

    for name, table in tables.items():
        kind, key = table["kind"], table["key"]
        for code, fields in table["entries"].items():
            where = f"{name}[{code:02x}]"
            if "escape" in fields:
                allowed = (kind == "primary" and code == 0x0F) or \
                    (kind == "escape" and key == (1, 0) and code in (0x38, 0x3A))
                if not allowed or fields["escape"] != {0x0F: 1, 0x38: 2, 0x3A: 3}[code]:
                    raise SystemExit(f"{where}: an escape cannot stand here")
            if "prefix" in fields and kind != "primary":
                raise SystemExit(f"{where}: prefix kinds belong to the primary table")
            group = fields.get("group")
            if group is not None:
                if kind == "group":
                    raise SystemExit(f"{where}: a group member cannot be a group")
                if group not in GROUPS_WITHOUT_TABLE and find("group", (group, 0))[1] is None:
                    raise SystemExit(f"{where}: group {group} has no base table")
                if "prefix_variant" in fields:
                    raise SystemExit(f"{where}: a group opcode has no prefix variants")
            # A variant entry is reached through the base entry's mark; under
            # VEX the pp tables of maps 1-3 are read directly, so there only
            # legacy-reachable entries need the mark.
            if kind in ("escape", "group") and key[1] != 0:
                _, base = find(kind, (key[0], 0))
                base_fields = base["entries"].get(code, {})
                if "prefix_variant" not in base_fields and "group" not in base_fields:
                    raise SystemExit(f"{where}: the base entry lacks 'variant'")
    for name, table in tables.items():
        if table["kind"] == "group" and table["key"][1] != 0:
            if find("group", (table["key"][0], 0))[1] is None:
                raise SystemExit(f"{name}: no base table")


def cxx_word(fields):
    parts = []
    for field in ("prefix", "escape", "group"):
        if field in fields:
            parts.append(f"{CXX_NUMBERED[field]}({fields[field]})")
    if "immediate" in fields:
        parts.append(f"{CXX_NUMBERED['immediate']}({fields['immediate']})")
    for field, spelling in CXX_FLAG.items():
        if field in fields:
            parts.append(spelling)
    return " | ".join(parts) if parts else "0"


def array_name(name):
    if name == "primary":
        return "primary_attributes"
    return "attributes_" + name.replace(".", "_")


def emit(tables, source_name):
    out = [f"// Generated from {source_name} by gen_opcode_tables.py: edit the map, not this file.",
           "// Included by instruction_attributes.cpp inside namespace boot.", ""]
    for name, table in tables.items():
        storage = "const" if name == "primary" else "static const"
        out.append(f"{storage} uint32_t {array_name(name)}[{table['size']}] = {{")
        for code in range(table["size"]):
            word = cxx_word(table["entries"].get(code, {}))
            out.append(f"    /* {code:02x} */ {word},")
        out.append("};")
        out.append("")
    out.append("// Stores every table's address; each store is a RIP-relative address")
    out.append("// computed at run time, so the image carries no pointer in its data.")
    out.append("static void store_table_addresses() {")
    for name, table in tables.items():
        kind, key = table["kind"], table["key"]
        target = array_name(name)
        if kind == "escape":
            out.append(f"    escape_tables[{key[0]}][{key[1]}] = {target};")
            out.append(f"    vex_tables[{key[0]}][{key[1]}] = {target};")
        elif kind == "group":
            out.append(f"    group_tables[{key[0]}][{key[1]}] = {target};")
        elif kind == "vex":
            out.append(f"    vex_tables[{key[0]}][{key[1]}] = {target};")
        elif kind == "xop":
            out.append(f"    xop_tables[{key - 8}] = {target};")
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    tables = parse(sys.argv[1])
    check(tables)
    text = emit(tables, "boot/sev/opcode_map.txt")
    with open(sys.argv[2], "w") as output:
        output.write(text)


if __name__ == "__main__":
    main()

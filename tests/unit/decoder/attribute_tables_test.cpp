// The attribute tables: the fixed rows, the pointer arrays and the look-ups.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "instruction_attributes.h"

namespace boot {
namespace {

// Short names let an expected word read as an OR of its fields. The tests compare whole words, so
// an unexpected extra bit fails just as a missing one does.
constexpr uint32_t modrm = attribute_has_modrm;
constexpr uint32_t f64 = attribute_force_64bit;
constexpr uint32_t variant = attribute_prefix_variant;
constexpr uint32_t vex = attribute_vex_allowed;
constexpr uint32_t vex_only = attribute_vex_only;
constexpr uint32_t evex_only = attribute_evex_only;
constexpr uint32_t i64 = attribute_invalid_in_64bit;
constexpr uint32_t ib = attribute_immediate(immediate_byte);
constexpr uint32_t iw = attribute_immediate(immediate_word);
constexpr uint32_t id = attribute_immediate(immediate_dword);
constexpr uint32_t iz = attribute_immediate(immediate_operand_max4);

// Each test runs in its own process (ctest), so this one sees the arrays as
// the image starts with them.
TEST(AttributeTables, LookupsYieldZeroBeforeInit) {
  // The outer loops bind by reference because a row copied with plain auto would decay to a
  // pointer, which the inner range-for cannot walk. Nothing here may call decoder_tables_init(),
  // or the null checks fail.
  for (auto& row : escape_tables)
    for (const uint32_t* table : row) EXPECT_EQ(table, nullptr);
  for (auto& row : group_tables)
    for (const uint32_t* table : row) EXPECT_EQ(table, nullptr);
  for (auto& row : vex_tables)
    for (const uint32_t* table : row) EXPECT_EQ(table, nullptr);
  for (const uint32_t* table : xop_tables) EXPECT_EQ(table, nullptr);
  // After init this same look-up gives modrm, variant and vex (see "0F 10" in FixedRows), so the
  // zero here comes from the null table pointer, which the look-up has to test before indexing.
  EXPECT_EQ(escape_attribute(0x10, 0, attribute_escape(1)), 0u);
  EXPECT_EQ(vex_attribute(0x10, 1, 0), 0u);
  EXPECT_EQ(xop_attribute(0x85, 8), 0u);
  // Without a table a group member is the opcode's own word, group id cleared.
  EXPECT_EQ(group_attribute(0x10, 0, primary_attributes[0xff]), modrm);
  // The one-byte opcode look-up needs no init, since the primary table is filled from the start.
  EXPECT_EQ(opcode_attribute(0x0f), attribute_escape(1));
}

TEST(AttributeTables, InitSetsExactlyTheListedTables) {
  decoder_tables_init();
  // Row 0 stands for "no escape", so its slots stay null even after init.
  for (int pp = 0; pp < 4; pp++) EXPECT_EQ(escape_tables[0][pp], nullptr);
  for (int escape = 1; escape <= 3; escape++) {
    for (int pp = 0; pp < 4; pp++) {
      EXPECT_NE(escape_tables[escape][pp], nullptr) << escape << " " << pp;
      // Compares pointers, not contents: VEX maps 1 to 3 share the escape tables, so changing an
      // entry for one encoding changes it for the other.
      EXPECT_EQ(vex_tables[escape][pp], escape_tables[escape][pp]);
    }
  }
  // Holds (group, prefix variant) pairs: 23 groups with an unprefixed table plus 13 prefixed
  // variants, 36 in all. Groups left out, such as 1 and 23, have no member table, and their
  // opcodes' own words serve for every member.
  std::set<std::pair<int, int>> groups;
  for (int g : {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 21, 24, 25, 26, 27, 28, 29, 30, 31})
    groups.insert({g, 0});
  for (auto variant_table : {std::pair{10, 3}, {11, 2}, {15, 2}, {16, 1}, {17, 1}, {18, 1}, {21, 1},
                             {21, 2}, {21, 3}, {24, 1}, {24, 2}, {25, 1}, {26, 1}})
    groups.insert(variant_table);
  // Walks all 128 slots, so a table set in excess fails as surely as one left out.
  for (int g = 0; g < 32; g++) {
    for (int pp = 0; pp < 4; pp++) {
      EXPECT_EQ(group_tables[g][pp] != nullptr, groups.count({g, pp}) == 1) << g << " " << pp;
    }
  }
  for (int map = 0; map < 32; map++) {
    for (int pp = 0; pp < 4; pp++) {
      // Maps 1 to 6 have a table for each pp, while map 7 lacks pp 1, giving 27 tables in total.
      bool expected = (map >= 1 && map <= 6) || (map == 7 && pp != 1);
      EXPECT_EQ(vex_tables[map][pp] != nullptr, expected) << map << " " << pp;
    }
  }
  // Slot 0 belongs to XOP map 8, so slots 0 to 2 serve maps 8, 9 and 10.
  for (int i = 0; i < 24; i++) EXPECT_EQ(xop_tables[i] != nullptr, i <= 2) << i;

  // This slot is one of the listed variants and therefore not null, so the comparison below does
  // not merely match null with null.
  const uint32_t* before = group_tables[21][3];
  decoder_tables_init();  // idempotent
  EXPECT_EQ(group_tables[21][3], before);
}

TEST(AttributeTables, PrimaryTableHas210EntriesWithFields) {
  // Each nonzero word adds one. The total guards the entries that FixedRows does not sample:
  // losing or gaining a single entry changes it.
  int with_fields = 0;
  for (uint32_t word : primary_attributes) with_fields += word != 0;
  EXPECT_EQ(with_fields, 210);
}

TEST(AttributeTables, PrefixIdsOfThePrefixBytes) {
  // Ids 1 to 3 (66, F3, F2) double as the variant index of the tables, so renumbering them would
  // select the wrong table.
  const std::pair<uint8_t, unsigned> prefixes[] = {
      {0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 4}, {0x2e, 5}, {0x3e, 6}, {0x26, 7}, {0x64, 8},
      {0x65, 9}, {0x36, 10}, {0x67, 11}, {0x40, 12}, {0x4f, 12}, {0xc5, 13}, {0xc4, 14},
      {0x62, 15}, {0xd5, 16}, {0x8f, 17}};
  int prefix_bytes = 0;
  for (int byte = 0; byte < 256; byte++) prefix_bytes += prefix_id_of(primary_attributes[byte]) != 0;
  // 11 legacy prefixes, 16 REX bytes (40 to 4F) and the five bytes C4, C5, 62, D5 and 8F make 32.
  // The count shows that no other byte carries a prefix id.
  EXPECT_EQ(prefix_bytes, 11 + 16 + 5);
  for (auto [byte, expected] : prefixes) EXPECT_EQ(prefix_id_of(opcode_attribute(byte)), expected) << int(byte);
  // F0 and 67 have prefix ids 4 and 11 but kind 0: prefix_kind reports only the prefixes that
  // select a variant table.
  EXPECT_EQ(prefix_kind(0xf0), 0);
  EXPECT_EQ(prefix_kind(0xf2), 3);
  EXPECT_EQ(prefix_kind(0xf3), 2);
  EXPECT_EQ(prefix_kind(0x66), 1);
  EXPECT_EQ(prefix_kind(0x90), 0);
  EXPECT_EQ(prefix_kind(0x67), 0);
}

struct fixed_row {
  const char* where;
  uint32_t actual;
  uint32_t expected;
};

// The rows the tables must carry exactly.
TEST(AttributeTables, FixedRows) {
  // Must come before the list below: its initializers run at once, and entries such as
  // group_tables[11][0][5] index straight through pointers that are null until init.
  decoder_tables_init();
  auto primary = [](int byte) { return primary_attributes[byte]; };
  // The id is that of the last 66, F3 or F2 prefix, with 0 for none. It matters only where the
  // unprefixed entry carries the variant mark.
  auto map0f = [](int byte, int id = 0) { return escape_attribute(byte, id, attribute_escape(1)); };
  auto map38 = [](int byte, int id = 0) { return escape_attribute(byte, id, attribute_escape(2)); };
  auto map3a = [](int byte, int id = 0) { return escape_attribute(byte, id, attribute_escape(3)); };
  // Group ids are this table set's own numbering, not the manual's: F6 has id 6 though the manuals
  // call it group 3, and 0F 01 has id 11 though it is their group 7.
  std::vector<fixed_row> rows = {
      {"primary 0F", primary(0x0f), attribute_escape(1)},
      {"primary 62", primary(0x62), attribute_prefix(15) | modrm},
      {"primary C4", primary(0xc4), attribute_prefix(14) | modrm},
      {"primary C5", primary(0xc5), attribute_prefix(13) | modrm},
      {"primary 8F", primary(0x8f), attribute_prefix(17) | attribute_group(2) | modrm | f64},
      {"primary D5", primary(0xd5), attribute_prefix(16) | ib},
      {"primary 82", primary(0x82), attribute_group(1) | ib | modrm | i64},
      {"primary 9A", primary(0x9a), attribute_immediate(immediate_far_pointer) | i64},
      {"primary EA", primary(0xea), attribute_immediate(immediate_far_pointer) | i64},
      {"primary D4", primary(0xd4), ib | i64},
      {"primary 68", primary(0x68), iz},
      {"primary 6A", primary(0x6a), ib | f64},
      {"primary 69", primary(0x69), modrm | iz},
      {"primary 6B", primary(0x6b), modrm | ib},
      {"primary CD", primary(0xcd), ib},
      {"primary E8", primary(0xe8), iz | f64},
      {"primary E9", primary(0xe9), iz | f64},
      {"primary 80", primary(0x80), attribute_group(1) | modrm | ib},
      {"primary 81", primary(0x81), attribute_group(1) | modrm | iz},
      {"primary 83", primary(0x83), attribute_group(1) | modrm | ib},
      {"primary C2", primary(0xc2), iw | f64},
      {"primary CA", primary(0xca), iw},
      {"primary C8", primary(0xc8), iw | attribute_second_imm8},
      {"primary F6", primary(0xf6), modrm | attribute_group(6)},
      {"primary F7", primary(0xf7), modrm | attribute_group(7)},
      {"primary FE", primary(0xfe), modrm | attribute_group(8)},
      {"primary FF", primary(0xff), modrm | attribute_group(9)},
      {"0F 38", map0f(0x38), attribute_escape(2)},
      {"0F 3A", map0f(0x3a), attribute_escape(3)},
      {"0F 01", map0f(0x01), attribute_group(11) | modrm},
      {"0F 05", map0f(0x05), 0},
      {"0F 0B", map0f(0x0b), 0},
      {"0F A2", map0f(0xa2), 0},
      {"0F 10", map0f(0x10), modrm | variant | vex},
      {"0F 28", map0f(0x28), modrm | variant | vex},
      {"0F 58", map0f(0x58), modrm | variant | vex},
      {"F2 0F 6F", map0f(0x6f, 3), modrm | vex | evex_only},
      {"0F BA", map0f(0xba), attribute_group(23) | ib | modrm},
      {"0F 38 C6", map38(0xc6), modrm | attribute_group(25)},
      {"0F 38 C7", map38(0xc7), modrm | attribute_group(26)},
      {"0F 38 F3", map38(0xf3), modrm | attribute_group(27)},
      {"66 0F 38 18", map38(0x18, 1), modrm | vex | vex_only},
      {"0F 3A 0F", map3a(0x0f), ib | modrm | variant},
      {"66 0F 3A 0F", map3a(0x0f, 1), ib | modrm | vex},
      {"group 11 /5", group_tables[11][0][5], variant},
      {"EVEX map 4 00", vex_tables[4][0][0x00], modrm | vex | evex_only},
      {"EVEX map 4 01", vex_tables[4][0][0x01], modrm | vex | evex_only | variant | attribute_evex_scalable},
      {"EVEX map 4 80", vex_tables[4][0][0x80], attribute_group(1) | ib | modrm | vex | evex_only},
      {"VEX map 7 F3 F8", vex_tables[7][2][0xf8], id | modrm | vex},
      {"VEX map 7 F2 F8", vex_tables[7][3][0xf8], id | modrm | vex},
      {"VEX map 7 F8", vex_tables[7][0][0xf8], variant},
      {"XOP map 9 01", xop_attribute(0x01, 9), attribute_group(28) | modrm | vex},
      {"XOP map 9 80", xop_attribute(0x80, 9), modrm | vex},
      {"XOP map 10 10", xop_attribute(0x10, 10), id | modrm | vex},
      {"XOP map 10 12", xop_attribute(0x12, 10), attribute_group(31) | modrm | vex},
  };
  for (int op : {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f, 0x37, 0x3f, 0x60, 0x61, 0xce})
    rows.push_back({"primary, 64-bit invalid", primary(op), i64});
  for (int op = 0x40; op <= 0x4f; op++) rows.push_back({"primary REX", primary(op), attribute_prefix(12)});
  // Samples both ends of the PUSH and POP register ranges, 50 to 57 and 58 to 5F. The next two
  // loops sample their ranges in the same way.
  for (int op : {0x50, 0x57, 0x58, 0x5f, 0x9c, 0x9d, 0xc9}) rows.push_back({"primary f64", primary(op), f64});
  for (int op : {0x70, 0x7f, 0xb0, 0xb7, 0xe4, 0xe7}) rows.push_back({"primary Ib", primary(op), ib});
  for (int op : {0xe0, 0xe3, 0xeb}) rows.push_back({"primary Ib f64", primary(op), ib | f64});
  for (int op = 0xa0; op <= 0xa3; op++) rows.push_back({"primary moffs", primary(op), attribute_memory_offset});
  // These use the full operand size, not iz, which stops at four bytes: MOV to a 64-bit register
  // can carry an eight-byte immediate.
  for (int op = 0xb8; op <= 0xbf; op++)
    rows.push_back({"primary Iv", primary(op), attribute_immediate(immediate_operand)});
  // Zero is a proper word for an instruction with no ModRM, immediate or special rule, so a zero
  // from a look-up does not by itself mean an invalid opcode.
  for (int op : {0x6c, 0x6d, 0x6e, 0x6f, 0x90, 0xc3, 0xcc, 0xec, 0xed, 0xee, 0xef, 0xf4})
    rows.push_back({"primary, no attributes", primary(op), 0});
  for (int op = 0x80; op <= 0x8f; op++) rows.push_back({"0F Jcc", map0f(op), iz | f64});
  // The variant mark sits in the unprefixed entry only; the words in the prefixed tables do not
  // repeat it.
  for (int pp = 1; pp <= 3; pp++) {
    rows.push_back({"prefixed 0F 10", map0f(0x10, pp), modrm | vex});
    rows.push_back({"prefixed 0F 58", map0f(0x58, pp), modrm | vex});
  }
  // Members of opcode FF differ: near CALL (/2), near JMP (/4) and PUSH (/6) force 64-bit
  // operands, while INC, DEC and the far forms do not.
  for (int reg : {0, 1, 3, 5}) rows.push_back({"group 9", group_tables[9][0][reg], modrm});
  for (int reg : {2, 4, 6}) rows.push_back({"group 9", group_tables[9][0][reg], modrm | f64});
  rows.push_back({"group 9 /7", group_tables[9][0][7], 0});
  // Member 5 is missing from this list because its unprefixed word is the variant mark alone,
  // checked above as "group 11 /5".
  for (int reg : {0, 1, 2, 3, 4, 6, 7}) rows.push_back({"group 11", group_tables[11][0][reg], modrm});
  for (int op : {0x85, 0xa2, 0xc0}) rows.push_back({"XOP map 8", xop_attribute(op, 8), ib | modrm | vex});

  // EXPECT rather than ASSERT lets one run report every wrong row by name.
  for (const fixed_row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.where;
}

TEST(AttributeTables, LookupEdgeCases) {
  decoder_tables_init();
  for (unsigned pp = 0; pp < 4; pp++) {
    EXPECT_EQ(vex_attribute(0x10, 0, pp), 0u);
    EXPECT_EQ(vex_attribute(0x85, 8, pp), 0u);
  }
  // Map 32 and pp 4 are each one past the end of the 32 by 4 array, so both indexes need a range
  // check before use.
  EXPECT_EQ(vex_attribute(0x10, 32, 0), 0u);
  EXPECT_EQ(vex_attribute(0x10, 1, 4), 0u);
  // pp selects the variant table even without... the variant mark plays no part.
  EXPECT_EQ(vex_attribute(0x10, 1, 1), escape_tables[1][1][0x10]);
  EXPECT_EQ(vex_attribute(0x10, 1, 0), escape_tables[1][0][0x10]);
  // A group opcode is the base entry whatever pp says.
  EXPECT_EQ(vex_attribute(0xc6, 2, 1), escape_tables[2][0][0xc6]);
  // The group id has to survive, because the variant is chosen afterwards: group 25 has its own
  // tables for pp 0 and pp 1.
  EXPECT_EQ(group_id_of(vex_attribute(0xc6, 2, 1)), 25u);
  // Map 7 has no 66h table.
  EXPECT_EQ(vex_attribute(0xf8, 7, 1), 0u);

  // An entry without prefix_variant ignores the last-prefix id.
  for (int id = 0; id < 4; id++) EXPECT_EQ(escape_attribute(0xa2, id, attribute_escape(1)), 0u);
  // The result is itself an escape word that leads to the next map: 0F gives escape 1, and 38
  // looked up there gives escape 2.
  for (int id = 0; id < 4; id++)
    EXPECT_EQ(escape_attribute(0x38, id, attribute_escape(1)), attribute_escape(2));
  // With it, the id picks the variant table; an id without one yields 0.
  EXPECT_EQ(escape_attribute(0x6f, 3, attribute_escape(1)), modrm | vex | evex_only);
  // Without a prefix only the mark remains. It has to be there, or the look-up would never go on
  // to the prefixed tables for this opcode.
  EXPECT_EQ(escape_attribute(0x6c, 0, attribute_escape(1)), variant);
  EXPECT_EQ(escape_attribute(0x6c, 2, attribute_escape(1)), 0u);
  EXPECT_EQ(escape_attribute(0x10, 4, attribute_escape(1)), 0u);
  EXPECT_EQ(escape_attribute(0x10, 0, 0), 0u);  // no escape id: no table

  // A group without a table: the opcode's own word with group_id cleared.
  uint32_t grp1 = primary_attributes[0x81];
  EXPECT_EQ(group_attribute(0xc0, 0, grp1), modrm | iz);
  EXPECT_EQ(group_attribute(0xf8, 3, grp1), modrm | iz);
  // Members are ORed with the opcode's word: TEST Ev,Iz (F7 /0), NOT (F7 /2).
  EXPECT_EQ(group_attribute(0x00, 0, primary_attributes[0xf7]), modrm | iz);
  // The member number is bits 3 to 5 of the ModRM byte: 0x10 gives 2 and 0x00 gives 0. Only member
  // 0 adds the immediate to the shared ModRM flag.
  EXPECT_EQ(group_attribute(0x10, 0, primary_attributes[0xf7]), modrm);
  // Variants: 66 0F 71 /2 (PSRLW xmm) allows VEX, the MMX form does not.
  uint32_t grp12 = escape_attribute(0x71, 0, attribute_escape(1));
  // ModRM 0xd0 shifted right by 3 and masked with 7 is member 2.
  EXPECT_EQ(group_attribute(0xd0, 1, grp12), modrm | vex | ib);
  EXPECT_EQ(group_attribute(0xd0, 0, grp12), modrm | variant | ib);
  // A variant id without a table gives the opcode's word: F2 0F 01 /5.
  uint32_t grp7 = escape_attribute(0x01, 0, attribute_escape(1));
  // 0xe8 is member 5. Falling back to the unprefixed table would add the variant mark held there,
  // so plain modrm shows that the look-up does not do so.
  EXPECT_EQ(group_attribute(0xe8, 3, grp7), modrm);
  EXPECT_EQ(group_attribute(0xe8, 2, grp7), modrm);
  // F2 0F 00 /6 is LKGS.
  uint32_t grp6 = escape_attribute(0x00, 0, attribute_escape(1));
  EXPECT_EQ(group_attribute(0xf0, 3, grp6), modrm);

  // XOP maps run from 8 to 31. Map 7 would index before the array and map 32 past its end; the
  // last check shows that the same opcode is found in map 8.
  EXPECT_EQ(xop_attribute(0x85, 7), 0u);
  EXPECT_EQ(xop_attribute(0x85, 32), 0u);
  EXPECT_EQ(xop_attribute(0x85, 11), 0u);  // a map without a table
  EXPECT_EQ(xop_attribute(0x85, 8), ib | modrm | vex);
}

}  // namespace
}  // namespace boot

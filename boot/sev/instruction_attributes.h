// Attribute words of the x86 opcode maps: what the instruction decoder needs to
// know about an opcode to find the parts of an instruction and to reject
// encodings that cannot exist. The tables are generated from opcode_map.txt;
// all but the primary one are reached through pointer arrays that
// decoder_tables_init fills at run time (the image holds no stored pointers).
#pragma once

#include <stdint.h>

namespace boot {

// --- The attribute word -----------------------------------------------------
constexpr uint32_t attribute_prefix_mask = 0x1fu;            // bits 4-0
constexpr uint32_t attribute_escape_shift = 5;               // bits 6-5
constexpr uint32_t attribute_escape_mask = 0x3u << attribute_escape_shift;
constexpr uint32_t attribute_group_shift = 7;                // bits 11-7
constexpr uint32_t attribute_group_mask = 0x1fu << attribute_group_shift;
constexpr uint32_t attribute_immediate_shift = 12;           // bits 14-12
constexpr uint32_t attribute_immediate_mask = 0x7u << attribute_immediate_shift;
constexpr uint32_t attribute_has_modrm = 1u << 15;
constexpr uint32_t attribute_force_64bit = 1u << 16;
constexpr uint32_t attribute_second_imm8 = 1u << 17;
constexpr uint32_t attribute_memory_offset = 1u << 18;
constexpr uint32_t attribute_prefix_variant = 1u << 19;
constexpr uint32_t attribute_vex_allowed = 1u << 20;
constexpr uint32_t attribute_vex_only = 1u << 21;
constexpr uint32_t attribute_evex_only = 1u << 22;
// The immediates are read only without a VEX, EVEX or XOP prefix: 66/F2 0F 78
// is EXTRQ/INSERTQ with two immediate bytes in the legacy encoding and an
// AVX-512 conversion without immediate under EVEX.
constexpr uint32_t attribute_legacy_immediate = 1u << 23;
constexpr uint32_t attribute_evex_scalable = 1u << 25;
constexpr uint32_t attribute_invalid_in_64bit = 1u << 26;

constexpr uint32_t attribute_prefix(unsigned id) { return id & attribute_prefix_mask; }
constexpr uint32_t attribute_escape(unsigned id) {
  return (id << attribute_escape_shift) & attribute_escape_mask;
}
constexpr uint32_t attribute_group(unsigned id) {
  return (id << attribute_group_shift) & attribute_group_mask;
}
constexpr uint32_t attribute_immediate(unsigned kind) {
  return (kind << attribute_immediate_shift) & attribute_immediate_mask;
}

constexpr unsigned prefix_id_of(uint32_t word) { return word & attribute_prefix_mask; }
constexpr unsigned escape_id_of(uint32_t word) {
  return (word & attribute_escape_mask) >> attribute_escape_shift;
}
constexpr unsigned group_id_of(uint32_t word) {
  return (word & attribute_group_mask) >> attribute_group_shift;
}
constexpr unsigned immediate_kind_of(uint32_t word) {
  return (word & attribute_immediate_mask) >> attribute_immediate_shift;
}

// prefix_id values. 1-11 are the legacy prefixes.
enum prefix_id : unsigned {
  prefix_operand_size = 1,  // 66h
  prefix_rep = 2,           // F3h
  prefix_repne = 3,         // F2h
  prefix_lock = 4,          // F0h
  prefix_cs = 5,            // 2Eh
  prefix_ds = 6,            // 3Eh
  prefix_es = 7,            // 26h
  prefix_fs = 8,            // 64h
  prefix_gs = 9,            // 65h
  prefix_ss = 10,           // 36h
  prefix_address_size = 11, // 67h
  prefix_rex = 12,          // 40h-4Fh, 64-bit code only
  prefix_vex2 = 13,         // C5h
  prefix_vex3 = 14,         // C4h
  prefix_evex = 15,         // 62h
  prefix_rex2 = 16,         // D5h, 64-bit code only
  prefix_xop = 17,          // 8Fh
};
constexpr unsigned last_legacy_prefix_id = prefix_address_size;

// immediate_kind values.
enum immediate_kind : unsigned {
  immediate_none = 0,
  immediate_byte = 1,
  immediate_word = 2,
  immediate_dword = 3,
  immediate_qword_halves = 4,
  immediate_far_pointer = 5,   // 2 or 4 bytes by operand size, then a 2-byte selector
  immediate_operand_max4 = 6,  // operand-sized but at most 4 bytes
  immediate_operand = 7,       // operand-sized: 2, 4 or 8 bytes
};

// --- Tables -----------------------------------------------------------------
extern const uint32_t primary_attributes[256];
// Run-time pointer arrays; null means "no table". Filled by decoder_tables_init.
extern const uint32_t* escape_tables[4][4];  // [escape id][last-prefix id]
extern const uint32_t* group_tables[32][4];  // [group id][last-prefix id]
extern const uint32_t* vex_tables[32][4];    // [map][pp]
extern const uint32_t* xop_tables[24];       // [XOP map - 8]

// Stores the table addresses into the pointer arrays; idempotent. Must run
// before the first decoding.
void decoder_tables_init();

// The primary attribute word of a byte.
uint32_t opcode_attribute(uint8_t byte);
// The last-prefix id of a byte: its prefix_id when that is 1-3 (66h, F3h,
// F2h), else 0.
int prefix_kind(uint8_t byte);
// The attribute of the byte after an escape; escape_attribute_word carries the
// escape id. last_prefix_id outside 0-3 yields 0.
uint32_t escape_attribute(uint8_t byte, int last_prefix_id, uint32_t escape_attribute_word);
// The attribute of a group member selected by ModRM.reg, ORed with the group
// opcode's own word without its group id.
uint32_t group_attribute(uint8_t modrm, int last_prefix_id, uint32_t group_attribute_word);
// The attribute of an opcode in VEX/EVEX map `map` (0-31) under pp (0-3).
uint32_t vex_attribute(uint8_t opcode, unsigned map, unsigned pp);
// The attribute of an opcode in XOP map `map` (8-31).
uint32_t xop_attribute(uint8_t opcode, unsigned map);

}  // namespace boot

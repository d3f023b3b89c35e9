// Attribute tables of the opcode maps and their look-ups.
#include "instruction_attributes.h"

namespace boot {

const uint32_t* escape_tables[4][4];
const uint32_t* group_tables[32][4];
const uint32_t* vex_tables[32][4];
const uint32_t* xop_tables[24];

#include "opcode_tables.inc"

void decoder_tables_init() { store_table_addresses(); }

uint32_t opcode_attribute(uint8_t byte) { return primary_attributes[byte]; }

int prefix_kind(uint8_t byte) {
  unsigned id = prefix_id_of(primary_attributes[byte]);
  // Ids 1 to 3 double as the second index of the escape and group tables: 66h gives 1, while F0h,
  // id 4, gives 0.
  return id <= prefix_repne ? static_cast<int>(id) : 0;
}

uint32_t escape_attribute(uint8_t byte, int last_prefix_id, uint32_t escape_attribute_word) {
  if (last_prefix_id < 0 || last_prefix_id > 3) return 0;
  unsigned escape = escape_id_of(escape_attribute_word);
  const uint32_t* base = escape_tables[escape][0];
  if (!base) return 0;
  uint32_t word = base[byte];
  // A marked opcode takes its word from the prefix's own table; if that table is absent the result
  // is 0, not the unprefixed word.
  if ((word & attribute_prefix_variant) && last_prefix_id != 0) {
    const uint32_t* variant = escape_tables[escape][last_prefix_id];
    return variant ? variant[byte] : 0;
  }
  return word;
}

uint32_t group_attribute(uint8_t modrm, int last_prefix_id, uint32_t group_attribute_word) {
  unsigned group = group_id_of(group_attribute_word);
  // With the group id dropped, any id in the ORed result comes from the member's own word.
  uint32_t common = group_attribute_word & ~attribute_group_mask;
  if (last_prefix_id < 0 || last_prefix_id > 3) return common;
  unsigned reg = (modrm >> 3) & 7;
  const uint32_t* base = group_tables[group][0];
  if (!base) return common;
  uint32_t word = base[reg];
  if ((word & attribute_prefix_variant) && last_prefix_id != 0) {
    const uint32_t* variant = group_tables[group][last_prefix_id];
    // Unlike in escape_attribute, a missing table still yields the group opcode's own bits.
    return variant ? (variant[reg] | common) : common;
  }
  return word | common;
}

uint32_t vex_attribute(uint8_t opcode, unsigned map, unsigned pp) {
  if (map > 31 || pp > 3) return 0;
  const uint32_t* base = vex_tables[map][0];
  if (!base) return 0;
  uint32_t word = base[opcode];
  // Under VEX every non-group opcode with pp != 0 lives in the pp table.
  if (group_id_of(word) == 0 && pp != 0) {
    // Group opcodes skip this step and keep the pp 0 word, whose group id group_attribute needs.
    const uint32_t* by_pp = vex_tables[map][pp];
    return by_pp ? by_pp[opcode] : 0;
  }
  return word;
}

uint32_t xop_attribute(uint8_t opcode, unsigned map) {
  // A map below 8 would wrap the unsigned subtraction to a huge index; 8 selects entry 0 and 31
  // entry 23.
  if (map < 8 || map > 31) return 0;
  const uint32_t* table = xop_tables[map - 8];
  return table ? table[opcode] : 0;
}

}  // namespace boot

/*
 * Reduces a decoder record to plain byte counts and sizes, and turns such sets into text for test
 * output. One table of member pointers drives both the printing and the comparison, so the two
 * name the fields alike and in the same order. The conversion first copies the record's counts as
 * they are, then regroups the immediates where the common form counts them differently.
 */
#include "reference/instruction_parts.h"

#include <stdio.h>

#include "instruction_attributes.h"

namespace decoder_test {

namespace {
struct field_name {
  const char* name;
  int instruction_parts::*member;
};
// A member of instruction_parts without an entry here is still compared by the defaulted
// operator== but is neither printed nor named as differing, so a new member needs a line in this
// table.
constexpr field_name fields[] = {
    {"length", &instruction_parts::length},
    {"legacy_prefixes", &instruction_parts::legacy_prefixes},
    {"rex", &instruction_parts::rex},
    {"vex", &instruction_parts::vex},
    {"opcode", &instruction_parts::opcode},
    {"modrm", &instruction_parts::modrm},
    {"sib", &instruction_parts::sib},
    {"displacement", &instruction_parts::displacement},
    {"immediate", &instruction_parts::immediate},
    {"immediate2", &instruction_parts::immediate2},
    {"operand_bytes", &instruction_parts::operand_bytes},
    {"address_bytes", &instruction_parts::address_bytes},
};
}  // namespace

std::string describe(const instruction_parts& parts) {
  std::string out;
  for (const field_name& field : fields) {
    if (!out.empty()) out += ' ';
    out += field.name;
    out += '=';
    out += std::to_string(parts.*field.member);
  }
  return out;
}

std::string differing_fields(const instruction_parts& a, const instruction_parts& b) {
  std::string out;
  for (const field_name& field : fields) {
    if (a.*field.member == b.*field.member) continue;
    if (!out.empty()) out += ' ';
    out += field.name;
  }
  return out;
}

instruction_parts decoder_parts(const boot::decoded_instruction& insn) {
  instruction_parts parts;
  parts.length = insn.length;
  parts.legacy_prefixes = insn.prefixes.byte_count;
  parts.rex = insn.rex_prefix.byte_count;
  parts.vex = insn.vex_prefix.byte_count;
  parts.opcode = insn.opcode.byte_count;
  parts.modrm = insn.modrm.byte_count;
  parts.sib = insn.sib.byte_count;
  parts.displacement = insn.displacement.byte_count;
  parts.immediate = insn.immediate.byte_count;
  parts.immediate2 = insn.immediate2.byte_count;
  parts.operand_bytes = insn.operand_bytes;
  parts.address_bytes = insn.address_bytes;
  // The record keeps a memory offset in its immediate counts: 4 and 4 become displacement 8 with
  // both immediates 0. The sum has to be taken before the counts are cleared.
  if (insn.attribute & boot::attribute_memory_offset) {
    parts.displacement = parts.immediate + parts.immediate2;
    parts.immediate = parts.immediate2 = 0;
  }
  // Halves of 4 and 4 become one immediate of 8. Other kinds keep two counts, since their second
  // immediate is a separate value.
  unsigned kind = boot::immediate_kind_of(insn.attribute);
  if ((kind == boot::immediate_operand || kind == boot::immediate_qword_halves) &&
      parts.immediate2 != 0 && !(insn.attribute & boot::attribute_memory_offset)) {
    parts.immediate += parts.immediate2;
    parts.immediate2 = 0;
  }
  return parts;
}

std::string hex_bytes(const uint8_t* bytes, int count) {
  std::string out;
  char text[4];
  for (int i = 0; i < count; i++) {
    snprintf(text, sizeof text, i ? " %02x" : "%02x", bytes[i]);
    out += text;
  }
  return out;
}

}  // namespace decoder_test

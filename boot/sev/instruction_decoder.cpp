// x86 instruction decoder; see instruction_decoder.h. Every read checks the
// distance to `end` first, so a buffer that ends at an unmapped page is safe.
#include "instruction_decoder.h"

#include "instruction_attributes.h"

namespace boot {
namespace {

// The two 5-byte emulation prefixes: UD2 followed by "xen" or "kvm".
constexpr uint8_t emulation_prefix_xen[5] = {0x0f, 0x0b, 0x78, 0x65, 0x6e};
constexpr uint8_t emulation_prefix_kvm[5] = {0x0f, 0x0b, 0x6b, 0x76, 0x6d};

// Looks ahead without consuming: next_byte stays put, so the caller can still decide that the byte
// belongs to a later part. With 3 bytes left, offset 2 succeeds and offset 3 fails.
bool peek(const decoded_instruction* insn, int offset, uint8_t* byte) {
  if (insn->end - insn->next_byte <= offset) return false;
  *byte = insn->next_byte[offset];
  return true;
}

// Takes `count` (1, 2 or 4) little-endian bytes into a field, sign-extending
// the shorter forms to 32 bits.
bool take_signed(decoded_instruction* insn, int count, decoder_field* field) {
  // The test comes before any write, so a short buffer leaves both the field and next_byte as they
  // were.
  if (insn->end - insn->next_byte < count) return false;
  const uint8_t* p = insn->next_byte;
  int32_t value;
  if (count == 1) {
    value = static_cast<int8_t>(p[0]);
  } else if (count == 2) {
    // Going through int16_t makes bit 15 the sign: the bytes 80 ff join to 0xff80 and are stored
    // as -128.
    value = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  } else {
    value = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                 (static_cast<uint32_t>(p[2]) << 16) |
                                 (static_cast<uint32_t>(p[3]) << 24));
  }
  field->value = value;
  // Adds to the count instead of setting it, so it relies on decoder_init having cleared the
  // record.
  field->byte_count = static_cast<uint8_t>(field->byte_count + count);
  insn->next_byte += count;
  return true;
}

bool take_byte(decoded_instruction* insn, decoder_field* field) {
  if (insn->end - insn->next_byte < 1) return false;
  field->value = *insn->next_byte++;
  field->byte_count = 1;
  return true;
}

// Unlike take_signed this zero-extends: a far-pointer selector is not a signed number, so the
// value stays within 0 to 65535.
bool take_unsigned16(decoded_instruction* insn, decoder_field* field) {
  if (insn->end - insn->next_byte < 2) return false;
  field->value = insn->next_byte[0] | (insn->next_byte[1] << 8);
  field->byte_count = 2;
  insn->next_byte += 2;
  return true;
}

// Running out of bytes counts as no match, not as an error: a buffer holding just 0f 0b 78 65 goes
// on to be decoded as an ordinary UD2.
bool matches_at_next_byte(const decoded_instruction* insn, const uint8_t (&sequence)[5]) {
  for (int i = 0; i < 5; i++) {
    uint8_t byte;
    if (!peek(insn, i, &byte) || byte != sequence[i]) return false;
  }
  return true;
}

unsigned prefix_id_of_byte(uint8_t byte) { return prefix_id_of(primary_attributes[byte]); }

bool is_legacy_prefix(uint8_t byte) {
  unsigned id = prefix_id_of_byte(byte);
  // A range test, which relies on the legacy prefix ids being numbered without gaps, with the
  // operand-size id lowest.
  return id >= prefix_operand_size && id <= last_legacy_prefix_id;
}

// Clears the attribute word so that no flags of the refused opcode remain. Bytes already consumed
// stay consumed.
int reject(decoded_instruction* insn) {
  insn->attribute = 0;
  return decode_invalid;
}

// Step 5 of the prefix decoding: a VEX, EVEX or XOP prefix at next_byte.
int decode_vector_prefix(decoded_instruction* insn, uint8_t first) {
  decoder_field& vex = insn->vex_prefix;
  unsigned id = prefix_id_of_byte(first);
  // Returning 0 here means "no vector prefix", not an error. Callers tell the cases apart by
  // vex_prefix, which stays zero unless a prefix was taken.
  if (id != prefix_vex2 && id != prefix_vex3 && id != prefix_evex && id != prefix_xop) return 0;
  uint8_t second;
  if (!peek(insn, 1, &second)) return decode_no_data;
  // In 32-bit code the same first bytes also start older instructions, where the second byte is a
  // ModRM. Those need a memory operand, so mod 3 marks the vector prefix.
  bool register_form = (second & 0xc0) == 0xc0;
  if (id == prefix_xop) {
    // With ModRM.reg 0 the byte is POP Ev; in 32-bit code only the register
    // form can be XOP.
    if ((second & 0x38) == 0) return 0;
    if (!insn->is_64bit && !register_form) return 0;
  } else if (!insn->is_64bit && !register_form) {
    return 0;  // LDS, LES, BOUND with a memory operand
  }
  int count = id == prefix_evex ? 4 : id == prefix_vex2 ? 2 : 3;
  // A two-byte VEX has no third byte, so one is made from the second, whose low seven bits have
  // the same layout. Clearing bit 7 makes W read as 0: c5 f8 is recorded as c5 f8 78 00, with
  // byte_count still 2.
  uint8_t bytes[4] = {first, second, static_cast<uint8_t>(second & 0x7f), 0};
  for (int i = 2; i < count; i++) {
    if (!peek(insn, i, &bytes[i])) return decode_no_data;
  }
  // Reached only when the whole prefix is present, so a truncated one leaves vex_prefix zero and
  // next_byte unmoved.
  for (int i = 0; i < 4; i++) vex.bytes[i] = bytes[i];
  vex.byte_count = static_cast<uint8_t>(count);
  insn->next_byte += count;
  // W selects 64-bit operands in 64-bit code only. A two-byte VEX cannot carry W.
  if (count > 2 && insn->is_64bit && (bytes[2] & 0x80)) insn->operand_bytes = 8;
  return 0;
}

}  // namespace

void decoder_init(decoded_instruction* insn, const void* buffer, int buffer_length, bool is_64bit) {
  *insn = decoded_instruction{};
  // The limit counts from the start of the buffer, so a leading 5-byte emulation prefix leaves at
  // most 10 bytes for the instruction itself.
  int length = buffer_length < 0 ? 0 : buffer_length > max_instruction_length ? max_instruction_length
                                                                              : buffer_length;
  insn->start = insn->next_byte = static_cast<const uint8_t*>(buffer);
  insn->end = insn->start + length;
  insn->is_64bit = is_64bit ? 1 : 0;
  // Defaults that the prefix and opcode steps change later; the displacement and immediate widths
  // depend on the final values.
  insn->operand_bytes = 4;
  insn->address_bytes = is_64bit ? 8 : 4;
}

int last_prefix_id(const decoded_instruction* insn) {
  const decoder_field& vex = insn->vex_prefix;
  // pp sits in the low two bits of the last payload byte in a two-byte VEX, and of the third byte
  // in the longer forms. For c5 f9 the result is 1, the operand-size kind.
  if (vex.value != 0) return (vex.byte_count == 2 ? vex.bytes[1] : vex.bytes[2]) & 3;
  uint8_t last = insn->prefixes.bytes[3];
  return last ? prefix_kind(last) : 0;
}

int decode_prefixes(decoded_instruction* insn) {
  if (matches_at_next_byte(insn, emulation_prefix_xen) ||
      matches_at_next_byte(insn, emulation_prefix_kvm)) {
    // next_byte moves but start does not, so these five bytes are part of the final length.
    insn->emulation_prefix_length = 5;
    insn->next_byte += 5;
  }

  decoder_field& prefixes = insn->prefixes;
  uint8_t byte;
  if (!peek(insn, 0, &byte)) return decode_no_data;
  int stored = 0;
  uint8_t last = 0;
  // Leaves the loop with `byte` holding the first byte that is not consumed; the REX and vector
  // tests below start from it.
  while (is_legacy_prefix(byte)) {
    bool repeat = false;
    for (int i = 0; i < stored; i++) {
      if (prefixes.bytes[i] == byte) repeat = true;
    }
    // Only the first copy of a prefix is stored and toggles a size. For 66 66 the operand size
    // becomes 2 and stays 2; toggling twice would wrongly restore 4. The repeat still counts in
    // byte_count and as the last prefix.
    if (!repeat) {
      if (stored == 4) break;  // a fifth distinct prefix is decoded as the opcode
      prefixes.bytes[stored++] = byte;
      unsigned id = prefix_id_of_byte(byte);
      // The XOR switches between the two sizes of the mode: 8 and 4 with 12, 4 and 2 with 6.
      if (id == prefix_address_size) insn->address_bytes ^= insn->is_64bit ? 12 : 6;
      if (id == prefix_operand_size) insn->operand_bytes ^= 6;
    }
    prefixes.byte_count++;
    insn->next_byte++;
    last = byte;
    if (!peek(insn, 0, &byte)) return decode_no_data;
  }

  // Slot 3 names the prefix that came last; the byte it displaces keeps a slot.
  if (prefixes.byte_count != 0 && last != prefixes.bytes[3]) {
    uint8_t displaced = prefixes.bytes[3];
    if (displaced) {
      for (int i = 0; i < stored; i++) {
        if (prefixes.bytes[i] == last) prefixes.bytes[i] = displaced;
      }
    }
    prefixes.bytes[3] = last;
  }

  decoder_field& rex = insn->rex_prefix;
  // Set even when no REX follows: `decoded` means the step has run, while byte_count tells whether
  // the part exists.
  rex.decoded = 1;
  if (insn->is_64bit) {
    unsigned id = prefix_id_of_byte(byte);
    if (id == prefix_rex) {
      // Nothing after a REX prefix is a prefix: it ends the prefix decoding.
      rex.value = byte;
      rex.byte_count = 1;
      insn->next_byte++;
      // Runs after the legacy prefixes, so REX.W overrides the 2 that an operand-size prefix
      // selected.
      if (byte & 0x08) insn->operand_bytes = 8;
      if (!peek(insn, 0, &byte)) return decode_no_data;
      // Marks the vector prefix as looked for and absent; decode_vector_prefix is not called on
      // this path.
      insn->vex_prefix.decoded = 1;
      prefixes.decoded = 1;
      return decode_ok;
    }
    if (id == prefix_rex2) {
      uint8_t payload;
      if (!peek(insn, 1, &payload)) return decode_no_data;
      rex.bytes[0] = byte;
      rex.bytes[1] = payload;
      rex.byte_count = 2;
      insn->next_byte += 2;
      if (payload & 0x08) insn->operand_bytes = 8;
      insn->vex_prefix.decoded = 1;
      prefixes.decoded = 1;
      return decode_ok;
    }
  }

  int result = decode_vector_prefix(insn, byte);
  if (result != 0) return result;
  insn->vex_prefix.decoded = 1;
  prefixes.decoded = 1;
  return decode_ok;
}

int decode_prefixes_once(decoded_instruction* insn) {
  return insn->prefixes.decoded ? decode_ok : decode_prefixes(insn);
}

// Finds the attribute word that steers all later steps, by one of three routes: the vector
// prefix's map field, the REX2 map bit, or the escape bytes in the opcode itself. Under the first
// two the opcode is a single byte, because the prefix already names the map.
int decode_opcode(decoded_instruction* insn) {
  if (!insn->prefixes.decoded) {
    int result = decode_prefixes(insn);
    if (result != 0) return result;
  }
  decoder_field& opcode = insn->opcode;
  uint8_t byte;
  if (!peek(insn, 0, &byte)) return decode_no_data;
  opcode.bytes[0] = byte;
  opcode.byte_count = 1;
  insn->next_byte++;

  const decoder_field& vex = insn->vex_prefix;
  if (vex.value != 0) {
    if (prefix_id_of_byte(vex.bytes[0]) == prefix_xop) {
      insn->attribute = xop_attribute(byte, vex.bytes[1] & 0x1f);
      if (!(insn->attribute & attribute_vex_allowed)) return reject(insn);
    } else {
      unsigned map, pp;
      bool w;
      if (vex.byte_count == 2) {
        // The two-byte form has no map field and implies map 1, the 0f map.
        map = 1;
        pp = vex.bytes[1] & 3;
        w = false;
      } else {
        // EVEX has three map bits here, the three-byte VEX five; a wider mask would take in other
        // EVEX fields.
        map = vex.bytes[1] & (vex.byte_count == 4 ? 0x07 : 0x1f);
        pp = vex.bytes[2] & 3;
        w = (vex.bytes[2] & 0x80) != 0;
      }
      insn->attribute = vex_attribute(byte, map, pp);
      // For these opcodes pp 1 acts as the operand-size prefix does on legacy ones, unless W asks
      // for 64 bits.
      if ((insn->attribute & attribute_evex_scalable) && !w && pp == 1) insn->operand_bytes = 2;
      if ((insn->attribute & attribute_evex_only) && vex.byte_count != 4) return reject(insn);
      // A group opcode passes without the VEX flag because its real attributes depend on
      // ModRM.reg; decode_modrm repeats the test once it has them.
      if (!(insn->attribute & attribute_vex_allowed) && group_id_of(insn->attribute) == 0)
        return reject(insn);
    }
  } else if (insn->rex_prefix.byte_count == 2) {
    // REX2.M0 selects the 0F map; REX2 has no three-byte maps.
    if (insn->rex_prefix.bytes[1] & 0x80)
      insn->attribute = escape_attribute(byte, last_prefix_id(insn), attribute_escape(1));
    else
      insn->attribute = primary_attributes[byte];
  } else {
    insn->attribute = primary_attributes[byte];
    if (insn->is_64bit && (insn->attribute & attribute_invalid_in_64bit)) {
      // Reported as a one-byte opcode that the caller can recognise.
      insn->attribute = attribute_invalid_in_64bit;
      opcode.decoded = 1;
      return decode_ok;
    }
    // Each escape byte leads to another table. For 0f 38 f0, 0f and 38 are both escapes and f0 is
    // the third byte, where the limit ends the loop.
    while (escape_id_of(insn->attribute) != 0 && opcode.byte_count < 3) {
      if (!peek(insn, 0, &byte)) return decode_no_data;
      opcode.bytes[opcode.byte_count++] = byte;
      insn->next_byte++;
      insn->attribute = escape_attribute(byte, last_prefix_id(insn), insn->attribute);
    }
    // This branch has no vector prefix, so an entry that exists only under VEX or EVEX is not an
    // instruction here.
    if (insn->attribute & (attribute_vex_only | attribute_evex_only)) return reject(insn);
  }
  opcode.decoded = 1;
  return decode_ok;
}

int decode_opcode_once(decoded_instruction* insn) {
  if (insn->opcode.decoded) return decode_ok;
  if (!insn->prefixes.decoded && decode_prefixes(insn) != 0) return decode_no_data;
  return decode_opcode(insn);
}

int decode_modrm(decoded_instruction* insn) {
  if (insn->modrm.decoded) return decode_ok;
  int result = decode_opcode_once(insn);
  if (result != 0) return result;
  if (insn->attribute & attribute_has_modrm) {
    if (!take_byte(insn, &insn->modrm)) return decode_no_data;
    if (group_id_of(insn->attribute) != 0) {
      // The opcode's attribute only names the group; the ModRM byte and the last prefix pick the
      // member. The result replaces the word, so immediates follow the member, not the group.
      insn->attribute = group_attribute(insn->modrm.bytes[0], last_prefix_id(insn), insn->attribute);
      if (insn->vex_prefix.value != 0 && !(insn->attribute & attribute_vex_allowed))
        return reject(insn);
    }
  }
  // Default-64-bit instructions: 66h still selects 16 bits, as AMD64 defines
  // it for every such instruction (near branches included).
  if (insn->is_64bit && (insn->attribute & attribute_force_64bit) && insn->operand_bytes != 2)
    insn->operand_bytes = 8;
  insn->modrm.decoded = 1;
  return decode_ok;
}

int decode_sib(decoded_instruction* insn) {
  if (insn->sib.decoded) return decode_ok;
  int result = decode_modrm(insn);
  if (result != 0) return result;
  // 16-bit addressing has no SIB byte. Otherwise r/m 4 with a memory operand means one follows.
  if (insn->modrm.byte_count != 0 && insn->address_bytes != 2) {
    uint8_t modrm = insn->modrm.bytes[0];
    if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
      if (!take_byte(insn, &insn->sib)) return decode_no_data;
    }
  }
  insn->sib.decoded = 1;
  return decode_ok;
}

int decode_displacement(decoded_instruction* insn) {
  if (insn->displacement.decoded) return decode_ok;
  if (!insn->sib.decoded) {
    int result = decode_sib(insn);
    if (result != 0) return result;
  }
  if (insn->modrm.byte_count != 0) {
    uint8_t modrm = insn->modrm.bytes[0];
    unsigned mod = modrm >> 6, rm = modrm & 7;
    // Without a SIB the base reads as 0, which keeps the base test below from matching.
    unsigned base = insn->sib.byte_count ? insn->sib.bytes[0] & 7 : 0;
    int count = 0;
    if (mod == 3) {
      count = 0;
    } else if (mod == 1) {
      count = 1;
    } else if (insn->address_bytes == 2) {
      // With 16-bit addresses, mod 0 and r/m 6 mean a bare 16-bit address instead of a register.
      count = (mod == 2 || rm == 6) ? 2 : 0;
    } else {
      // In mod 0, r/m 5 or SIB base 5 means a 32-bit displacement without that base register.
      // ModRM 04 with SIB 25 therefore takes 4 bytes. Mod 1 was handled above, so base 5 with an
      // 8-bit displacement does not get here.
      count = (mod == 2 || rm == 5 || base == 5) ? 4 : 0;
    }
    if (count != 0 && !take_signed(insn, count, &insn->displacement)) return decode_no_data;
  }
  insn->displacement.decoded = 1;
  return decode_ok;
}

// Widths come from the attribute word and the operand or address size, so the earlier steps must
// have finished. An immediate that exists only in an opcode's legacy form is skipped under a
// vector prefix.
int decode_immediates(decoded_instruction* insn) {
  uint32_t attribute = insn->attribute;
  decoder_field& first = insn->immediate;
  decoder_field& second = insn->immediate2;
  if (attribute & attribute_memory_offset) {
    // The offset is an address, so its width follows address_bytes and not the operand size.
    switch (insn->address_bytes) {
      case 2:
        if (!take_signed(insn, 2, &first)) return decode_no_data;
        break;
      case 4:
        if (!take_signed(insn, 4, &first)) return decode_no_data;
        break;
      case 8:
        // Both halves are stored as signed values. Code joining them must convert the low half to
        // uint32_t first, or its sign would spill into the high half.
        if (!take_signed(insn, 4, &first) || !take_signed(insn, 4, &second)) return decode_no_data;
        break;
      default:
        return decode_no_data;
    }
    second.decoded = 1;
  } else if (!((attribute & attribute_legacy_immediate) && insn->vex_prefix.value != 0)) {
    switch (immediate_kind_of(attribute)) {
      case immediate_none:
        break;
      case immediate_byte:
        if (!take_signed(insn, 1, &first)) return decode_no_data;
        break;
      case immediate_word:
        if (!take_signed(insn, 2, &first)) return decode_no_data;
        break;
      case immediate_dword:
        if (!take_signed(insn, 4, &first)) return decode_no_data;
        break;
      case immediate_qword_halves:
        if (!take_signed(insn, 4, &first) || !take_signed(insn, 4, &second)) return decode_no_data;
        break;
      // The offset comes first in memory, then the 16-bit selector. No form with an 8-byte operand
      // size is accepted.
      case immediate_far_pointer:
        if (insn->operand_bytes == 2) {
          if (!take_signed(insn, 2, &first)) return decode_no_data;
        } else if (insn->operand_bytes == 4) {
          if (!take_signed(insn, 4, &first)) return decode_no_data;
        } else {
          return decode_no_data;
        }
        if (!take_unsigned16(insn, &second)) return decode_no_data;
        second.decoded = 1;
        break;
      case immediate_operand_max4:
        // A 64-bit operand still has only 4 immediate bytes, which take_signed keeps as a signed
        // 32-bit value.
        if (insn->operand_bytes == 4 || insn->operand_bytes == 8) {
          if (!take_signed(insn, 4, &first)) return decode_no_data;
        } else if (insn->operand_bytes == 2) {
          if (!take_signed(insn, 2, &first)) return decode_no_data;
        } else {
          return decode_no_data;
        }
        break;
      case immediate_operand:
        if (insn->operand_bytes == 2) {
          if (!take_signed(insn, 2, &first)) return decode_no_data;
        } else if (insn->operand_bytes == 4) {
          if (!take_signed(insn, 4, &first)) return decode_no_data;
        } else if (insn->operand_bytes == 8) {
          if (!take_signed(insn, 4, &first) || !take_signed(insn, 4, &second)) return decode_no_data;
        } else {
          return decode_no_data;
        }
        second.decoded = 1;
        break;
    }
    if (attribute & attribute_second_imm8) {
      // ENTER has this shape: c8 10 00 01 gives 16 in the first immediate and 1 in the second.
      if (!take_signed(insn, 1, &second)) return decode_no_data;
    }
  }
  first.decoded = 1;
  return decode_ok;
}

int decode_immediates_once(decoded_instruction* insn) {
  if (insn->immediate.decoded) return decode_ok;
  int result = decode_displacement(insn);
  if (result != 0) return result;
  return decode_immediates(insn);
}

int decode_length(decoded_instruction* insn) {
  // A finished instruction has at least an opcode byte, so 0 can stand for "not computed yet".
  if (insn->length != 0) return decode_ok;
  if (!insn->immediate.decoded) {
    int result = decode_displacement(insn);
    if (result != 0) return result;
    // decode_immediates fails only with decode_no_data, so nothing is lost by returning that
    // constant. The displacement step can also report decode_invalid, hence its result is passed
    // on.
    if (decode_immediates(insn) != 0) return decode_no_data;
  }
  insn->length = static_cast<uint8_t>(insn->next_byte - insn->start);
  return decode_ok;
}

int decode_instruction(decoded_instruction* insn, const void* buffer, int buffer_length, int mode) {
  decoder_init(insn, buffer, buffer_length, mode == decode_mode_64bit || mode == decode_mode_loader);
  int result = decode_length(insn);
  if (result != 0) return result;
  bool complete = insn->opcode.decoded && insn->modrm.decoded && insn->sib.decoded &&
                  insn->displacement.decoded && insn->immediate.decoded;
  return complete ? decode_ok : decode_invalid;
}

bool is_rip_relative(decoded_instruction* insn) {
  // May advance the decoding as far as ModRM; a failure there is reported as false.
  if (!insn->is_64bit || decode_modrm(insn) != 0) return false;
  // The mask keeps mod and r/m and drops reg: ModRM 0d gives 05 and matches, while 45 has mod 1
  // and does not.
  return insn->modrm.byte_count != 0 && (insn->modrm.bytes[0] & 0xc7) == 0x05;
}

bool has_rep_prefix(decoded_instruction* insn) {
  if (decode_prefixes_once(insn) != 0) return false;
  for (int i = 0; i < 4; i++) {
    uint8_t byte = insn->prefixes.bytes[i];
    // Slots fill from 0, so an empty one ends the list. A lone f3 is stored in slots 0 and 3 and
    // is found before the gap.
    if (byte == 0) break;
    if (byte == 0xf2 || byte == 0xf3) return true;
  }
  return false;
}

}  // namespace boot

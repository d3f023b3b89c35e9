// libFuzzer target for the instruction decoder: arbitrary bytes, decoded as
// 32-bit or 64-bit code (chosen by the first input byte) from a heap buffer of
// exactly the remaining size, so that any read past `end` is an ASan report.
// A successful decoding must account for every byte of its length part by
// part, each part must hold the bytes it was taken from, and decoding just
// those `length` bytes again must give the same record; a failed one returns
// -61 or -22 and nothing else.
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "instruction_attributes.h"
#include "instruction_decoder.h"

namespace {

[[noreturn]] void fail(const char* what, const uint8_t* bytes, size_t size, int value = 0) {
  std::fprintf(stderr, "instruction decoder fuzzer: %s (%d); bytes:", what, value);
  for (size_t i = 0; i < size && i < 16; ++i) std::fprintf(stderr, " %02x", bytes[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool is_legacy_prefix_byte(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
      return true;
    default:
      return false;
  }
}

int32_t little_endian(const uint8_t* p, int count, bool sign_extend) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v |= uint32_t(p[i]) << (8 * i);
  if (sign_extend && count < 4) {
    uint32_t sign = 1u << (8 * count - 1);
    v = (v ^ sign) - sign;
  }
  return int32_t(v);
}

bool valid_value_size(uint8_t count) { return count == 0 || count == 1 || count == 2 || count == 4; }

// Everything a successful decoding of `size` bytes at `bytes` must satisfy.
void check_success(const boot::decoded_instruction& insn, const uint8_t* bytes, size_t size, bool is_64bit) {
  auto check = [&](bool ok, const char* what, int value = 0) {
    if (!ok) fail(what, bytes, size, value);
  };
  size_t given = size < boot::max_instruction_length ? size : boot::max_instruction_length;
  check(insn.length >= 1 && insn.length <= boot::max_instruction_length, "length out of 1..15", insn.length);
  check(insn.length <= given, "length beyond the bytes given", insn.length);
  check(insn.start == bytes && insn.end == bytes + given, "buffer bounds changed");
  check(insn.next_byte == bytes + insn.length, "next_byte is not start + length", int(insn.next_byte - bytes));
  check(insn.is_64bit == (is_64bit ? 1 : 0), "mode flag");
  check(insn.operand_bytes == 2 || insn.operand_bytes == 4 || insn.operand_bytes == 8, "operand size",
        insn.operand_bytes);
  check(is_64bit || insn.operand_bytes != 8, "64-bit operand in 32-bit code");
  check(is_64bit ? (insn.address_bytes == 4 || insn.address_bytes == 8)
                 : (insn.address_bytes == 2 || insn.address_bytes == 4),
        "address size", insn.address_bytes);

  // Walk the parts in their fixed order; each must hold the bytes it took.
  size_t at = 0;
  check(insn.emulation_prefix_length == 0 || insn.emulation_prefix_length == 5, "emulation prefix length",
        insn.emulation_prefix_length);
  if (insn.emulation_prefix_length == 5)
    check(bytes[0] == 0x0f && bytes[1] == 0x0b &&
              (std::memcmp(bytes + 2, "xen", 3) == 0 || std::memcmp(bytes + 2, "kvm", 3) == 0),
          "emulation prefix without its bytes");
  at += size_t(insn.emulation_prefix_length);

  // Legacy prefixes: up to four distinct ones in slots 0-3 by first
  // appearance, slot 3 then overwritten with the last one (the byte it
  // displaces moving into the last one's slot when all four are in use).
  const boot::decoder_field& prefixes = insn.prefixes;
  check(prefixes.byte_count <= boot::max_instruction_length, "prefix count", prefixes.byte_count);
  check(at + prefixes.byte_count <= insn.length, "prefixes past the length");
  uint8_t distinct[boot::max_instruction_length];
  int distinct_count = 0;
  for (size_t i = at; i < at + prefixes.byte_count; ++i) {
    check(is_legacy_prefix_byte(bytes[i]), "prefix part holds a non-prefix byte", bytes[i]);
    bool seen = false;
    for (int k = 0; k < distinct_count; ++k) seen |= distinct[k] == bytes[i];
    if (!seen) distinct[distinct_count++] = bytes[i];
  }
  check(distinct_count <= 4, "more than four distinct prefixes", distinct_count);
  if (prefixes.byte_count == 0) {
    check(prefixes.value == 0, "prefix slots without prefixes");
  } else {
    check(prefixes.bytes[3] == bytes[at + prefixes.byte_count - 1], "slot 3 is not the last prefix");
    if (distinct_count < 4) {
      for (int k = 0; k < 3; ++k)
        check(prefixes.bytes[k] == (k < distinct_count ? distinct[k] : 0), "prefix slot", k);
    } else {
      for (int k = 0; k < 4; ++k) {
        int found = 0;
        for (int j = 0; j < 4; ++j) found += prefixes.bytes[j] == distinct[k];
        check(found == 1, "prefix slots are not the four distinct prefixes", distinct[k]);
      }
    }
  }
  at += prefixes.byte_count;

  const boot::decoder_field& rex = insn.rex_prefix;
  const boot::decoder_field& vex = insn.vex_prefix;
  check(rex.byte_count <= 2, "REX size", rex.byte_count);
  check(is_64bit || rex.byte_count == 0, "REX in 32-bit code");
  check(rex.byte_count == 0 || vex.byte_count == 0, "REX and VEX together");
  if (rex.byte_count == 0) check(rex.value == 0, "REX value without REX");
  if (rex.byte_count == 1) {
    check((bytes[at] & 0xf0) == 0x40 && rex.value == bytes[at], "REX part does not hold the REX byte", bytes[at]);
    if (rex.value & 0x08) check(insn.operand_bytes == 8, "REX.W without 64-bit operands");
  }
  if (rex.byte_count == 2) {
    check(bytes[at] == 0xd5 && rex.bytes[0] == 0xd5 && rex.bytes[1] == bytes[at + 1], "REX2 part");
    if (rex.bytes[1] & 0x08) check(insn.operand_bytes == 8, "REX2.W without 64-bit operands");
  }
  at += rex.byte_count;

  if (vex.byte_count == 0) {
    check(vex.value == 0, "VEX value without VEX");
  } else {
    uint8_t first = bytes[at];
    int expected = first == 0xc5 ? 2 : first == 0xc4 || first == 0x8f ? 3 : first == 0x62 ? 4 : -1;
    check(vex.byte_count == expected, "VEX size does not match its first byte", vex.byte_count);
    check(vex.bytes[0] == first && vex.bytes[1] == bytes[at + 1], "VEX bytes");
    if (vex.byte_count == 2) check(vex.bytes[2] == (bytes[at + 1] & 0x7f) && vex.bytes[3] == 0, "VEX2 bytes");
    else
      for (int k = 2; k < vex.byte_count; ++k) check(vex.bytes[k] == bytes[at + k], "VEX bytes", k);
    check(is_64bit || (bytes[at + 1] & 0xc0) == 0xc0, "VEX in 32-bit code with a memory ModRM");
    if (vex.byte_count == 3 && first == 0x8f) check((bytes[at + 1] & 0x38) != 0, "XOP with map below 8");
  }
  at += vex.byte_count;

  const boot::decoder_field& opcode = insn.opcode;
  check(opcode.decoded && opcode.byte_count >= 1 && opcode.byte_count <= 3, "opcode size", opcode.byte_count);
  for (int k = 0; k < opcode.byte_count; ++k) check(opcode.bytes[k] == bytes[at + k], "opcode bytes", k);
  at += opcode.byte_count;

  check(insn.modrm.byte_count <= 1 && insn.sib.byte_count <= 1, "ModRM/SIB size");
  if (insn.modrm.byte_count) check(insn.modrm.value == bytes[at], "ModRM byte");
  at += insn.modrm.byte_count;
  if (insn.sib.byte_count) {
    uint8_t modrm = insn.modrm.bytes[0];
    check(insn.modrm.byte_count == 1 && (modrm >> 6) != 3 && (modrm & 7) == 4 && insn.address_bytes != 2,
          "SIB without a ModRM that asks for one");
    check(insn.sib.value == bytes[at], "SIB byte");
  }
  at += insn.sib.byte_count;

  const boot::decoder_field& displacement = insn.displacement;
  check(valid_value_size(displacement.byte_count), "displacement size", displacement.byte_count);
  check(displacement.byte_count == 0 || insn.modrm.byte_count == 1, "displacement without ModRM");
  if (displacement.byte_count)
    check(at + displacement.byte_count <= insn.length &&
              displacement.value == little_endian(bytes + at, displacement.byte_count, true),
          "displacement value");
  at += displacement.byte_count;

  const boot::decoder_field& immediate = insn.immediate;
  const boot::decoder_field& immediate2 = insn.immediate2;
  check(valid_value_size(immediate.byte_count) && valid_value_size(immediate2.byte_count), "immediate size");
  if (immediate.byte_count)
    check(at + immediate.byte_count <= insn.length &&
              immediate.value == little_endian(bytes + at, immediate.byte_count, true),
          "immediate value");
  at += immediate.byte_count;
  if (immediate2.byte_count) {
    // A far pointer's selector is kept unsigned.
    bool ok = at + immediate2.byte_count <= insn.length &&
              (immediate2.value == little_endian(bytes + at, immediate2.byte_count, true) ||
               (immediate2.byte_count == 2 && immediate2.value == little_endian(bytes + at, 2, false)));
    check(ok, "second immediate value");
  }
  at += immediate2.byte_count;

  check(at == insn.length, "the parts do not add up to the length", int(at));

  // The queries agree with the record.
  boot::decoded_instruction copy = insn;
  bool rip = is_64bit && insn.modrm.byte_count == 1 && (insn.modrm.bytes[0] & 0xc7) == 0x05;
  check(boot::is_rip_relative(&copy) == rip, "is_rip_relative");
  bool rep = false;
  for (int k = 0; k < 4 && prefixes.bytes[k]; ++k) rep |= prefixes.bytes[k] == 0xf2 || prefixes.bytes[k] == 0xf3;
  check(boot::has_rep_prefix(&copy) == rep, "has_rep_prefix");
  int id = boot::last_prefix_id(&insn);
  check(id >= 0 && id <= 3, "last_prefix_id", id);
}

// Compares two records apart from their buffer pointers.
bool same_parts(const boot::decoded_instruction& a, const boot::decoded_instruction& b) {
  const boot::decoder_field* fa = &a.prefixes;
  const boot::decoder_field* fb = &b.prefixes;
  for (int k = 0; k < 9; ++k)
    if (std::memcmp(&fa[k], &fb[k], sizeof fa[k]) != 0) return false;
  return a.emulation_prefix_length == b.emulation_prefix_length && a.attribute == b.attribute &&
         a.operand_bytes == b.operand_bytes && a.address_bytes == b.address_bytes && a.length == b.length &&
         a.is_64bit == b.is_64bit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boot::decoder_tables_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Bit 0 picks the mode; now and then the loader's mode or an unknown one.
  int mode = data[0] & 1;
  if ((data[0] & 0x0e) == 0x0e) mode = (data[0] & 0x10) ? boot::decode_mode_loader : 7;
  bool is_64bit = mode == boot::decode_mode_64bit || mode == boot::decode_mode_loader;
  std::vector<uint8_t> bytes(data + 1, data + size);
  bytes.shrink_to_fit();
  const uint8_t* buffer = bytes.empty() ? nullptr : bytes.data();

  boot::decoded_instruction insn;
  int result = boot::decode_instruction(&insn, buffer, int(bytes.size()), mode);
  if (result != boot::decode_ok) {
    if (result != boot::decode_no_data && result != boot::decode_invalid)
      fail("unexpected result", buffer, bytes.size(), result);
    return 0;
  }
  check_success(insn, buffer, bytes.size(), is_64bit);

  // The instruction's own bytes alone, in a buffer of exactly that size,
  // decode to the same record: nothing past the instruction is looked at.
  std::vector<uint8_t> exact(buffer, buffer + insn.length);
  exact.shrink_to_fit();
  boot::decoded_instruction again;
  if (boot::decode_instruction(&again, exact.data(), int(exact.size()), mode) != boot::decode_ok ||
      !same_parts(insn, again))
    fail("the instruction's bytes alone decode differently", buffer, insn.length);
  return 0;
}

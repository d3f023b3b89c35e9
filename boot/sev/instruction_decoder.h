// x86 instruction decoder: splits one instruction of at most 15 bytes into its
// parts (legacy prefixes, REX/REX2, VEX/EVEX/XOP, opcode, ModRM, SIB,
// displacement, immediates), records the operand and address sizes the
// prefixes select and computes the length. It never reads outside
// [start, end) and never writes outside its result record. Used by the
// communication-exception handler to emulate and step over the faulting
// instruction; decoder_tables_init must have run before the first decoding.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

// One decoded part of an instruction.
struct decoder_field {
  union {
    int32_t value;     // signed, sign-extended where the part is shorter
    uint8_t bytes[4];  // or the raw bytes, byte 0 first
  };
  uint8_t decoded;     // the step for this part has run (also when absent)
  uint8_t byte_count;  // instruction bytes the part took, 0 when absent
};
static_assert(sizeof(decoder_field) == 8, "decoder_field layout");

struct decoded_instruction {
  decoder_field prefixes;      // legacy prefixes; byte 3 = the last prefix byte
  decoder_field rex_prefix;    // REX (1 byte) or REX2 (D5h and its payload)
  decoder_field vex_prefix;    // VEX/EVEX/XOP, prefix byte first; 0 = none
  decoder_field opcode;        // one to three opcode bytes
  decoder_field modrm;
  decoder_field sib;
  decoder_field displacement;  // sign-extended to 32 bits
  decoder_field immediate;     // first immediate, or low half of moffs/imm64
  decoder_field immediate2;    // high half, far-pointer selector or extra imm8
  int32_t emulation_prefix_length;  // 5 after an emulation prefix, else 0
  uint32_t attribute;          // attribute word after the opcode/ModRM steps
  uint8_t operand_bytes;       // 2, 4 or 8
  uint8_t address_bytes;       // 2, 4 or 8
  uint8_t length;              // instruction length incl. emulation prefix
  uint8_t is_64bit;
  const uint8_t* start;        // first byte of the buffer
  const uint8_t* end;          // one past the last byte that may be read
  const uint8_t* next_byte;    // first byte not yet consumed
};

// Results.
constexpr int decode_ok = 0;
constexpr int decode_no_data = -61;  // runs past end, or an impossible immediate size
constexpr int decode_invalid = -22;  // breaks an encoding rule

// Modes of decode_instruction; any other value decodes as 32-bit code.
constexpr int decode_mode_32bit = 0;
constexpr int decode_mode_64bit = 1;
constexpr int decode_mode_loader = 2;  // the mode the loader runs in: 64-bit

constexpr int max_instruction_length = 15;

// Prepares a record for the buffer (at most the first 15 bytes are used; a
// negative length counts as 0).
void decoder_init(decoded_instruction* insn, const void* buffer, int buffer_length, bool is_64bit);
// Decodes one whole instruction.
int decode_instruction(decoded_instruction* insn, const void* buffer, int buffer_length, int mode);

// The steps, in their fixed order. decode_prefixes, decode_opcode and
// decode_immediates decode from next_byte unconditionally; the others return
// 0 at once when their part is decoded and run the earlier steps first.
int decode_prefixes(decoded_instruction* insn);
int decode_prefixes_once(decoded_instruction* insn);
int decode_opcode(decoded_instruction* insn);
int decode_opcode_once(decoded_instruction* insn);
int decode_modrm(decoded_instruction* insn);
int decode_sib(decoded_instruction* insn);
int decode_displacement(decoded_instruction* insn);
int decode_immediates(decoded_instruction* insn);
int decode_immediates_once(decoded_instruction* insn);
int decode_length(decoded_instruction* insn);

// 64-bit code whose ModRM selects RIP-relative addressing (mod 0, r/m 5).
bool is_rip_relative(decoded_instruction* insn);
// An F2h or F3h among the recorded legacy prefixes.
bool has_rep_prefix(decoded_instruction* insn);

// The last-prefix id that selects variant tables: the pp field under
// VEX/EVEX/XOP, else the kind of the last legacy prefix.
int last_prefix_id(const decoded_instruction* insn);

}  // namespace boot

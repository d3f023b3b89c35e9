// The parts of a decoded instruction in a form both the decoder under test and
// the reference disassembler can express, so that they compare field by field.
#pragma once

#include <stdint.h>

#include <string>

#include "instruction_decoder.h"

namespace decoder_test {

struct instruction_parts {
  int length = 0;
  int legacy_prefixes = 0;  // legacy prefix bytes, repeats included
  int rex = 0;              // REX bytes (0 or 1)
  int vex = 0;              // VEX/EVEX/XOP prefix bytes
  int opcode = 0;           // opcode bytes, escapes included
  int modrm = 0;
  int sib = 0;
  int displacement = 0;     // bytes; a memory offset (A0-A3) counts here
  int immediate = 0;        // bytes of the first immediate
  int immediate2 = 0;       // bytes of the second immediate
  int operand_bytes = 0;
  int address_bytes = 0;

  bool operator==(const instruction_parts&) const = default;
};

std::string describe(const instruction_parts& parts);
// Names the fields in which two sets of parts differ ("length opcode ...").
std::string differing_fields(const instruction_parts& a, const instruction_parts& b);

// The decoder's record in the common form: a memory offset counts as a
// displacement, and an 8-byte immediate read in two halves as one immediate.
instruction_parts decoder_parts(const boot::decoded_instruction& insn);

std::string hex_bytes(const uint8_t* bytes, int count);

}  // namespace decoder_test

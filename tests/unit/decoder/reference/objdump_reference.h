// The second reference: objdump (binutils), which knows some encodings newer
// than the first. It exposes only the instruction length, so that is all that
// is compared with it.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace decoder_test {

using instruction_buffer = std::array<uint8_t, 15>;

struct objdump_answer {
  bool known = false;  // objdump decoded an instruction (not "(bad)")
  int length = 0;
  std::string text;
};

// Disassembles every buffer on its own, with one objdump run for all of them.
std::vector<objdump_answer> objdump_decode(const std::vector<instruction_buffer>& buffers, bool is_64bit);

}  // namespace decoder_test

// The reference disassembler (Zydis, Debian package libzydis-dev) behind the
// common parts form.
#pragma once

#include <Zydis/Zydis.h>

#include "reference/instruction_parts.h"

namespace decoder_test {

struct reference_result {
  bool ok = false;
  ZyanStatus status = 0;
  instruction_parts parts;
  ZydisDecodedInstruction insn{};
  ZydisDecoderContext context{};
};

class zydis_reference {
 public:
  // AMD branch semantics: 66h gives near branches 16-bit operands and
  // immediates, as on the AMD64 processors the decoder serves.
  explicit zydis_reference(bool is_64bit);
  reference_result decode(const uint8_t* bytes, int count) const;

 private:
  ZydisDecoder decoder_;
};

const char* reference_status_name(ZyanStatus status);

}  // namespace decoder_test

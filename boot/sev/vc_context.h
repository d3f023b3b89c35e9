// The working record of one communication exception (#VC), in the smallest
// form the instruction decoder needs.
#pragma once

#include <stdint.h>

#include "instruction_decoder.h"
#include "paging/boot_regs.h"

namespace boot {

struct vc_context {
  boot_regs* regs;               // the interrupted context
  decoded_instruction insn;      // the faulting instruction
  uint64_t fault_vector;         // exception the hypervisor asks to forward
  uint64_t fault_error_code;     // its error code
};

// Result of vc_decode_at_ip when the instruction cannot be decoded.
constexpr int vc_decode_failed = 3;

// Copies 15 bytes from the saved instruction pointer and decodes them as
// 64-bit code into ctx->insn. 0 on success, else vc_decode_failed.
int vc_decode_at_ip(vc_context* ctx);

}  // namespace boot

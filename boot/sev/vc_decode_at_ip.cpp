// Decoding the instruction that raised a communication exception.
#include "vc_context.h"

namespace boot {

int vc_decode_at_ip(vc_context* ctx) {
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(ctx->regs->rip);
  uint8_t buffer[max_instruction_length];
  for (int i = 0; i < max_instruction_length; i++) buffer[i] = ip[i];
  decoded_instruction* insn = &ctx->insn;
  int result = decode_instruction(insn, buffer, max_instruction_length, decode_mode_64bit);
  // The record must not keep pointers into this stack frame: point it at the
  // instruction itself, whose 15 bytes were just read.
  insn->start = ip;
  insn->end = ip + (insn->end - buffer);
  insn->next_byte = ip + (insn->next_byte - buffer);
  return result == decode_ok ? 0 : vc_decode_failed;
}

}  // namespace boot

// Port I/O under SEV-ES: IN, OUT, INS and OUTS emulated through the GHCB page.
// String forms move their data through the page's shared buffer, at most one
// buffer's worth per exception.
#include "decompressor/memory.h"
#include "sev/ghcb.h"
#include "sev/instruction_decoder.h"
#include "sev/vc_handlers.h"

namespace boot {

namespace {

constexpr uint64_t direction_flag = 1u << 10;

enum class port_form { immediate, dx, string };

struct port_instruction {
  port_form form;
  bool in;
  bool byte_sized;
};

// The one-byte opcodes of the port instructions.
bool classify(uint8_t opcode, port_instruction* out) {
  switch (opcode & 0xfe) {
    case 0xe4: *out = {port_form::immediate, true, false}; break;
    case 0xe6: *out = {port_form::immediate, false, false}; break;
    case 0xec: *out = {port_form::dx, true, false}; break;
    case 0xee: *out = {port_form::dx, false, false}; break;
    case 0x6c: *out = {port_form::string, true, false}; break;
    case 0x6e: *out = {port_form::string, false, false}; break;
    default: return false;
  }
  out->byte_sized = (opcode & 1) == 0;
  return true;
}

uint64_t low_bits_mask(uint64_t size) { return size == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1; }

void copy_elements(uint8_t* buffer, uint64_t memory, uint64_t count, uint64_t size, bool downwards,
                   bool to_buffer) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t address = downwards ? memory - i * size : memory + i * size;
    auto* element = reinterpret_cast<uint8_t*>(address);
    if (to_buffer)
      memcpy(buffer + i * size, element, size);
    else
      memcpy(element, buffer + i * size, size);
  }
}

}  // namespace

bool ioio_exit_info(vc_context* ctx, uint64_t* exit_info_1) {
  decoded_instruction* insn = &ctx->insn;
  port_instruction op;
  // VEX-encoded and escaped opcodes share these byte values but move no port data.
  if (insn->vex_prefix.value != 0 || insn->opcode.byte_count != 1 || !classify(insn->opcode.bytes[0], &op))
    return false;

  uint64_t info = op.in ? ioio::direction_in : 0;
  if (op.form == port_form::string) {
    info |= ioio::string;
    info |= (op.in ? ioio::segment_es : ioio::segment_ds) << ioio::segment_shift;
  }
  if (has_rep_prefix(insn)) info |= ioio::repeat;
  if (op.byte_sized)
    info |= ioio::data_8;
  else
    info |= insn->operand_bytes == 2 ? ioio::data_16 : ioio::data_32;
  switch (insn->address_bytes) {
    case 2: info |= ioio::address_16; break;
    case 4: info |= ioio::address_32; break;
    case 8: info |= ioio::address_64; break;
  }
  // The immediate is stored sign-extended: port 0x80 must not become 0xff80.
  uint64_t port = op.form == port_form::immediate ? uint64_t(uint8_t(insn->immediate.bytes[0]))
                                                  : ctx->regs->rdx & 0xffff;
  *exit_info_1 = info | port << ioio::port_shift;
  return true;
}

vc_resume vc_handle_ioio(uint8_t* ghcb, vc_context* ctx) {
  uint64_t info;
  if (!ioio_exit_info(ctx, &info)) vc_terminate();
  boot_regs* regs = ctx->regs;
  bool in = (info & ioio::direction_in) != 0;
  uint64_t size = (info & ioio::data_8) ? 1 : (info & ioio::data_16) ? 2 : 4;
  uint64_t mask = low_bits_mask(size);

  if ((info & ioio::string) == 0) {
    ghcb_set_field(ghcb, ghcb_field::rax, in ? 0 : regs->rax & mask);
    if (ghcb_hv_call(ghcb, ctx, exit_ioio, info, 0) != ghcb_result_ok) vc_terminate();
    if (in) {
      if (!ghcb_field_valid(ghcb, ghcb_field::rax)) vc_terminate();
      uint64_t value = ghcb_get_field(ghcb, ghcb_field::rax) & mask;
      // A 32-bit register write clears bits 63:32; 8- and 16-bit ones keep the rest.
      regs->rax = size == 4 ? value : (regs->rax & ~mask) | value;
    }
    return vc_resume::next;
  }

  bool repeated = (info & ioio::repeat) != 0;
  bool downwards = (regs->rflags & direction_flag) != 0;
  uint64_t capacity = ghcb_field::shared_buffer_size / size;
  // The count is the register the repetition tests, all of it: a count taken
  // from a narrower part could stay 0 while RCX is not, and the instruction
  // would run again for ever.
  uint64_t count = repeated ? (regs->rcx < capacity ? regs->rcx : capacity) : 1;
  uint8_t* buffer = ghcb + ghcb_field::shared_buffer;

  ghcb_set_field(ghcb, ghcb_field::scratch, reinterpret_cast<uint64_t>(buffer));
  if (!in) copy_elements(buffer, regs->rsi, count, size, downwards, true);
  if (ghcb_hv_call(ghcb, ctx, exit_ioio, info, count) != ghcb_result_ok) vc_terminate();
  if (in) copy_elements(buffer, regs->rdi, count, size, downwards, false);

  uint64_t moved = count * size;
  uint64_t& pointer = in ? regs->rdi : regs->rsi;
  pointer = downwards ? pointer - moved : pointer + moved;

  if (repeated) {
    regs->rcx -= count;
    if (regs->rcx != 0) return vc_resume::again;
  }
  return vc_resume::next;
}

}  // namespace boot

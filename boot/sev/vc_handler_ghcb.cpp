// The communication-exception handler of the decompressor's run on an SEV-ES
// guest: decodes the faulting instruction and emulates CPUID, port I/O, RDTSC
// and RDTSCP through the GHCB page. Anything else ends the boot.
#include "decompressor/cpu_features.h"
#include "decompressor/memory.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/instruction_decoder.h"
#include "sev/paging_hooks.h"
#include "sev/sev_guest.h"
#include "sev/vc_handlers.h"

namespace boot {

namespace {

constexpr uint64_t first_exception_exit = 0x40;
constexpr uint64_t last_exception_exit = 0x5f;

constexpr uint32_t xsave_leaf = 0xd;
constexpr uint32_t xsave_compacted_subleaf = 1;

constexpr uint64_t page_size = 4096;

// The emulation prefixes the decoder looks for in front of an instruction.
constexpr uint8_t emulation_prefixes[2][5] = {{0x0f, 0x0b, 0x78, 0x65, 0x6e},
                                               {0x0f, 0x0b, 0x6b, 0x76, 0x6d}};

bool cut_emulation_prefix(const uint8_t* bytes, uint64_t count) {
  if (count >= sizeof emulation_prefixes[0]) return false;
  for (const auto& prefix : emulation_prefixes) {
    uint64_t i = 0;
    while (i < count && bytes[i] == prefix[i]) ++i;
    if (i == count) return true;
  }
  return false;
}

bool opcode_is(const decoded_instruction& insn, uint8_t first, uint8_t second) {
  return insn.opcode.byte_count == 2 && insn.opcode.bytes[0] == first && insn.opcode.bytes[1] == second;
}

// The time-stamp answer: EDX:EAX, and ECX for RDTSCP.
bool time_stamp_valid(const uint8_t* ghcb, bool with_rcx) {
  return ghcb_field_valid(ghcb, ghcb_field::rax) && ghcb_field_valid(ghcb, ghcb_field::rdx) &&
         (!with_rcx || ghcb_field_valid(ghcb, ghcb_field::rcx));
}

void handle_cpuid(uint8_t* ghcb, vc_context* ctx) {
  boot_regs* regs = ctx->regs;
  if (!opcode_is(ctx->insn, 0x0f, 0xa2)) vc_terminate();

  cpuid_leaf_record record{uint32_t(regs->rax), uint32_t(regs->rcx), 0, 0, 0, 0};
  ghcb_cpuid_context cpuid_context{ghcb, ctx};
  int result = cpuid_from_table(cpuid_callback_ghcb, &cpuid_context, &record);
  if (result == 0) {
    regs->rax = record.eax;
    regs->rbx = record.ebx;
    regs->rcx = record.ecx;
    regs->rdx = record.edx;
    return;
  }
  if (result != cpuid_no_table) vc_terminate();

  // The feature test may execute CPUID itself the first time (the features
  // are read on first use), and that CPUID comes back here and uses the page.
  // So it runs before this request fills the page, which is then invalidated
  // again: nothing a nested exception left behind may pass as this request's.
  bool send_xss = record.leaf == xsave_leaf && record.subleaf == xsave_compacted_subleaf &&
                  cpu_has_feature(feature_shadow_stack);
  ghcb_invalidate(ghcb);

  uint64_t answer[4];
  if (!ghcb_cpuid_call(ghcb, ctx, regs->rax, regs->rcx, send_xss, answer)) vc_terminate();
  regs->rax = answer[0];
  regs->rbx = answer[1];
  regs->rcx = answer[2];
  regs->rdx = answer[3];
}

void handle_time_stamp(uint8_t* ghcb, vc_context* ctx, uint64_t exit_code) {
  const decoded_instruction& insn = ctx->insn;
  bool rdtscp = exit_code == exit_rdtscp;
  bool matches = rdtscp ? opcode_is(insn, 0x0f, 0x01) && insn.modrm.byte_count == 1 &&
                              insn.modrm.bytes[0] == 0xf9
                        : opcode_is(insn, 0x0f, 0x31);
  if (!matches) vc_terminate();
  // A Secure TSC guest must not take its time from the hypervisor.
  if (guest_encryption_status & sev_status_secure_tsc) vc_terminate();
  if (ghcb_hv_call(ghcb, ctx, exit_code, 0, 0) != ghcb_result_ok) vc_terminate();
  if (!time_stamp_valid(ghcb, rdtscp)) vc_terminate();
  boot_regs* regs = ctx->regs;
  regs->rax = ghcb_get_field(ghcb, ghcb_field::rax);
  regs->rdx = ghcb_get_field(ghcb, ghcb_field::rdx);
  if (rdtscp) regs->rcx = ghcb_get_field(ghcb, ghcb_field::rcx);
}

}  // namespace

int vc_fetch_instruction(vc_context* ctx, uint8_t* buffer) {
  const auto* ip = reinterpret_cast<const uint8_t*>(ctx->regs->rip);
  // The instruction may end just before a page that is not mapped: read up to
  // the page's end first and cross it only when the instruction goes on (the
  // decoder ran out of bytes, or the bytes may begin an emulation prefix).
  uint64_t available = page_size - (ctx->regs->rip & (page_size - 1));
  if (available > uint64_t(max_instruction_length)) available = max_instruction_length;
  memcpy(buffer, ip, available);
  int result = decode_instruction(&ctx->insn, buffer, int(available), decode_mode_64bit);
  if (available < uint64_t(max_instruction_length) &&
      (result == decode_no_data || cut_emulation_prefix(buffer, available))) {
    memcpy(buffer + available, ip + available, max_instruction_length - available);
    result = decode_instruction(&ctx->insn, buffer, max_instruction_length, decode_mode_64bit);
  }
  return result;
}

extern "C" void vc_handler_ghcb(boot_regs* regs, uint64_t exit_code) {
  if (boot_ghcb == 0 && !ghcb_init()) vc_terminate();
  auto* ghcb = reinterpret_cast<uint8_t*>(boot_ghcb);
  ghcb_invalidate(ghcb);
  vc_context ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.regs = regs;

  if (exit_code >= first_exception_exit && exit_code <= last_exception_exit) vc_terminate();

  uint8_t instruction[max_instruction_length];
  if (vc_fetch_instruction(&ctx, instruction) != decode_ok) vc_terminate();

  vc_resume resume = vc_resume::next;
  switch (exit_code) {
    case exit_cpuid:
      handle_cpuid(ghcb, &ctx);
      break;
    case exit_ioio:
      resume = vc_handle_ioio(ghcb, &ctx);
      break;
    case exit_rdtsc:
    case exit_rdtscp:
      handle_time_stamp(ghcb, &ctx, exit_code);
      break;
    default:
      vc_terminate();
  }
  if (resume == vc_resume::next) regs->rip += ctx.insn.length;
}

}  // namespace boot

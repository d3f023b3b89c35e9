// The loader's GHCB page: its fields, its set-up and retirement, and calls to
// the hypervisor through it.
#include "arch/cpu.h"
#include "arch/msr.h"
#include "arch/sev_instructions.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/memory.h"
#include "paging/identity_tables.h"
#include "paging/page_table_format.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/instruction_attributes.h"
#include "sev/sev_guest.h"

namespace boot {

extern "C" {
uint64_t boot_ghcb;
alignas(4096) uint8_t boot_ghcb_page[4096];
}

namespace {

using u64_alias [[gnu::may_alias]] = uint64_t;
using u32_alias [[gnu::may_alias]] = uint32_t;
using u16_alias [[gnu::may_alias]] = uint16_t;

u64_alias& word_at(uint8_t* ghcb, size_t offset) { return *reinterpret_cast<u64_alias*>(ghcb + offset); }
u64_alias* valid_bitmap(uint8_t* ghcb) { return reinterpret_cast<u64_alias*>(ghcb + ghcb_field::valid_bitmap); }

// The exception the hypervisor may ask the guest to take (exit information 2).
constexpr uint64_t event_valid = 1ull << 31;
constexpr uint64_t event_has_error_code = 1ull << 11;
constexpr uint64_t event_type_exception = 3;
constexpr uint64_t vector_invalid_opcode = 6;
constexpr uint64_t vector_general_protection = 13;

}  // namespace

void ghcb_invalidate(uint8_t* ghcb) {
  word_at(ghcb, ghcb_field::exit_code) = 0;
  valid_bitmap(ghcb)[0] = 0;
  valid_bitmap(ghcb)[1] = 0;
}

void ghcb_set_field(uint8_t* ghcb, size_t offset, uint64_t value) {
  word_at(ghcb, offset) = value;
  size_t bit = offset / 8;
  valid_bitmap(ghcb)[bit / 64] |= 1ull << (bit % 64);
}

uint64_t ghcb_get_field(const uint8_t* ghcb, size_t offset) {
  return word_at(const_cast<uint8_t*>(ghcb), offset);
}

bool ghcb_field_valid(const uint8_t* ghcb, size_t offset) {
  size_t bit = offset / 8;
  return (valid_bitmap(const_cast<uint8_t*>(ghcb))[bit / 64] >> (bit % 64)) & 1;
}

bool ghcb_init() {
  uint64_t page = reinterpret_cast<uint64_t>(boot_ghcb_page);
  // On an SNP guest the page-table edit also makes the page shared.
  if (page_clear_encryption(page) != 0) return false;
  // Cleared under the new mapping: what the page held before reads as noise now.
  memset(boot_ghcb_page, 0, sizeof(boot_ghcb_page));
  boot_ghcb = page;
  decoder_tables_init();
  if (guest_encryption_status & sev_status_snp) ghcb_register_gpa(page);
  return true;
}

void ghcb_release() {
  if (boot_ghcb == 0) return;
  // The kernel will need random numbers it can trust; on an SEV-ES guest the
  // hypervisor's must not be those.
  sev_es_require_rdrand();
  boot_ghcb = 0;
  uint64_t page = reinterpret_cast<uint64_t>(boot_ghcb_page);
  if (page_set_encryption(page) != 0) fatal_error("Can't map GHCB page encrypted");
  if (page_clear_present(page) != 0) fatal_error("Can't unmap GHCB page");
}

bool is_ghcb_page(uint64_t address) {
  return (address & ~page_offset_mask) == reinterpret_cast<uint64_t>(boot_ghcb_page);
}

int ghcb_hv_call(uint8_t* ghcb, vc_context* ctx, uint64_t exit_code, uint64_t exit_info_1,
                 uint64_t exit_info_2) {
  *reinterpret_cast<u32_alias*>(ghcb + ghcb_field::usage) = 0;
  *reinterpret_cast<u16_alias*>(ghcb + ghcb_field::protocol_version) = ghcb_protocol_version;
  ghcb_set_field(ghcb, ghcb_field::exit_code, exit_code);
  ghcb_set_field(ghcb, ghcb_field::exit_info_1, exit_info_1);
  ghcb_set_field(ghcb, ghcb_field::exit_info_2, exit_info_2);
  // An MSR-protocol request may have left its own value in the MSR.
  arch::write_msr(msr_ghcb, reinterpret_cast<uint64_t>(ghcb));
  arch::vmgexit();
  return ghcb_check_result(ghcb, ctx);
}

int ghcb_check_result(const uint8_t* ghcb, vc_context* ctx) {
  uint32_t info1 = uint32_t(ghcb_get_field(ghcb, ghcb_field::exit_info_1));
  if (info1 == 0) return ghcb_result_ok;
  if (info1 != 1) return ghcb_result_hv_error;
  uint64_t event = ghcb_get_field(ghcb, ghcb_field::exit_info_2);
  uint64_t vector = event & 0xff;
  uint64_t type = (event >> 8) & 7;
  if (!(event & event_valid) || type != event_type_exception ||
      (vector != vector_general_protection && vector != vector_invalid_opcode))
    return ghcb_result_hv_error;
  ctx->fault_vector = vector;
  if (event & event_has_error_code) ctx->fault_error_code = event >> 32;
  return ghcb_result_forward_exception;
}

void ghcb_page_termination(uint8_t* ghcb, uint32_t reason_set, uint32_t reason_code, uint64_t extra) {
  ghcb_invalidate(ghcb);
  ghcb_set_field(ghcb, ghcb_field::exit_code, exit_termination);
  ghcb_set_field(ghcb, ghcb_field::exit_info_1, uint64_t(reason_set & 0xf) | uint64_t(reason_code & 0xff) << 4);
  ghcb_set_field(ghcb, ghcb_field::exit_info_2, extra);
  arch::write_msr(msr_ghcb, reinterpret_cast<uint64_t>(ghcb));
  arch::vmgexit();
  arch::halt_forever();
}

void cpuid_callback_ghcb(void* context, cpuid_leaf_record* record) {
  // Everything between filling the page and reading the answer must stay free
  // of CPUID: on this guest a CPUID raises a communication exception whose
  // handler would invalidate and reuse this very page. Hence no feature query
  // here; CR4 and XCR0 are read directly.
  auto* cpuid_context = static_cast<ghcb_cpuid_context*>(context);
  uint64_t answer[4];
  if (!ghcb_cpuid_call(cpuid_context->ghcb, cpuid_context->ctx, record->leaf, record->subleaf, false, answer))
    request_termination(reason_set_loader, term_cpuid_hv_failed);
  record->eax = uint32_t(answer[0]);
  record->ebx = uint32_t(answer[1]);
  record->ecx = uint32_t(answer[2]);
  record->edx = uint32_t(answer[3]);
}

bool ghcb_cpuid_call(uint8_t* ghcb, vc_context* ctx, uint64_t rax, uint64_t rcx, bool send_xss, uint64_t answer[4]) {
  ghcb_set_field(ghcb, ghcb_field::rax, rax);
  ghcb_set_field(ghcb, ghcb_field::rcx, rcx);
  ghcb_set_field(ghcb, ghcb_field::xcr0, enabled_xcr0());
  if (send_xss) ghcb_set_field(ghcb, ghcb_field::xss, arch::read_msr(msr_xss));
  if (ghcb_hv_call(ghcb, ctx, exit_cpuid, 0, 0) != ghcb_result_ok) return false;
  if (!ghcb_field_valid(ghcb, ghcb_field::rax) || !ghcb_field_valid(ghcb, ghcb_field::rbx) ||
      !ghcb_field_valid(ghcb, ghcb_field::rcx) || !ghcb_field_valid(ghcb, ghcb_field::rdx))
    return false;
  answer[0] = ghcb_get_field(ghcb, ghcb_field::rax);
  answer[1] = ghcb_get_field(ghcb, ghcb_field::rbx);
  answer[2] = ghcb_get_field(ghcb, ghcb_field::rcx);
  answer[3] = ghcb_get_field(ghcb, ghcb_field::rdx);
  return true;
}

bool sev_es_require_rdrand() {
  if (cpu_has_feature(feature_rdrand)) return true;
  fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
}

}  // namespace boot

// Calls to the secure VM service module (SVSM) that runs at VMPL 0, through
// its calling area and the MSR protocol's run-at-VMPL request, and page
// validation through it for a guest that cannot execute PVALIDATE itself.
#include <stdint.h>

#include "arch/control_registers.h"
#include "arch/msr.h"
#include "arch/sev_instructions.h"
#include "paging/page_table_format.h"
#include "sev/ghcb.h"
#include "sev/page_state.h"

namespace boot {

namespace {

constexpr uint64_t interrupt_flag = 1u << 9;

}  // namespace

int svsm_status_to_errno(const svsm_call_record* record) {
  switch (record->rax_out) {
    case 0: return svsm_call_done;
    case svsm_result_incomplete:
    case svsm_result_busy: return svsm_call_again;
    default: return svsm_call_failed;
  }
}

int svsm_call_via_msr(svsm_call_record* record) {
  uint64_t saved = arch::read_msr(msr_ghcb);
  // Target VMPL 0 (bits 39:32).
  arch::write_msr(msr_ghcb, ghcb_msr_run_vmpl_request);

  // The SVSM clears the flag when it takes the call, so a flag still set means
  // the call was never made; it is taken back as 0, so the next call finds it
  // clear either way.
  uint8_t pending = 0;
  svsm_call_via_ghcb(record, &pending);

  uint64_t response = arch::read_msr(msr_ghcb);
  arch::write_msr(msr_ghcb, saved);

  if (pending != 0) return svsm_call_failed;
  if ((response & ghcb_msr_code_mask) != ghcb_msr_run_vmpl_response || (response >> 32) != 0)
    return svsm_call_failed;
  return svsm_status_to_errno(record);
}

void svsm_call_via_ghcb(svsm_call_record* record, uint8_t* pending) {
  arch::svsm_registers registers{record->rax_in, record->rcx_in, record->rdx_in, record->r8_in, record->r9_in};
  record->calling_area[svsm_area::call_pending] = 1;
  arch::vmgexit_with_registers(registers);
  // Taken back atomically, with *PENDING left in its place.
  *pending = arch::exchange_byte(&record->calling_area[svsm_area::call_pending], *pending);
  record->rax_out = registers.rax;
  record->rcx_out = registers.rcx;
  record->rdx_out = registers.rdx;
  record->r8_out = registers.r8;
  record->r9_out = registers.r9;
}

void svsm_validate_4k(uint64_t pa, bool validate, uint64_t calling_area_va, uint64_t calling_area_pa) {
  svsm_call_record record{};
  // Nothing may use the calling area between the request and its answer.
  uint64_t flags = arch::save_flags_and_disable_interrupts();

  auto* area = reinterpret_cast<volatile uint8_t*>(calling_area_va);
  // Entry count 1, next entry 0, in one store.
  *reinterpret_cast<volatile uint32_t*>(area + svsm_area::entry_count) = 1;
  *reinterpret_cast<volatile uint64_t*>(area + svsm_area::entry0) =
      (pa & ~page_offset_mask) | (validate ? svsm_area::entry_validate : 0);

  record.calling_area = area;
  record.rax_in = svsm_core_pvalidate;
  record.rcx_in = calling_area_pa + svsm_area::request;

  int result;
  do {
    result = svsm_call_via_msr(&record);
  } while (result == svsm_call_again);
  if (result != svsm_call_done) request_termination(reason_set_loader, term_validation_failed);

  if (flags & interrupt_flag) arch::restore_flags(flags);
}

}  // namespace boot

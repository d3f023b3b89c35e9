// SEV-SNP page-state changes of single 4 KiB pages. A page is given up
// (rescinded) before the hypervisor makes it shared, and taken (validated) only
// after the hypervisor has made it private: a validated page must never be
// shared, and only a private page can be validated.
#include <stdint.h>

#include "arch/msr.h"
#include "arch/sev_instructions.h"
#include "sev/ghcb.h"
#include "sev/page_state.h"
#include "sev/paging_hooks.h"
#include "sev/sev.h"
#include "sev/sev_guest.h"

namespace boot {

namespace {

constexpr uint64_t page_size = 4096;
constexpr uint64_t psc_operation_mask = 0x00f0000000000000;
constexpr uint64_t psc_frame_mask = 0x000ffffffffff000;

void pvalidate_or_terminate(uint64_t va, bool validate) {
  arch::pvalidate_result result = arch::pvalidate(va, false, validate);
  // A set carry means the page already was in the state asked for: the guest's
  // idea of its pages is wrong, and going on would hide it.
  if (result.status != arch::rmp_success || result.unchanged)
    request_termination(reason_set_loader, term_validation_failed);
}

void change_validation(uint64_t va, uint64_t pa, const page_state_request& request, bool validate) {
  if (snp_vmpl == 0)
    pvalidate_or_terminate(va, validate);
  else
    svsm_validate_4k(pa, validate, request.calling_area_va, request.calling_area_pa);
}

void hypervisor_page_state_change(uint64_t pa, uint32_t operation) {
  uint64_t saved = arch::read_msr(msr_ghcb);
  uint64_t response = ghcb_msr_exchange(((uint64_t(operation) << 52) & psc_operation_mask) |
                                        (pa & psc_frame_mask) | ghcb_msr_page_state_request);
  // Bits 31:12 of the response carry nothing; 63:32 are the error code.
  if ((response & ghcb_msr_code_mask) != ghcb_msr_page_state_response || (response >> 32) != 0)
    request_termination(reason_set_loader, term_page_state_refused);
  arch::write_msr(msr_ghcb, saved);
}

page_state_request request_for(uint32_t operation) {
  return {operation, svsm_caa_address, svsm_caa_address};
}

bool snp_enabled() { return (guest_encryption_status & sev_status_snp) != 0; }

}  // namespace

void set_page_state_4k(uint64_t va, uint64_t pa, const page_state_request& request) {
  bool make_private = request.operation == page_state_private;
  if (!make_private) change_validation(va, pa, request, false);
  hypervisor_page_state_change(pa, request.operation);
  if (make_private) {
    change_validation(va, pa, request, true);
    // Where the platform asks for it, the first accesses after validation
    // touch both ends of the page.
    if (validate_needs_touch) {
      (void)*reinterpret_cast<volatile const uint8_t*>(va);
      (void)*reinterpret_cast<volatile const uint8_t*>(va + page_size - 1);
    }
  }
}

void snp_page_make_private(uint64_t page) {
  if (!snp_enabled()) return;
  set_page_state_4k(page, page, request_for(page_state_private));
}

void snp_page_make_shared(uint64_t page) {
  if (!snp_enabled()) return;
  set_page_state_4k(page, page, request_for(page_state_shared));
}

void snp_range_make_private(uint64_t start, uint64_t end) {
  // From the page holding START: an unaligned start must neither miss the page
  // that holds END - 1 nor touch a page not yet validated.
  // The loop ends after the last page of the address space too, where the
  // next page address would wrap to 0.
  for (uint64_t page = start & ~(page_size - 1); page < end; page += page_size) {
    set_page_state_4k(page, page, request_for(page_state_private));
    if (page == ~(page_size - 1)) break;
  }
}

}  // namespace boot

// SEV-SNP page-state changes: a 4 KiB page becomes private (encrypted and
// validated by the guest) or shared with the hypervisor. The hypervisor changes
// the page's reverse-map entry on the MSR protocol's request; the guest
// validates or rescinds the page itself with PVALIDATE at VMPL 0, or asks the
// secure VM service module (SVSM) through its calling area at any other VMPL.
#pragma once

#include <stdint.h>

namespace boot {

// Operations of the page-state-change request.
inline constexpr uint32_t page_state_private = 1;
inline constexpr uint32_t page_state_shared = 2;

struct page_state_request {
  uint32_t operation;        // page_state_private or page_state_shared
  uint64_t calling_area_va;  // where the loader writes the SVSM calling area
  uint64_t calling_area_pa;  // the calling area's address handed to the SVSM
};

// Layout of the SVSM calling area (one 4 KiB page) and the page-validation
// request the loader places in it, at offset 8.
namespace svsm_area {
inline constexpr uint64_t call_pending = 0x00;  // u8
inline constexpr uint64_t request = 0x08;
inline constexpr uint64_t entry_count = 0x08;  // u16
inline constexpr uint64_t next_entry = 0x0a;   // u16
inline constexpr uint64_t entry0 = 0x10;       // u64
// Entry bits: 1:0 page size (0: 4 KiB), 2 validate, 63:12 frame.
inline constexpr uint64_t entry_validate = 1u << 2;
}  // namespace svsm_area

// Core protocol, call 1: validate or rescind the pages of a request.
inline constexpr uint64_t svsm_core_pvalidate = 1;
// SVSM results in RAX that ask the guest to make the call again.
inline constexpr uint64_t svsm_result_incomplete = 0x80000000;
inline constexpr uint64_t svsm_result_busy = 0x80000007;

// Results of an SVSM call.
inline constexpr int svsm_call_done = 0;
inline constexpr int svsm_call_again = -11;
inline constexpr int svsm_call_failed = -22;

struct svsm_call_record {
  volatile uint8_t* calling_area;
  uint64_t rax_in, rcx_in, rdx_in, r8_in, r9_in;
  uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};

// Changes the page at VA (physical PA) as REQUEST says, or ends the boot:
// termination (1, 1) when the hypervisor refuses, (1, 2) when validation fails.
void set_page_state_4k(uint64_t va, uint64_t pa, const page_state_request& request);

// Makes every page of [start, end) private again, e.g. to accept memory. The
// caller has made sure that the guest runs with SEV-SNP.
void snp_range_make_private(uint64_t start, uint64_t end);

// Validates (VALIDATE true) or rescinds one 4 KiB page through the SVSM, or
// ends the boot with termination (1, 2).
void svsm_validate_4k(uint64_t pa, bool validate, uint64_t calling_area_va, uint64_t calling_area_pa);

// One SVSM call through the MSR protocol's run-at-VMPL request:
// svsm_call_done, svsm_call_again or svsm_call_failed.
int svsm_call_via_msr(svsm_call_record* record);
// The result the SVSM gave in the record's output RAX, mapped as above.
int svsm_status_to_errno(const svsm_call_record* record);
// The bare call, for a caller that has already prepared the run-at-VMPL request
// (in the GHCB MSR, or in the GHCB page). After the call the calling area's call_pending holds
// *PENDING and *PENDING what call_pending held: non-zero when the SVSM did not
// take the call.
void svsm_call_via_ghcb(svsm_call_record* record, uint8_t* pending);

}  // namespace boot

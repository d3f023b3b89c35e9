// The GHCB MSR protocol: a request is written to the GHCB MSR, the guest exits
// with VMGEXIT and reads the hypervisor's response back from the same MSR.
#include "arch/cpu.h"
#include "arch/msr.h"
#include "arch/sev_instructions.h"
#include "boot/sections.h"
#include "paging/page_table_format.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"

namespace boot {

extern "C" {
// Negotiated by the detection before the head code moves the loader.
SURVIVES_COPY uint16_t ghcb_protocol_version = 0;
}

namespace {

constexpr uint16_t highest_guest_version = 2;

uint64_t response_code(uint64_t response) { return response & ghcb_msr_code_mask; }

}  // namespace

uint64_t ghcb_msr_exchange(uint64_t request) {
  arch::write_msr(msr_ghcb, request);
  arch::vmgexit();
  return arch::read_msr(msr_ghcb);
}

void request_termination(uint32_t reason_set, uint32_t reason_code) {
  uint64_t request = uint64_t(reason_set & 0xf) << 12 | uint64_t(reason_code & 0xff) << 16 |
                     ghcb_msr_termination_request;
  arch::write_msr(msr_ghcb, request);
  arch::vmgexit();
  // The hypervisor does not resume a terminated guest; should it do so anyway,
  // nothing here may run on.
  arch::halt_forever();
}

bool ghcb_negotiate_version() {
  uint64_t response = ghcb_msr_exchange(ghcb_msr_sev_info_request);
  if (response_code(response) != ghcb_msr_sev_info_response) return false;
  uint16_t highest = uint16_t(response >> 48);
  uint16_t lowest = uint16_t(response >> 32);
  if (highest == 0 || lowest > highest_guest_version) return false;
  uint16_t version = highest < highest_guest_version ? highest : highest_guest_version;
  // A range whose lowest version lies above its highest leaves nothing both
  // sides speak; a version below the hypervisor's lowest must not be chosen.
  if (version < lowest) return false;
  ghcb_protocol_version = version;
  return true;
}

uint64_t ghcb_msr_hv_features() {
  if (ghcb_protocol_version <= 1) return 0;
  uint64_t response = ghcb_msr_exchange(ghcb_msr_hv_features_request);
  if (response_code(response) != ghcb_msr_hv_features_response) return 0;
  return response >> 12;
}

void ghcb_register_gpa(uint64_t page) {
  uint64_t response = ghcb_msr_exchange((page & ~page_offset_mask) | ghcb_msr_register_request);
  if (response_code(response) != ghcb_msr_register_response || (response >> 12) != (page >> 12))
    request_termination(reason_set_loader, term_register_refused);
}

int ghcb_msr_cpuid_leaf(cpuid_leaf_record* record) {
  // The MSR request carries no sub-leaf: the hypervisor would answer for sub-leaf 0.
  if (record->subleaf != 0 && cpuid_leaf_has_subleaves(record->leaf)) return cpuid_inconsistent;
  uint32_t* registers[4] = {&record->eax, &record->ebx, &record->ecx, &record->edx};
  for (uint64_t index = 0; index < 4; ++index) {
    uint64_t response =
        ghcb_msr_exchange(uint64_t(record->leaf) << 32 | index << 30 | ghcb_msr_cpuid_request);
    if (response_code(response) != ghcb_msr_cpuid_response) return cpuid_hv_failed;
    *registers[index] = uint32_t(response >> 32);
  }
  return 0;
}

void cpuid_callback_msr(void*, cpuid_leaf_record* record) {
  if (ghcb_msr_cpuid_leaf(record) != 0) request_termination(reason_set_loader, term_cpuid_hv_failed);
}

}  // namespace boot

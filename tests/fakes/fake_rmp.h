// The SEV-SNP reverse map of the simulated machine, one entry per 4 KiB page:
// assigned to the guest (private) or not (shared), changed by the hypervisor's
// page-state-change request (MSR protocol 0x014), and validated or rescinded
// by PVALIDATE (the guest's at VMPL 0, or the SVSM's on the guest's behalf).
//
// Host tests run identity-mapped: a page's virtual and physical addresses are
// its host address. Pages the model has not seen are private and validated,
// as the firmware leaves the guest's memory.
//
// install() plugs the model into fake::sev (the PVALIDATE handler and the
// 0x014 handler); fake::reset_sev_machine() unplugs it, so call install()
// after every reset. Misuse the hardware would not allow, or that leaves the
// guest open to the hypervisor, is recorded in fake::sev.errors:
//   - PVALIDATE at a VMPL other than 0 (the guest must go through the SVSM);
//   - PVALIDATE of a 2 MiB page (not modelled) or of a shared page;
//   - a page made shared while it is still validated.
#pragma once

#include <stdint.h>

#include <map>

#include "arch/sev_instructions.h"

namespace fake {

struct rmp_entry {
  bool assigned = true;   // private to the guest
  bool validated = true;
};

struct rmp_model {
  // The VMPL the guest runs at; PVALIDATE is allowed only at 0.
  uint8_t guest_vmpl = 0;
  std::map<uint64_t, rmp_entry> entries;  // keyed by frame number (address >> 12)

  rmp_entry entry(uint64_t address) const;
  void set(uint64_t address, rmp_entry state) { entries[address >> 12] = state; }
  bool is_private(uint64_t address) const { return entry(address).assigned; }
  bool is_validated(uint64_t address) const { return entry(address).validated; }

  // PVALIDATE as executed at VMPL: 0 and the carry clear when the page's
  // validated state changed, the carry set when it already was the one asked.
  arch::pvalidate_result pvalidate(uint64_t address, bool large_page, bool validate, uint8_t vmpl);
  // The hypervisor's page-state change (operation 1 private, 2 shared): true
  // when done. Making a page private leaves it unvalidated.
  bool change_state(uint64_t address, uint32_t operation);

  void install();
};

extern rmp_model rmp;

// A fresh model (every page private and validated, guest at VMPL 0), not yet installed.
void reset_rmp();

}  // namespace fake

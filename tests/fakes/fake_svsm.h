// A secure VM service module (SVSM) for the simulated machine, running at
// VMPL 0 behind a calling area: it answers the MSR protocol's run-at-VMPL
// request (0x016) made by arch::vmgexit_with_registers, which is also defined
// here for the hosted build.
//
// On each call the module reads call_pending (it must be 1) and clears it,
// then answers RAX with the next scripted result; when the script is empty, or
// its next result is 0, it performs the request: core call 1 (RAX = 1, RCX =
// calling area + 8) validates or rescinds the request's 4 KiB entries in
// fake::rmp at VMPL 0. In the "not consumed" mode it touches nothing and
// leaves call_pending set, as a module that never ran the call would.
//
// install() plugs it into fake::sev (after fake::reset_sev_machine(), which
// unplugs it). Faults of the guest's calls go to fake::sev.errors. Each
// arch::vmgexit_with_registers adds "svsm_call RAX RCX RDX R8 R9" (the inputs)
// to fake::sev.log before its exit; sev.events({"svsm_call"}) selects them.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "arch/sev_instructions.h"

namespace fake {

struct svsm_call {
  arch::svsm_registers in;
  uint8_t call_pending;  // as the module found it
  uint32_t target_vmpl;  // of the run-at-VMPL request
  uint16_t entry_count;  // of the validation request, when RAX was 1
  uint16_t next_entry;
  std::vector<uint64_t> entries;
};

struct svsm_model {
  uint64_t calling_area = 0;      // address of the calling area the module uses
  std::deque<uint64_t> results;   // scripted RAX answers, taken in order
  bool consume = true;            // false: leave every call untaken
  // Whatever the module puts into RCX, RDX, R8, R9 on return.
  arch::svsm_registers returned{0, 0x5555, 0x6666, 0x7777, 0x8888};
  std::vector<svsm_call> calls;

  void install(uint64_t calling_area_address);
};

extern svsm_model svsm;

void reset_svsm();

}  // namespace fake

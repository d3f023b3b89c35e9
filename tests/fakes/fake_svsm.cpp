/*
 * Plays the module's side of a call made through vmgexit_with_registers. That function publishes
 * the caller's registers in call_registers and exits; the handler for request 0x016, serve_call,
 * then reads the calling area, does or refuses the work and writes the reply into the same
 * registers. The handler is reached only after svsm_model::install has registered it, and the
 * calling area address is used directly as a host pointer, so it must be mapped memory.
 */
#include "fake_svsm.h"

#include <string.h>

#include <string>

#include "arch/sev_instructions.h"
#include "fake_rmp.h"
#include "fake_sev_machine.h"

namespace fake {

svsm_model svsm;

namespace {

// The registers of the call being made; set only inside vmgexit_with_registers.
arch::svsm_registers* call_registers = nullptr;

constexpr uint64_t request_offset = 8;
// Two 8-byte headers precede the entries in the page, which leaves room for (4096 - 16) / 8 = 510.
constexpr uint16_t max_entries = (4096 - 16) / 8;
constexpr uint64_t result_unsupported_call = 0x80000002;
constexpr uint64_t result_invalid_parameter = 0x80000005;
constexpr uint64_t result_pvalidate_fail = 0x80001000;  // + the PVALIDATE status
constexpr uint64_t result_pvalidate_unchanged = 0x80001010;

void error(const std::string& message) { sev.errors.push_back("svsm: " + message); }

// Core call 1: the entries from next_entry on, in order; next_entry advances
// over each page done.
uint64_t validate_pages(uint8_t* request, svsm_call& call) {
  // This check has to precede the loop: serve_call copies at most max_entries entries, so a larger
  // count would index past the vector.
  if (call.entry_count > max_entries || call.next_entry > call.entry_count) {
    error("validation request with " + std::to_string(call.entry_count) + " entries, next " +
          std::to_string(call.next_entry));
    return result_invalid_parameter;
  }
  for (uint16_t index = call.next_entry; index < call.entry_count; ++index) {
    uint64_t entry = call.entries[index];
    // Bits 0 and 1 must be zero for a 4 KiB page, and bit 2 chooses the action: 0x5004 validates
    // page 0x5000, 0x5000 rescinds it.
    if ((entry & 3) != 0 || (entry & 0xff8) != 0) {
      error("validation entry " + hex_text(entry) + ": not a 4 KiB page or reserved bits set");
      return result_invalid_parameter;
    }
    arch::pvalidate_result result = rmp.pvalidate(entry & ~0xfffull, false, (entry >> 2) & 1, 0);
    if (result.status != arch::rmp_success) return result_pvalidate_fail + uint64_t(result.status);
    if (result.unchanged) return result_pvalidate_unchanged;
    uint16_t next = uint16_t(index + 1);
    // Stored only after a page succeeds, so on failure the request's next_entry still names the
    // entry that failed.
    memcpy(request + 2, &next, sizeof next);
  }
  return 0;
}

uint64_t serve_call(uint64_t request) {
  uint32_t target = note_run_vmpl_request(request);
  if (call_registers == nullptr) {
    error("run-at-VMPL request " + hex_text(request) + " without the call's registers");
    return 0x017;
  }
  arch::svsm_registers& registers = *call_registers;
  // The registers are copied into the record now because the reply overwrites them below.
  svsm_call call{registers, 0, target, 0, 0, {}};
  if (target != 0) error("run-at-VMPL request for VMPL " + std::to_string(target));
  auto* area = reinterpret_cast<volatile uint8_t*>(svsm.calling_area);
  call.call_pending = area[0];
  if (!svsm.consume) {
    // An untaken call is still recorded, with no entries, while the calling area and the registers
    // stay as they were.
    svsm.calls.push_back(call);
    return 0x017;
  }
  if (call.call_pending != 1) error("call with call_pending " + hex_text(call.call_pending));
  area[0] = 0;

  uint8_t* validation = nullptr;
  if (registers.rax == 1) {
    if (registers.rcx != svsm.calling_area + request_offset)
      error("validation request at " + hex_text(registers.rcx) + ", calling area at " +
            hex_text(svsm.calling_area));
    validation = reinterpret_cast<uint8_t*>(svsm.calling_area + request_offset);
    memcpy(&call.entry_count, validation, 2);
    memcpy(&call.next_entry, validation + 2, 2);
    // The second bound keeps the copy inside the page; entry_count keeps the oversized value so
    // that validate_pages can reject it.
    for (uint16_t i = 0; i < call.entry_count && i < max_entries; ++i) {
      uint64_t entry;
      memcpy(&entry, validation + 8 + 8 * i, sizeof entry);
      call.entries.push_back(entry);
    }
  }

  uint64_t result = 0;
  // A nonzero scripted result replaces the work: no page changes state and next_entry does not
  // move.
  if (!svsm.results.empty()) {
    result = svsm.results.front();
    svsm.results.pop_front();
  }
  if (result == 0) {
    if (validation != nullptr) {
      result = validate_pages(validation, call);
    } else {
      error("unsupported call RAX " + hex_text(registers.rax));
      result = result_unsupported_call;
    }
  }
  svsm.calls.push_back(call);
  // The whole block is replaced first, so RAX must be set afterwards or the result would be lost.
  registers = svsm.returned;
  registers.rax = result;
  return 0x017;
}

}  // namespace

void svsm_model::install(uint64_t calling_area_address) {
  calling_area = calling_area_address;
  sev.hv.msr_handlers[0x016] = serve_call;
}

// The handler is not removed here, but calling_area returns to 0, so install must run again before
// the next call.
void reset_svsm() { svsm = svsm_model{}; }

}  // namespace fake

namespace arch {

void vmgexit_with_registers(svsm_registers& registers) {
  using fake::hex_text;
  fake::record_event("svsm_call " + hex_text(registers.rax) + " " + hex_text(registers.rcx) + " " +
                     hex_text(registers.rdx) + " " + hex_text(registers.r8) + " " + hex_text(registers.r9));
  fake::call_registers = &registers;
  try {
    vmgexit();
  } catch (...) {
    // Cleared on this path too, or the pointer would outlive the caller's registers.
    fake::call_registers = nullptr;
    throw;
  }
  fake::call_registers = nullptr;
}

}  // namespace arch

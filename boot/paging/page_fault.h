// The boot page-fault handler: a plain not-present fault maps the 2 MiB region
// around the address and resumes; any other fault is reported and stops.
#pragma once

#include <stdint.h>

#include "paging/boot_regs.h"

namespace boot {

// Page-fault error-code bits.
inline constexpr uint64_t fault_protection_violation = 1u << 0;
inline constexpr uint64_t fault_write = 1u << 1;
inline constexpr uint64_t fault_user_mode = 1u << 2;
inline constexpr uint64_t fault_reserved_bit = 1u << 3;

extern "C" void handle_boot_page_fault(boot_regs* regs, uint64_t error_code);

// Writes the message, the error code, the 2 MiB-aligned fault address and the
// faulting RIP relative to _head, then stops.
[[noreturn]] void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address,
                                        uint64_t rip);

// Faults being handled at the moment (the handler's own re-entry guard) and the
// region the last fault mapped; both start out zero in the relocated copy.
struct page_fault_state {
  uint32_t depth;
  bool mapped_any;
  uint64_t last_mapped_region;
};
extern page_fault_state page_fault_progress;

}  // namespace boot

// The hosted processor: recorded halts, PAUSEs and IDT loads (fake::cpu), the
// CPUID, RDRAND, time-stamp and FPU answers (fake::processor), and the
// page-table control (fake::paging). The SEV guest's MSRs, CR4 and VMGEXIT are
// in fake_sev_machine.h.
#pragma once

#include <stdint.h>

#include <compare>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "arch/cpuid.h"

namespace fake {

// Thrown by arch::halt_forever, so a test can catch the stop of a fatal error.
struct halted {};

struct idt_load {
  uint64_t base;
  uint16_t limit;
};

struct cpu_record {
  uint64_t relax_calls = 0;
  uint64_t halt_calls = 0;
  std::vector<idt_load> idt_loads;
};

extern cpu_record cpu;

void reset_cpu();

// The processor behind arch/cpuid.h, arch/fpu.h and arch/paging_mode.h:
// recorded CPUID leaves, RDRAND and time-stamp results, the FPU probe.
struct cpuid_key {
  uint32_t leaf;
  uint32_t subleaf;
  auto operator<=>(const cpuid_key&) const = default;
};

struct processor_model {
  std::map<cpuid_key, arch::cpuid_result> cpuid;  // absent leaves read as zeros
  std::vector<cpuid_key> cpuid_calls;
  std::deque<std::optional<uint64_t>> rdrand;  // one entry per attempt; none left: it fails
  uint64_t rdrand_attempts = 0;
  std::deque<uint64_t> tsc;  // successive reads; the last one repeats, none: 0
  uint64_t tsc_reads = 0;
  uint64_t cr0 = 0;  // EM (bit 2) and TS (bit 3) are what the FPU probe looks at
  bool fpu_present = true;  // FNINIT stores fpu_status and fpu_control
  uint16_t fpu_status = 0;
  uint16_t fpu_control = 0x037f;
  bool five_level_paging = false;
  // When set, answers every arch::cpuid in place of the map, as a guest whose
  // CPUID traps to a handler. A CPUID executed inside the hook reads the map.
  std::function<arch::cpuid_result(uint32_t leaf, uint32_t subleaf)> cpuid_trap;

  // The processor's own answer from the map (zeros when absent).
  arch::cpuid_result own_cpuid(uint32_t leaf, uint32_t subleaf) const;
};

extern processor_model processor;

void reset_processor();

}  // namespace fake

namespace fake {

// The page-table control behind arch/paging.h: CR2 and CR3, cache flushes, and
// the paging-depth trampoline, which flips processor.five_level_paging and
// loads CR3 with the table it is given.
struct trampoline_run {
  uint64_t code;
  uint64_t top_table;
};

struct page_table_control {
  uint64_t cr2 = 0;
  uint64_t cr3 = 0;
  std::vector<uint64_t> cr3_writes;
  uint64_t fences = 0;
  std::vector<uint64_t> flushed_lines;
  std::vector<trampoline_run> trampoline_runs;
  struct descriptor_table_load {
    uint64_t base;
    uint16_t limit;
    uint16_t code_selector;
  };
  std::vector<descriptor_table_load> gdt_loads;
  // Called at the start of each trampoline run, e.g. to look at the copy.
  std::function<void(const trampoline_run&)> on_trampoline;
  // Called after each arch::write_cr3 with the new value, e.g. to make memory
  // read differently through the new tables.
  std::function<void(uint64_t cr3)> on_cr3_write;
};

extern page_table_control paging;

void reset_paging();

}  // namespace fake

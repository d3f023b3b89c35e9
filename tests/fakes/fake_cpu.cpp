/*
 * Answers the kernel's processor calls on a host by reading and writing three globals, cpu,
 * processor and paging, instead of touching hardware. A test queues answers and hooks beforehand
 * and inspects the recorded calls afterwards. State lasts until the matching reset function
 * assigns a fresh value, which drops hooks and unused answers too. The paging trampoline crosses
 * over: it flips the depth flag kept in processor.
 */
#include "fake_cpu.h"

#include "arch/cpu.h"
#include "arch/fpu.h"
#include "arch/paging_mode.h"
#include "arch/paging.h"

namespace fake {

// The SEV machine's event log (fake_sev_machine.cpp), when it is linked in:
// binaries built from this file alone leave these undefined.
[[gnu::weak]] void note_cpuid(uint32_t leaf, uint32_t subleaf);
[[gnu::weak]] void note_cr3_write(uint64_t value);

cpu_record cpu;

void reset_cpu() { cpu = cpu_record{}; }

processor_model processor;

void reset_processor() { processor = processor_model{}; }

arch::cpuid_result processor_model::own_cpuid(uint32_t leaf, uint32_t subleaf) const {
  auto found = cpuid.find({leaf, subleaf});
  return found == cpuid.end() ? arch::cpuid_result{} : found->second;
}

}  // namespace fake

namespace arch {

// The count rises before the throw. halted has no base class, so a handler for std::exception lets
// it pass.
void halt_forever() {
  ++fake::cpu.halt_calls;
  throw fake::halted{};
}

void cpu_relax() { ++fake::cpu.relax_calls; }

void load_idt(uint64_t base, uint16_t limit) { fake::cpu.idt_loads.push_back({base, limit}); }

}  // namespace arch

namespace arch {

// A hook that executes CPUID re-enters here with in_trap set and gets the map's answer, which ends
// the recursion. Both calls are logged.
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
  fake::processor.cpuid_calls.push_back({leaf, subleaf});
  if (fake::note_cpuid) fake::note_cpuid(leaf, subleaf);
  static bool in_trap = false;
  if (fake::processor.cpuid_trap && !in_trap) {
    in_trap = true;
    // Clears the flag even when the hook throws; otherwise later calls would bypass the trap.
    struct leave {
      ~leave() { in_trap = false; }
    } on_exit;
    return fake::processor.cpuid_trap(leaf, subleaf);
  }
  return fake::processor.own_cpuid(leaf, subleaf);
}

// An empty queue and a queued nullopt both fail and leave *value untouched.
bool rdrand64(uint64_t* value) {
  ++fake::processor.rdrand_attempts;
  auto& results = fake::processor.rdrand;
  if (results.empty()) return false;
  std::optional<uint64_t> result = results.front();
  results.pop_front();
  if (result) *value = *result;
  return result.has_value();
}

// With 10 and 20 queued, reads give 10, 20, 20.
uint64_t rdtsc() {
  ++fake::processor.tsc_reads;
  auto& values = fake::processor.tsc;
  if (values.empty()) return 0;
  uint64_t value = values.front();
  if (values.size() > 1) values.pop_front();
  return value;
}

void clear_fpu_traps() {
  constexpr uint64_t ts_em = (1u << 3) | (1u << 2);
  fake::processor.cr0 &= ~ts_em;
}

bool five_level_paging_active() { return fake::processor.five_level_paging; }

}  // namespace arch

extern "C" void x87_probe(uint16_t* status, uint16_t* control) {
  if (!fake::processor.fpu_present) return;
  *status = fake::processor.fpu_status;
  *control = fake::processor.fpu_control;
}

namespace fake {

page_table_control paging;

void reset_paging() { paging = page_table_control{}; }

}  // namespace fake

namespace arch {

uint64_t read_cr2() { return fake::paging.cr2; }
uint64_t read_cr3() { return fake::paging.cr3; }
// CR3 is stored before the hooks run, so a hook that reads it sees the new value.
void write_cr3(uint64_t value) {
  fake::paging.cr3 = value;
  fake::paging.cr3_writes.push_back(value);
  if (fake::note_cr3_write) fake::note_cr3_write(value);
  if (fake::paging.on_cr3_write) fake::paging.on_cr3_write(value);
}
void memory_fence() { ++fake::paging.fences; }
void flush_cache_line(uint64_t address) { fake::paging.flushed_lines.push_back(address); }

void load_code_descriptor_table(uint64_t base, uint16_t limit, uint16_t code_selector) {
  fake::paging.gdt_loads.push_back({base, limit, code_selector});
}
// The hook still sees the old depth and CR3. The new CR3 is assigned directly, so neither
// cr3_writes nor on_cr3_write notices it.
void run_paging_trampoline(uint64_t code, uint64_t top_table) {
  fake::trampoline_run run{code, top_table};
  if (fake::paging.on_trampoline) fake::paging.on_trampoline(run);
  fake::paging.trampoline_runs.push_back(run);
  fake::processor.five_level_paging = !fake::processor.five_level_paging;
  fake::paging.cr3 = top_table;
}

}  // namespace arch

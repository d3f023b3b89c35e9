// Recording stand-in for arch::halt_forever, cpu_relax and load_idt.
#pragma once

#include <stdint.h>

#include <vector>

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

}  // namespace fake

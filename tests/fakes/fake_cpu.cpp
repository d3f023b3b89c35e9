#include "fake_cpu.h"

#include "arch/cpu.h"

namespace fake {

cpu_record cpu;

void reset_cpu() { cpu = cpu_record{}; }

}  // namespace fake

namespace arch {

void halt_forever() {
  ++fake::cpu.halt_calls;
  throw fake::halted{};
}

void cpu_relax() { ++fake::cpu.relax_calls; }

void load_idt(uint64_t base, uint16_t limit) { fake::cpu.idt_loads.push_back({base, limit}); }

}  // namespace arch

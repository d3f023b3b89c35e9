// Processor operations of the loader. The image executes the instructions; the
// hosted build links the fakes of tests/fakes instead.
#pragma once

#include <stdint.h>

namespace arch {

#if BOOT_HOSTED
[[noreturn]] void halt_forever();
void cpu_relax();
void load_idt(uint64_t base, uint16_t limit);
#else
// HLT in a loop: an interrupt or NMI that wakes the processor leads straight back.
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt");
}
inline void cpu_relax() { asm volatile("pause" ::: "memory"); }
inline void load_idt(uint64_t base, uint16_t limit) {
  struct [[gnu::packed]] {
    uint16_t limit;
    uint64_t base;
  } pointer{limit, base};
  asm volatile("lidt %0" ::"m"(pointer));
}
#endif

}  // namespace arch

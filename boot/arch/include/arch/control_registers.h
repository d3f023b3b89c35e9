// CR0, CR4 and the extended control register XCR0, the interrupt flag, and the
// last-resort halt. The image executes the instructions; the hosted build links
// the simulated machine of tests/fakes instead.
#pragma once

#include <stdint.h>

namespace arch {

inline constexpr uint64_t cr4_global_pages = 1ull << 7;
inline constexpr uint64_t cr4_osxsave = 1ull << 18;
inline constexpr uint64_t cr4_pke = 1ull << 22;

#if BOOT_HOSTED
uint64_t read_cr0();
void write_cr0(uint64_t value);
uint64_t read_cr4();
void write_cr4(uint64_t value);
// XGETBV: the extended control register `index` (0 = XCR0).
uint64_t xgetbv(uint32_t index);
// PUSHF then CLI: the flags as they were, interrupts now off.
uint64_t save_flags_and_disable_interrupts();
// POPF of a value save_flags_and_disable_interrupts returned.
void restore_flags(uint64_t flags);
// Loads RSP with an address no table maps and halts for ever: nothing can run
// on, not even an exception handler.
[[noreturn]] void halt_on_unmapped_stack();
#else
inline uint64_t read_cr0() {
  uint64_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}
inline void write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" ::"r"(value) : "memory"); }
inline uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}
inline void write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" ::"r"(value) : "memory"); }
inline uint64_t xgetbv(uint32_t index) {
  uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
  return low | uint64_t(high) << 32;
}
inline uint64_t save_flags_and_disable_interrupts() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
  return flags;
}
inline void restore_flags(uint64_t flags) { asm volatile("pushq %0\n\tpopfq" ::"r"(flags) : "memory", "cc"); }
[[noreturn]] inline void halt_on_unmapped_stack() {
  asm volatile(
      "movq $0xfffffffffffff000, %%rsp\n"
      "1:\thlt\n\t"
      "jmp 1b" ::: "memory");
  __builtin_unreachable();
}
#endif

}  // namespace arch

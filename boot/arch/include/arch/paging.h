// Page-table control: the fault address, the top-level table register, cache
// flushes around encryption changes, and the call into the copied paging-depth
// trampoline. The image executes the instructions; the hosted build links the
// fakes of tests/fakes instead.
#pragma once

#include <stdint.h>

namespace arch {

#if BOOT_HOSTED
uint64_t read_cr2();
uint64_t read_cr3();
void write_cr3(uint64_t value);
void memory_fence();
void flush_cache_line(uint64_t address);
// Calls the trampoline copy at `code` with RDI = `top_table`; it returns at the
// other paging depth with CR3 = top_table.
void run_paging_trampoline(uint64_t code, uint64_t top_table);
// Loads the descriptor table at `base` (LGDT) and reloads CS with `code_selector`
// by a far return, so that CS names an entry of the new table.
void load_code_descriptor_table(uint64_t base, uint16_t limit, uint16_t code_selector);
#else
inline uint64_t read_cr2() {
  uint64_t value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}
inline uint64_t read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}
// Also flushes every non-global translation: the way the tables' changes take effect.
inline void write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" ::"r"(value) : "memory"); }
inline void memory_fence() { asm volatile("mfence" ::: "memory"); }
inline void flush_cache_line(uint64_t address) {
  asm volatile("clflush (%0)" ::"r"(address) : "memory");
}
inline void load_code_descriptor_table(uint64_t base, uint16_t limit, uint16_t code_selector) {
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } pointer{limit, base};
  asm volatile(
      "lgdt %[pointer]\n\t"
      "pushq %q[selector]\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:"
      :
      : [pointer] "m"(pointer), [selector] "r"(uint64_t(code_selector))
      : "rax", "memory");
}
inline void run_paging_trampoline(uint64_t code, uint64_t top_table) {
  // The trampoline keeps RBX, RBP, R12-R15 and RSP; the rest may change.
  asm volatile("call *%[code]"
               : "+D"(top_table)
               : [code] "r"(code)
               : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}
#endif

}  // namespace arch

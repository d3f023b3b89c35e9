// What the x87 probe of the feature reader needs: CR0's trap bits and the
// probe itself. The probe is the only code of the image that executes x87
// instructions, so it is one out-of-line function that the link check allows
// by name (x87_probe).
#pragma once

#include <stdint.h>

#if BOOT_HOSTED
namespace arch {
// Clears CR0.TS (bit 3) and CR0.EM (bit 2) when either is set.
void clear_fpu_traps();
}  // namespace arch
#else
namespace arch {
inline void clear_fpu_traps() {
  constexpr uint64_t cr0_ts_em = (1u << 3) | (1u << 2);
  uint64_t cr0;
  asm volatile("mov %%cr0, %0" : "=r"(cr0));
  if (cr0 & cr0_ts_em) asm volatile("mov %0, %%cr0" ::"r"(cr0 & ~cr0_ts_em) : "memory");
}
}  // namespace arch
#endif

// FNINIT, then FNSTSW into *status and FNSTCW into *control. The caller presets
// both to 0xffff: without an FPU nothing is stored and the preset stays.
extern "C" void x87_probe(uint16_t* status, uint16_t* control);

// The paging depth the processor runs at (CR4.LA57).
#pragma once

namespace arch {

#if BOOT_HOSTED
bool five_level_paging_active();
#else
inline bool five_level_paging_active() {
  constexpr unsigned long cr4_la57 = 1ul << 12;
  unsigned long cr4;
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
  return (cr4 & cr4_la57) != 0;
}
#endif

}  // namespace arch

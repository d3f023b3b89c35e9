// The hand-over to the kernel proper: a jump, not a call, so nothing of the
// loader's frame stays on the stack the kernel inherits.
#pragma once

#include <stdint.h>

namespace arch {

#if BOOT_HOSTED
// The fake throws fake::kernel_entered{entry, block}.
[[noreturn]] void jump_to_kernel(uint64_t entry, uint64_t block);
#else
// RSI = the boot parameter block, as the kernel's 64-bit entry expects.
[[noreturn]] inline void jump_to_kernel(uint64_t entry, uint64_t block) {
  asm volatile("jmp *%0" ::"a"(entry), "S"(block) : "memory");
  __builtin_unreachable();
}
#endif

}  // namespace arch

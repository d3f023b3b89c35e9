// The first MiB of physical memory as the firmware left it (BIOS data area,
// EBDA, BIOS ROM), read by the ACPI root-pointer scan. The image reads it
// through the identity map; the hosted build links a fake that redirects it
// into a buffer.
#pragma once

#include <stdint.h>

namespace arch {

inline constexpr uint64_t low_memory_size = 0x100000;

#if BOOT_HOSTED
const uint8_t* low_memory(uint64_t address);
#else
inline const uint8_t* low_memory(uint64_t address) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
  // Hides the constant address from the compiler, which would otherwise take a
  // read near 0 for an out-of-bounds access.
  asm("" : "+r"(p));
  return p;
}
#endif

}  // namespace arch

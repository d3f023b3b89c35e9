// Model-specific registers. The image executes RDMSR/WRMSR; the hosted build
// links the simulated machine of tests/fakes instead.
#pragma once

#include <stdint.h>

namespace arch {

#if BOOT_HOSTED
uint64_t read_msr(uint32_t msr);
void write_msr(uint32_t msr, uint64_t value);
#else
inline uint64_t read_msr(uint32_t msr) {
  uint32_t low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr) : "memory");
  return low | uint64_t(high) << 32;
}
inline void write_msr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}
#endif

}  // namespace arch

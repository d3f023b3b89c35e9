// Processor identification and hardware random sources: CPUID, RDRAND, RDTSC.
// The image executes the instructions; the hosted build links the fakes of
// tests/fakes instead.
#pragma once

#include <stdint.h>

namespace arch {

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

#if BOOT_HOSTED
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf);
// One RDRAND attempt: true with *value set when the processor delivered a number.
bool rdrand64(uint64_t* value);
uint64_t rdtsc();
#else
// The memory clobber keeps stores made before a CPUID (the read-once flag of the
// feature record) before it.
inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf) : "memory");
  return r;
}
inline bool rdrand64(uint64_t* value) {
  bool delivered;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(delivered));
  return delivered;
}
inline uint64_t rdtsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return low | uint64_t(high) << 32;
}
#endif

}  // namespace arch

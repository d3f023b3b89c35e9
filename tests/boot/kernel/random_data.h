// The pseudo-random block carried in the test kernel's first segment. The build
// generates it on the host and the kernel regenerates it at run time, so a
// segment that was moved, truncated or decompressed wrongly shows up as a mismatch.
// Shared by the freestanding kernel and the hosted generator.
#pragma once

#include <stdint.h>

namespace test_kernel {

inline constexpr uint64_t random_data_seed = 0x9e3779b97f4a7c15ull;
inline constexpr uint64_t random_data_bytes = 3 * 1024 * 1024;
static_assert(random_data_bytes % 8 == 0);

// xorshift64: fixed seed, so the data is reproducible and incompressible.
inline constexpr uint64_t xorshift64_next(uint64_t state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace test_kernel

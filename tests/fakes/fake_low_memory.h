// The first MiB of physical memory behind arch::low_memory: a zeroed buffer
// (with room for reads that start just below 1 MiB) that tests fill.
#pragma once

#include <stdint.h>

#include <cstring>

namespace fake {

inline constexpr uint64_t low_memory_bytes = 0x110000;
extern uint8_t low_memory[low_memory_bytes];
extern uint64_t low_memory_reads;  // arch::low_memory calls

inline void reset_low_memory() {
  std::memset(low_memory, 0, sizeof low_memory);
  low_memory_reads = 0;
}
inline void put_low_memory(uint64_t address, const void* bytes, size_t length) {
  std::memcpy(low_memory + address, bytes, length);
}

}  // namespace fake

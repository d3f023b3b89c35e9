// What the test loader plants for the test kernel to find: setup_data records of
// test-only types, and a pattern over the top of conventional memory, where the
// loader borrows 8 KiB for a paging-depth switch and must give them back.
// Shared by the 32-bit test loader and the 64-bit test kernel.
#pragma once

#include <stdint.h>

namespace boot_test {

// Record i (counted from 0) has type setup_data_test_type + i and
// setup_data_test_length data bytes setup_data_test_byte(i, 0..).
inline constexpr uint32_t setup_data_test_type = 0x7e570000;
inline constexpr uint32_t setup_data_test_length = 32;
inline constexpr uint32_t setup_data_test_records = 2;
// The second record lies in the next 2 MiB region, a little way in.
inline constexpr uint32_t setup_data_test_spacing = 0x200100;

inline uint8_t setup_data_test_byte(uint32_t record, uint32_t index) {
  return uint8_t(0x5a ^ (record * 37) ^ (index * 11));
}

// [start, end): below the 639 KiB of base memory and its EBDA page.
inline constexpr uint32_t low_memory_pattern_start = 0x80000;
inline constexpr uint32_t low_memory_pattern_end = 0x9f000;

inline uint8_t low_memory_pattern_byte(uint32_t address) {
  return uint8_t((address * 2654435761u) >> 13);
}

inline uint32_t low_memory_checksum(const volatile uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0x811c9dc5;
  for (uint32_t i = 0; i < length; ++i) sum = ((sum << 5) | (sum >> 27)) ^ bytes[i];
  return sum;
}

}  // namespace boot_test

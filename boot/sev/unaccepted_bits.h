// Bit runs of the unaccepted-memory bitmap. Bit i is bit i mod 8 of byte i / 8
// (so bit i mod 64 of the little-endian 64-bit word i / 64). The routines work
// 64 bits at a time and touch no byte outside the bitmap: its byte size need
// not be a multiple of 8, so a word is read or written whole only when all of
// it lies inside.
#pragma once

#include <stdint.h>

namespace boot {

// Sets (clears) exactly bits first .. first + count - 1; count 0 changes
// nothing. The run lies inside the bitmap.
void bits_set_range(uint8_t* bitmap, uint64_t first, uint64_t count);
void bits_clear_range(uint8_t* bitmap, uint64_t first, uint64_t count);

// The lowest index i with from <= i < size whose bit is set (clear); size when
// there is none or from >= size. The bitmap holds at least size bits.
uint64_t next_set_bit(const uint8_t* bitmap, uint64_t size, uint64_t from);
uint64_t next_clear_bit(const uint8_t* bitmap, uint64_t size, uint64_t from);

}  // namespace boot

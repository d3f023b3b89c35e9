#include "sev/unaccepted_bits.h"

namespace boot {

namespace {

// Bitmaps need not be 8-aligned (a firmware table may sit anywhere).
using unaligned_word [[gnu::aligned(1), gnu::may_alias]] = uint64_t;
static_assert(alignof(unaligned_word) == 1);

constexpr uint64_t all_ones = ~uint64_t(0);

// The bits [low, high) of a byte or word, 0 <= low < high <= width.
constexpr uint8_t byte_mask(uint64_t low, uint64_t high) {
  return static_cast<uint8_t>((0xffu << low) & (0xffu >> (8 - high)));
}

void change_range(uint8_t* bitmap, uint64_t first, uint64_t count, bool set) {
  if (count == 0) return;
  uint64_t end = first + count;
  if (end < first) end = all_ones;  // a run past the last index ends there
  auto change_byte = [&](uint64_t index, uint8_t mask) {
    if (set) bitmap[index] = static_cast<uint8_t>(bitmap[index] | mask);
    else bitmap[index] = static_cast<uint8_t>(bitmap[index] & ~mask);
  };

  // A run inside one byte.
  if ((first >> 3) == ((end - 1) >> 3)) {
    change_byte(first >> 3, byte_mask(first & 7, ((end - 1) & 7) + 1));
    return;
  }
  // The partial first byte, then whole bytes up to a word boundary.
  if ((first & 7) != 0) {
    change_byte(first >> 3, byte_mask(first & 7, 8));
    first = (first | 7) + 1;
  }
  while ((first & 63) != 0 && end - first >= 8) {
    bitmap[first >> 3] = set ? 0xff : 0;
    first += 8;
  }
  // Whole words: every byte of each is in the run, so inside the bitmap.
  while ((first & 63) == 0 && end - first >= 64) {
    *reinterpret_cast<unaligned_word*>(bitmap + (first >> 3)) = set ? all_ones : 0;
    first += 64;
  }
  while (end - first >= 8) {
    bitmap[first >> 3] = set ? 0xff : 0;
    first += 8;
  }
  if (first < end) change_byte(first >> 3, byte_mask(0, end - first));
}

// Word WORD of a bitmap of BYTES bytes; the bytes past its end read as 0.
uint64_t load_word(const uint8_t* bitmap, uint64_t bytes, uint64_t word) {
  uint64_t offset = word * 8;
  if (bytes - offset >= 8) return *reinterpret_cast<const unaligned_word*>(bitmap + offset);
  uint64_t value = 0;
  for (uint64_t i = 0; offset + i < bytes; ++i) value |= uint64_t(bitmap[offset + i]) << (8 * i);
  return value;
}

uint64_t next_bit(const uint8_t* bitmap, uint64_t size, uint64_t from, uint64_t invert) {
  if (from >= size) return size;
  uint64_t bytes = (size >> 3) + ((size & 7) != 0);
  uint64_t words = (size >> 6) + ((size & 63) != 0);
  uint64_t word = from >> 6;
  uint64_t bits = (load_word(bitmap, bytes, word) ^ invert) & (all_ones << (from & 63));
  for (;;) {
    if (bits != 0) {
      uint64_t index = (word << 6) + static_cast<uint64_t>(__builtin_ctzll(bits));
      return index < size ? index : size;
    }
    if (++word >= words) return size;
    bits = load_word(bitmap, bytes, word) ^ invert;
  }
}

}  // namespace

void bits_set_range(uint8_t* bitmap, uint64_t first, uint64_t count) { change_range(bitmap, first, count, true); }

void bits_clear_range(uint8_t* bitmap, uint64_t first, uint64_t count) {
  change_range(bitmap, first, count, false);
}

uint64_t next_set_bit(const uint8_t* bitmap, uint64_t size, uint64_t from) { return next_bit(bitmap, size, from, 0); }

uint64_t next_clear_bit(const uint8_t* bitmap, uint64_t size, uint64_t from) {
  return next_bit(bitmap, size, from, all_ones);
}

}  // namespace boot

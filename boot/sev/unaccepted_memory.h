// Memory the firmware left unaccepted (UEFI memory type 15): the configuration
// table that records it, one bit per unit, and its acceptance. Touching such
// memory before it is accepted fails, so it is accepted only where the loader
// must use it; the rest stays marked for the kernel proper.
#pragma once

#include <stdint.h>

#include "boot/efi_guid.h"

namespace boot {

inline constexpr efi_guid UNACCEPTED_MEMORY_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

inline constexpr uint32_t unaccepted_table_version = 1;
// The end of the last page of the address space: no range reaches further.
inline constexpr uint64_t highest_page_end = ~uint64_t(0xfff);

// The unit of the tables the stub creates.
inline constexpr uint32_t unaccepted_unit_size = 0x200000;

// Bit i of the bitmap set: [phys_base + i * unit_size, + unit_size) is not yet
// accepted. Memory outside the covered span is never recorded.
struct unaccepted_memory_table {
  uint32_t version;
  uint32_t unit_size;
  uint64_t phys_base;
  uint64_t bitmap_size;  // bytes
  uint8_t* bitmap() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(unaccepted_memory_table) == 24);

// The bytes TABLE's bitmap covers from phys_base, capped at the top of the
// address space (a firmware table may claim more).
inline uint64_t unaccepted_span(const unaccepted_memory_table* table) {
  constexpr uint64_t all_ones = ~uint64_t(0);
  uint64_t span;
  if (__builtin_mul_overflow(table->bitmap_size, uint64_t(table->unit_size) * 8, &span)) span = all_ones;
  return span < all_ones - table->phys_base ? span : all_ones - table->phys_base;
}

// The table in use (null when there is none): the stub's or the firmware's on
// the stub road, the one found in the configuration tables on the head road.
extern "C" unaccepted_memory_table* unaccepted_table;

// Accepts [start, end); on anything but an SEV-SNP guest the boot halts.
// Returns only on success.
void accept_memory_range(uint64_t start, uint64_t end);

// Decompressor road: finds the unaccepted-memory table; true when there is one.
bool unaccepted_table_find();
// Accepts the still-unaccepted units that overlap [start, start + size), whole
// runs of them, and clears their bits.
void accept_marked_range(uint64_t start, uint64_t size);

}  // namespace boot

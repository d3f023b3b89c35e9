// State and steps of the kernel placement choice, shared by the option
// parser, the entry point and the memory walk. Everything lies in the loader's
// zero-initialised data and is filled during the one placement call.
#pragma once

#include <stdint.h>

#include "decompressor/firmware_tables.h"

namespace boot {

inline constexpr uint64_t default_virtual_base = 0x1000000;
inline constexpr uint64_t virtual_window = 0x3f000000;  // 1 GiB - 16 MiB above the base
inline constexpr uint64_t placement_alignment = 0x200000;
inline constexpr uint64_t gb_page_size = 0x40000000;
inline constexpr uint64_t minimum_ceiling = 0x20000000;  // the minimum is at most 512 MiB
inline constexpr uint64_t memory_limit_four_level = 1ull << 46;
inline constexpr uint64_t memory_limit_five_level = 1ull << 52;
inline constexpr uint64_t command_line_copy_limit = 2047;

// avoid_regions, in this fixed order; an entry of size 0 overlaps nothing.
enum avoid_index : int {
  avoid_loader = 0,        // from the payload to the end of the working area
  avoid_initrd = 1,
  avoid_command_line = 2,
  avoid_block = 3,
  avoid_first_memmap = 4,  // 4 to 7: "memmap" regions, in the order given
};
inline constexpr int avoid_region_capacity = 8;
inline constexpr int memmap_region_capacity = 4;

extern uint64_t memory_limit;  // the kernel's end must not lie above it
extern memory_range avoid_regions[avoid_region_capacity];
extern int memmap_region_count;
extern bool memmap_overflow;        // more memmap regions than entries: no physical choice
extern bool gb_page_size_selected;  // the latest "hugepagesz" was 1 GiB
extern uint64_t gb_pages_to_reserve;
extern int immovable_region_count;  // valid entries of immovable_regions

struct slot_area {
  uint64_t start;  // 2 MiB-aligned
  uint64_t count;  // slots start + k * 2 MiB, k < count
};
inline constexpr uint32_t slot_area_capacity = 100;
extern slot_area slot_areas[slot_area_capacity];
extern uint32_t slot_area_count;
extern uint64_t slot_total;

// Clears all of the above (a second placement call starts afresh).
void reset_placement_state();

// Applies "memmap", "mem", "hugepagesz" and "hugepages" up to a bare "--",
// from a heap copy of at most command_line_copy_limit bytes of the line.
void parse_placement_options(uint64_t command_line);

// A random 2 MiB-aligned address from which `image_size` bytes lie in usable
// memory inside [minimum, memory_limit] and outside every avoided region; 0
// when there is none.
uint64_t pick_physical_address(uint64_t minimum, uint64_t image_size);
// Scans one usable region, clipped to the immovable ranges when known; true
// when the slot areas are full.
bool scan_region_immovable(const memory_range& region, uint64_t minimum, uint64_t image_size);
// Cuts one region around the avoided regions and records the pieces.
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// Appends one piece of at least image_size bytes as a slot area, keeping whole
// 1 GiB pages out while gb_pages_to_reserve lasts.
void record_region_slots(const memory_range& piece, uint64_t image_size);

// start + size, or 2^64 - 1 when that does not fit.
inline uint64_t saturating_end(uint64_t start, uint64_t size) {
  uint64_t end = start + size;
  return end < start ? UINT64_MAX : end;
}

}  // namespace boot

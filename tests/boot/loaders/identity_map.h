// Page tables for the loader's own long mode: the identity map of the first
// 16 GiB in 2 MiB pages, at 4 or 5 levels.
#pragma once

#include <stdint.h>

namespace test_loader {

inline constexpr uint64_t identity_map_limit = 16ull << 30;

struct alignas(4096) identity_map {
  uint64_t pml5[512];
  uint64_t pml4[512];
  uint64_t directory_pointers[512];
  uint64_t directories[identity_map_limit >> 30][512];
};

// Builds the map and returns the address of its top-level table. With
// `tables_at` (0: none) the top-level table, and with 5 levels the PML4 behind
// it in the next page, are put there instead: a loader that keeps its tables in
// low memory.
uint32_t build_identity_map(identity_map& map, bool five_levels, uint32_t tables_at);

}  // namespace test_loader

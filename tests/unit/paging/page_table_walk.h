// Test helpers over identity tables held in host memory: a pool of zeroed
// table pages and a walk that finds the entry mapping an address.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "paging/ident_map.h"
#include "paging/page_table_format.h"
#include "paging/paging_depth.h"

namespace test {

inline uint64_t table_of(uint64_t entry) { return entry & boot::physical_mask & ~0xfffull; }
inline uint64_t* table_pointer(uint64_t entry) { return reinterpret_cast<uint64_t*>(table_of(entry)); }
inline uint64_t addr_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Zeroed, page-aligned table pages handed out through boot::alloc_table_page.
struct host_pool {
  size_t pages;
  uint8_t* memory;
  boot::table_pool pool;
  explicit host_pool(size_t page_count)
      : pages(page_count), memory(static_cast<uint8_t*>(aligned_alloc(4096, page_count * 4096))) {
    memset(memory, 0, page_count * 4096);
    pool = {addr_of(memory), page_count * 4096, 0};
  }
  ~host_pool() { free(memory); }
  host_pool(const host_pool&) = delete;
  host_pool& operator=(const host_pool&) = delete;
  size_t used_pages() const { return pool.used / 4096; }
  bool owns(uint64_t table) const { return table >= pool.base && table < pool.base + pool.size; }
};

// The paging depth for one test; 4 levels again afterwards.
struct paging_depth_scope {
  explicit paging_depth_scope(bool five_levels) {
    reset();
    if (five_levels) boot::record_five_level_paging();
  }
  ~paging_depth_scope() { reset(); }
  static void reset() {
    boot::five_level_enabled = 0;
    boot::pgdir_shift = 39;
    boot::ptrs_per_p4d = 1;
  }
};

// The entries on the way to `address`, top level first; the walk stops at the
// first entry that is not present or that is a leaf.
inline std::vector<uint64_t> walk(const uint64_t* top, uint64_t address) {
  std::vector<uint64_t> path;
  const int shifts_five[] = {48, 39, 30, 21, 12};
  const int* shift = boot::five_level_enabled ? shifts_five : shifts_five + 1;
  int levels = boot::five_level_enabled ? 5 : 4;
  const uint64_t* table = top;
  for (int level = 0; level < levels; ++level) {
    uint64_t entry = table[(address >> shift[level]) & 511];
    path.push_back(entry);
    if ((entry & boot::entry_present) == 0) break;
    if (level >= levels - 3 && level < levels - 1 && (entry & boot::entry_large_page)) break;
    table = table_pointer(entry);
  }
  return path;
}

// The leaf entry that maps `address`, or 0.
inline uint64_t leaf_of(const uint64_t* top, uint64_t address) {
  std::vector<uint64_t> path = walk(top, address);
  uint64_t last = path.back();
  bool complete = (last & boot::entry_present) &&
                  ((last & boot::entry_large_page) || path.size() == (boot::five_level_enabled ? 5u : 4u));
  return complete ? last : 0;
}

}  // namespace test

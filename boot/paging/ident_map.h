// The identity-mapping builder: makes physical ranges reachable under a
// top-level table at the current paging depth, with 2 MiB leaves (1 GiB leaves
// when allowed), and never changes an entry that already maps something.
#pragma once

#include <stdint.h>

namespace boot {

// The mapping parameters.
struct ident_map_info {
  // A zeroed 4 KiB table page, or nullptr when none is left.
  void* (*alloc_page)(void* context);
  void (*free_page)(void* page, void* context);  // used only by free_identity_tables
  void* context;
  uint64_t leaf_flags;   // ORed into every 2 MiB or 1 GiB leaf
  uint64_t offset;       // virtual = physical + offset
  bool allow_gb_pages;
  uint64_t table_flags;  // ORed into every entry that links a table; 0: the default
};

// Pages handed out in ascending order and never returned. The pool is cleared
// once when it is set up, which makes every page it hands out an empty table.
struct table_pool {
  uint64_t base;
  uint64_t size;
  uint64_t used;  // a multiple of 4096
};

// Valid physical-address bits; table addresses in entries are masked with it.
extern uint64_t physical_mask;

inline constexpr int error_no_table_page = -12;

// Maps [pstart, pend) (physical) at virtual pstart + offset under `top`; 0, or
// error_no_table_page when a table page was needed and none was available.
int kernel_ident_mapping_init(ident_map_info* info, uint64_t* top, uint64_t pstart, uint64_t pend);

// The default alloc_page: `context` is a table_pool.
void* alloc_table_page(void* context);

// Hands every table reachable from `top`, and `top` itself, to info->free_page.
void free_identity_tables(ident_map_info* info, uint64_t* top);

}  // namespace boot

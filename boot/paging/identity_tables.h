// The loader's identity tables: set up once in the relocated copy, then grown
// by the page-fault handler and edited page by page for the GHCB.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "paging/ident_map.h"

namespace boot {

extern ident_map_info mapping_info;
extern table_pool identity_table_pool;
extern uint64_t top_level_table;  // what CR3 is loaded with
inline uint64_t* top_level_table_pointer() { return reinterpret_cast<uint64_t*>(top_level_table); }

inline constexpr const char* ident_mapping_failed = "Error: kernel_ident_mapping_init() failed\n";

// Maps the loader image, the block, the command line and every setup_data
// record, then loads the tables; failures are fatal.
extern "C" void setup_identity_tables(boot_params* block);

// [start rounded down, end rounded up to 2 MiB) under top_level_table; fatal on failure.
void map_identity_range(uint64_t start, uint64_t end);

// For the 4 KiB page holding `address`: entry = (entry | set) & ~clear,
// splitting its 2 MiB leaf first; 0, or error_no_table_page.
int set_clear_page_bits(uint64_t address, uint64_t set, uint64_t clear);
int page_clear_encryption(uint64_t address);
int page_set_encryption(uint64_t address);
int page_clear_present(uint64_t address);

}  // namespace boot

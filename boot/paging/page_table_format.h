// The x86-64 page-table entry format as the identity tables use it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

inline constexpr uint64_t entry_present = 1ull << 0;
inline constexpr uint64_t entry_writable = 1ull << 1;
inline constexpr uint64_t entry_user = 1ull << 2;
inline constexpr uint64_t entry_accessed = 1ull << 5;
inline constexpr uint64_t entry_dirty = 1ull << 6;
inline constexpr uint64_t entry_large_page = 1ull << 7;  // leaf at the PUD or PMD level
inline constexpr uint64_t entry_global = 1ull << 8;
// Ignored by the processor in non-leaf entries; marks the entries the builder
// creates that link a P4D or PUD table.
inline constexpr uint64_t entry_upper_table_mark = 1ull << 58;

inline constexpr size_t table_entries = 512;
inline constexpr uint64_t table_page_size = 0x1000;
inline constexpr uint64_t page_offset_mask = 0xfff;
inline constexpr uint64_t pmd_span = 1ull << 21;  // a 2 MiB leaf
inline constexpr uint64_t pud_span = 1ull << 30;  // a 1 GiB leaf
inline constexpr uint64_t p4d_span = 1ull << 39;

// The flags of the loader's own entries: tables, and 2 MiB leaves.
inline constexpr uint64_t table_entry_flags = entry_present | entry_writable | entry_accessed | entry_dirty;
inline constexpr uint64_t leaf_entry_flags = table_entry_flags | entry_large_page | entry_global;

}  // namespace boot

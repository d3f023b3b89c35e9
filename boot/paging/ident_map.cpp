/*
 * Builds and frees x86-64 page tables that map physical addresses at a fixed offset.
 * kernel_ident_mapping_init shifts the physical range to virtual addresses and walks down from the
 * top table; the levels above the PMD cut the range at their own entry boundaries and pass one
 * piece at a time to the level below. New table pages come from the callback in ident_map_info,
 * and a failed allocation ends the walk and is passed up. Freeing works from the bottom, so that a
 * table is released only after the tables it links.
 */
#include "paging/ident_map.h"

#include "paging/page_table_format.h"
#include "paging/paging_depth.h"
#include "sev/sev.h"

namespace boot {

uint64_t physical_mask = (1ull << 52) - 1;

namespace {

uint64_t* linked_table(uint64_t entry) {
  return reinterpret_cast<uint64_t*>(entry & physical_mask & ~page_offset_mask);
}

uint64_t* obtain_table(ident_map_info* info) {
  return static_cast<uint64_t*>(info->alloc_page(info->context));
}

uint64_t address_of(const uint64_t* table) { return reinterpret_cast<uintptr_t>(table); }

// The end of the step that starts at addr, for a level whose entries span
// `span` bytes. Comparing next - 1 with end - 1 stays right when next wraps
// past 2^64.
uint64_t step_end(uint64_t addr, uint64_t end, uint64_t span) {
  // This is the next boundary above addr even when addr already lies on one. With a 1 GiB span,
  // addr 0x40200000 gives 0x80000000, and an end of 0x50000000 then cuts the step short there.
  uint64_t next = (addr + span) & ~(span - 1);
  return next - 1 >= end - 1 ? end : next;
}

// With 4 levels ptrs_per_p4d is 1, so the mask is 0 and so is the index, which lets a pointer to a
// single top-level entry serve as a P4D table.
unsigned p4d_index(uint64_t addr) { return (addr >> 39) & (ptrs_per_p4d - 1); }
unsigned pud_index(uint64_t addr) { return (addr >> 30) & (table_entries - 1); }
unsigned pmd_index(uint64_t addr) { return (addr >> 21) & (table_entries - 1); }

void map_pmd_range(const ident_map_info* info, uint64_t* pmd, uint64_t addr, uint64_t end) {
  // Rounding down means whole leaves are mapped: a range from 0x345000 to 0x350000 gets the leaf
  // at 0x200000.
  for (addr &= ~(pmd_span - 1); addr < end; addr += pmd_span) {
    uint64_t& entry = pmd[pmd_index(addr)];
    // A leaf that has lost only its present bit still counts as taken through its large-page or
    // global bit, and is left as it is.
    if ((entry & (entry_present | entry_large_page | entry_global)) == 0)
      entry = (addr - info->offset) | info->leaf_flags;
    if (addr + pmd_span < addr) break;  // the last 2 MiB of the address space
  }
}

int map_pud_range(ident_map_info* info, uint64_t* pud, uint64_t addr, uint64_t end) {
  for (uint64_t next; addr < end; addr = next) {
    next = step_end(addr, end, pud_span);
    uint64_t& entry = pud[pud_index(addr)];
    if (entry & entry_large_page) continue;
    // A 1 GiB leaf is used only when this step covers the full GiB; for a shorter piece it would
    // map memory outside the requested range.
    if (info->allow_gb_pages && (addr & (pud_span - 1)) == 0 && (next & (pud_span - 1)) == 0 &&
        (entry & entry_present) == 0) {
      entry = (addr - info->offset) | info->leaf_flags;
      continue;
    }
    if (entry & entry_present) {
      map_pmd_range(info, linked_table(entry), addr, next);
      continue;
    }
    uint64_t* pmd = obtain_table(info);
    if (pmd == nullptr) return error_no_table_page;
    map_pmd_range(info, pmd, addr, next);
    // The table is linked only after it is filled, so the live tables never lead to a half-built
    // one. If filling fails, the entry stays empty.
    entry = address_of(pmd) | info->table_flags;
  }
  return 0;
}

int map_p4d_range(ident_map_info* info, uint64_t* p4d, uint64_t addr, uint64_t end) {
  for (uint64_t next; addr < end; addr = next) {
    next = step_end(addr, end, p4d_span);
    uint64_t& entry = p4d[p4d_index(addr)];
    if (entry & entry_present) {
      if (map_pud_range(info, linked_table(entry), addr, next) != 0) return error_no_table_page;
      continue;
    }
    uint64_t* pud = obtain_table(info);
    if (pud == nullptr) return error_no_table_page;
    if (map_pud_range(info, pud, addr, next) != 0) return error_no_table_page;
    entry = address_of(pud) | info->table_flags | entry_upper_table_mark;
  }
  return 0;
}

}  // namespace

int kernel_ident_mapping_init(ident_map_info* info, uint64_t* top, uint64_t pstart, uint64_t pend) {
  uint64_t addr = pstart + info->offset;
  uint64_t end = pend + info->offset;
  // The default is stored in the caller's structure, so later calls with it use the same flags,
  // encryption bit included.
  if (info->table_flags == 0) info->table_flags = sme_me_mask | table_entry_flags;
  if (addr >= end) return 0;

  uint64_t top_span = 1ull << pgdir_shift;
  for (uint64_t next; addr < end; addr = next) {
    next = step_end(addr, end, top_span);
    uint64_t& entry = top[(addr >> pgdir_shift) & (table_entries - 1)];
    if (!five_level_enabled) {
      // With 4 levels the top-level entry is the one entry of the P4D level.
      if (map_p4d_range(info, &entry, addr, next) != 0) return error_no_table_page;
      continue;
    }
    if (entry & entry_present) {
      if (map_p4d_range(info, linked_table(entry), addr, next) != 0) return error_no_table_page;
      continue;
    }
    uint64_t* p4d = obtain_table(info);
    if (p4d == nullptr) return error_no_table_page;
    if (map_p4d_range(info, p4d, addr, next) != 0) return error_no_table_page;
    entry = address_of(p4d) | info->table_flags | entry_upper_table_mark;
  }
  return 0;
}

void* alloc_table_page(void* context) {
  auto* pool = static_cast<table_pool*>(context);
  if (pool->used >= pool->size) return nullptr;
  uint64_t page = pool->base + pool->used;
  pool->used += table_page_size;
  return reinterpret_cast<void*>(page);
}

namespace {

void free_pmd_table(ident_map_info* info, uint64_t* pmd) {
  for (unsigned i = 0; i < table_entries; ++i) {
    uint64_t entry = pmd[i];
    // A small entry at this level links a table of 4 KiB entries, such as the one
    // set_clear_page_bits makes when it splits a leaf. A large leaf maps plain memory, which must
    // not reach free_page.
    if ((entry & entry_large_page) == 0 && (entry & (entry_present | entry_global)) != 0)
      info->free_page(linked_table(entry), info->context);
  }
  info->free_page(pmd, info->context);
}

void free_pud_table(ident_map_info* info, uint64_t* pud) {
  for (unsigned i = 0; i < table_entries; ++i) {
    uint64_t entry = pud[i];
    if ((entry & entry_present) != 0 && (entry & entry_large_page) == 0)
      free_pmd_table(info, linked_table(entry));
  }
  info->free_page(pud, info->context);
}

}  // namespace

void free_identity_tables(ident_map_info* info, uint64_t* top) {
  for (unsigned i = 0; i < table_entries; ++i) {
    uint64_t entry = top[i];
    if ((entry & entry_present) == 0) continue;
    if (!five_level_enabled) {
      free_pud_table(info, linked_table(entry));
      continue;
    }
    uint64_t* p4d = linked_table(entry);
    for (unsigned j = 0; j < table_entries; ++j)
      if (p4d[j] & entry_present) free_pud_table(info, linked_table(p4d[j]));
    info->free_page(p4d, info->context);
  }
  info->free_page(top, info->context);
}

}  // namespace boot

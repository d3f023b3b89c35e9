/*
 * Sets up the loader's page tables and changes them while they are in use. setup_identity_tables
 * has to come first: it fills mapping_info and the page pool, chooses between extending the active
 * tables and starting new ones, maps what the loader needs and loads CR3. Later calls of
 * map_identity_range add to the same tables from the same pool. set_clear_page_bits changes one 4
 * KiB page and may take a pool page too, so splits and new mappings compete for the same supply.
 */
#include "paging/identity_tables.h"

#include "arch/paging.h"
#include "decompressor/command_line.h"
#include "decompressor/console.h"
#include "decompressor/memory.h"
#include "paging/loader_layout.h"
#include "paging/page_table_format.h"
#include "paging/paging_depth.h"
#include "sev/paging_hooks.h"
#include "sev/sev.h"

namespace boot {

ident_map_info mapping_info;
table_pool identity_table_pool;
uint64_t top_level_table;

namespace {

constexpr uint64_t command_line_mapped_bytes = 2048;
constexpr uint64_t cache_line_size = 64;

uint64_t table_address(uint64_t entry) { return entry & physical_mask & ~page_offset_mask; }
uint64_t* table_at(uint64_t entry) { return reinterpret_cast<uint64_t*>(table_address(entry)); }
uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void reload_cr3() { arch::write_cr3(arch::read_cr3()); }

// The PMD entry for an address that is mapped under top_level_table.
uint64_t& pmd_entry_of(uint64_t address) {
  // The walk copies entries on the way down and returns a reference only to the last one, so the
  // caller can replace it. It tests for neither missing tables nor 1 GiB leaves;
  // setup_identity_tables leaves allow_gb_pages false, so the builder makes no such leaves.
  uint64_t entry = top_level_table_pointer()[(address >> pgdir_shift) & (table_entries - 1)];
  if (five_level_enabled) entry = table_at(entry)[(address >> 39) & (table_entries - 1)];
  entry = table_at(entry)[(address >> 30) & (table_entries - 1)];
  return table_at(entry)[(address >> 21) & (table_entries - 1)];
}

}  // namespace

void map_identity_range(uint64_t start, uint64_t end) {
  // Both ends move outwards: 0x345678 to 0x400001 becomes 0x200000 to 0x600000, which is two
  // leaves.
  start &= ~(pmd_span - 1);
  end = (end + pmd_span - 1) & ~(pmd_span - 1);
  if (kernel_ident_mapping_init(&mapping_info, top_level_table_pointer(), start, end) != 0)
    fatal_error(ident_mapping_failed);
}

extern "C" void setup_identity_tables(boot_params* block) {
  mapping_info = ident_map_info{};
  mapping_info.alloc_page = alloc_table_page;
  mapping_info.context = &identity_table_pool;
  mapping_info.table_flags = sme_me_mask | table_entry_flags;
  mapping_info.leaf_flags = sme_me_mask | leaf_entry_flags;
  // From here on the encryption bit is not part of an address, so masking an entry with
  // physical_mask yields the plain table address.
  physical_mask &= ~sme_me_mask;
  identity_table_pool.used = 0;

  top_level_table = table_address(arch::read_cr3());
  uint64_t four_level_table = top_level_table;
  // With 5 levels the top table may be a new page whose first entry links the head's PML4, so the
  // comparison below has to look one level down.
  if (five_level_enabled) four_level_table = table_address(top_level_table_pointer()[0]);

  uint64_t area = address_of(page_table_area);
  if (four_level_table == area) {
    // The head's tables: extended in place, so that the 0-4 GiB map stays.
    identity_table_pool.base = area + head_table_pages * table_page_size;
    // Of the 32 pages, 6 hold live tables and must be neither cleared nor handed out, which leaves
    // 26 for the pool.
    identity_table_pool.size = page_table_area_size - head_table_pages * table_page_size;
    memset(reinterpret_cast<void*>(identity_table_pool.base), 0, identity_table_pool.size);
  } else {
    // A boot loader's tables: nothing of them survives the CR3 load below.
    identity_table_pool.base = area;
    identity_table_pool.size = page_table_area_size;
    memset(reinterpret_cast<void*>(identity_table_pool.base), 0, identity_table_pool.size);
    top_level_table = address_of(alloc_table_page(&identity_table_pool));
  }

  map_identity_range(address_of(_head), address_of(_loader_end));
  boot_params_pointer = block;
  map_identity_range(address_of(block), address_of(block) + sizeof(boot_params));
  uint64_t command_line = command_line_address();
  map_identity_range(command_line, command_line + command_line_mapped_bytes);
  // The records are read through the tables still active from before, since CR3 is loaded only
  // after the loop. The length field does not count the record's header, which is therefore added.
  for (uint64_t node = block->header_copy.setup_data_head; node != 0;) {
    const auto* record = reinterpret_cast<const setup_data*>(node);
    map_identity_range(node, node + sizeof(setup_data) + record->length);
    node = record->next;
  }

  top_level_table = sev_map_boot_regions(top_level_table);
  arch::write_cr3(top_level_table);
  snp_reject_unsupported();
}

int set_clear_page_bits(uint64_t address, uint64_t set, uint64_t clear) {
  // Touching the page first has the page-fault handler map its region now, so
  // the walk below never meets a missing table.
  (void)*reinterpret_cast<volatile const uint64_t*>(address);

  uint64_t& pmd = pmd_entry_of(address);
  uint64_t* ptes;
  if (pmd & entry_large_page) {
    ptes = static_cast<uint64_t*>(mapping_info.alloc_page(mapping_info.context));
    if (ptes == nullptr) return error_no_table_page;
    uint64_t region = address & ~(pmd_span - 1);
    // The new table repeats the leaf's identity mapping in 512 small pages before it is linked, so
    // the region stays mapped throughout. In a 4 KiB entry the large-page bit position has another
    // meaning (PAT), so it is dropped.
    for (unsigned i = 0; i < table_entries; ++i)
      ptes[i] = (region + i * table_page_size) | (mapping_info.leaf_flags & ~entry_large_page);
    pmd = address_of(ptes) | mapping_info.table_flags;
    reload_cr3();
  } else {
    ptes = table_at(pmd);
  }
  // For address 0x345678 the index is 0x145, the entry that maps 0x345000 within the region at
  // 0x200000.
  uint64_t& pte = ptes[(address >> 12) & (table_entries - 1)];

  uint64_t page = address & ~page_offset_mask;
  if ((set | clear) & sme_me_mask) {
    // Lines cached under the old encryption state must not be written back
    // under the new one.
    arch::memory_fence();
    for (uint64_t line = page; line < page + table_page_size; line += cache_line_size)
      arch::flush_cache_line(line);
    // The change to shared is made while the entry still maps the page as encrypted; the change to
    // private waits until the entry has the encryption bit.
    if (clear != 0) snp_page_make_shared(page);
  }
  pte = (pte | set) & ~clear;
  if (set & sme_me_mask) snp_page_make_private(page);
  reload_cr3();
  return 0;
}

int page_clear_encryption(uint64_t address) { return set_clear_page_bits(address, 0, sme_me_mask); }
int page_set_encryption(uint64_t address) { return set_clear_page_bits(address, sme_me_mask, 0); }
int page_clear_present(uint64_t address) { return set_clear_page_bits(address, 0, entry_present); }

}  // namespace boot

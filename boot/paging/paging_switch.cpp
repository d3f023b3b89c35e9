/*
 * Decides between 4-level and 5-level paging and switches when the processor runs at the other
 * depth. The processor cannot change this depth in long mode, so the switch goes through a
 * trampoline in low memory. configure_paging_levels records the decision, finds a place that
 * covers no table still needed, saves that memory and builds a new top table there. After the
 * trampoline has run, the top table moves to its permanent page, CR3 follows, and the borrowed
 * memory is restored.
 */
#include "paging/paging_switch.h"

#include "arch/cpuid.h"
#include "arch/low_memory.h"
#include "arch/paging.h"
#include "arch/paging_mode.h"
#include "decompressor/command_line.h"
#include "decompressor/memory.h"
#include "paging/page_table_format.h"
#include "paging/paging_depth.h"
#include "paging/paging_trampoline.h"
#include "paging/ident_map.h"
#include "sev/sev.h"

namespace boot {

uint64_t trampoline_address;

namespace {

constexpr uint32_t cpuid_leaf7_ecx_la57 = 1u << 16;
constexpr uint64_t conventional_memory_top = 0x9f000;
constexpr uint64_t base_memory_floor = 0x20000;
constexpr uint64_t bda_base_memory_kib = 0x413;
constexpr uint64_t bda_ebda_segment = 0x40e;
constexpr uint64_t pml5_entry_flags = entry_present | entry_writable | entry_user | entry_accessed | entry_dirty;

// Runs before the self-copy: the zero-initialised data of the image as loaded,
// which nobody has cleared; each user clears what it needs first.
alignas(16) uint8_t sanitize_scratch[sizeof(boot_params)];
alignas(4096) uint8_t trampoline_backup[trampoline_area_size];

uint16_t read_u16(const uint8_t* at) {
  uint16_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

bool covers_table(uint64_t place, uint64_t table) {
  // The first test keeps the subtraction from wrapping for a table below the area.
  return table >= place && table - place < trampoline_area_size;
}

// Moves `place` down until the area covers none of the tables; false when that
// would take it below `floor`.
bool lower_below_tables(uint64_t& place, uint64_t floor, const uint64_t* tables, size_t count) {
  // Moving away from one table can land on another that was already checked, so the scan repeats
  // until a full pass moves nothing. It ends because place only goes down: a table at 0x9e000
  // moves an 8 KiB area from 0x9d000 to 0x9c000.
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t i = 0; i < count; ++i) {
      if (!covers_table(place, tables[i])) continue;
      if (tables[i] < floor + trampoline_area_size) return false;
      place = tables[i] - trampoline_area_size;
      moved = true;
    }
  }
  return true;
}

uint64_t entry_end(const memory_map_entry& entry) {
  uint64_t base = entry.base, length = entry.length;
  // An entry that would run past 2^64 is cut at the highest address instead of wrapping to a small
  // end.
  return length > ~0ull - base ? ~0ull : base + length;
}

}  // namespace

// The encryption bit is removed explicitly, because physical_mask still contains it until
// setup_identity_tables runs.
uint64_t page_table_address(uint64_t value) { return value & physical_mask & ~page_offset_mask & ~sme_me_mask; }

bool processor_has_la57() {
  // Leaf 7 may be queried only if the highest basic leaf reaches it; otherwise the returned bits
  // could belong to another leaf.
  if (arch::cpuid(0, 0).eax <= 6) return false;
  return (arch::cpuid(7, 0).ecx & cpuid_leaf7_ecx_la57) != 0;
}

bool five_level_paging_wanted() {
  // Without a command line the answer is -1, which counts as "no5lvl" given.
  if (find_option_word("no5lvl") != 0) return false;
  return processor_has_la57();
}

uint64_t trampoline_place_limit(const boot_params& block) {
  const char* signature = block.uefi.uefi_loader_signature;
  // UEFI firmware need not fill in the BIOS data area, so its words are not read on such a boot.
  if (strncmp(signature, "EL32", 4) == 0 || strncmp(signature, "EL64", 4) == 0)
    return conventional_memory_top;
  uint64_t base_memory = uint64_t(read_u16(arch::low_memory(bda_base_memory_kib))) * 1024;
  if (base_memory < base_memory_floor || base_memory > conventional_memory_top)
    base_memory = conventional_memory_top;
  uint64_t ebda = uint64_t(read_u16(arch::low_memory(bda_ebda_segment))) * 16;
  // With 640 KiB reported, base_memory is 0xa0000 and gets replaced by 0x9f000; an EBDA segment of
  // 0x9d80 starts at 0x9d800, which is lower, and the result is 0x9d000.
  uint64_t limit = ebda > base_memory_floor && ebda < base_memory ? ebda : base_memory;
  return limit & ~page_offset_mask;
}

uint64_t choose_trampoline_place(const boot_params& block, uint64_t limit,
                                 const uint64_t* tables_in_use, size_t table_count) {
  // A count above the array's capacity would walk past the block.
  size_t count = block.memory_map_count;
  if (count > memory_map_capacity) count = memory_map_capacity;
  for (size_t i = count; i-- > 0;) {
    const memory_map_entry& entry = block.memory_map[i];
    if (entry.base >= limit || entry.type != memory_type_usable) continue;
    uint64_t end = entry_end(entry);
    uint64_t top = (end < limit ? end : limit) & ~page_offset_mask;
    uint64_t place = top - trampoline_area_size;
    // The entry is too small once its end is cut to the limit and rounded down to a page.
    if (place < entry.base) continue;
    if (place > limit) break;  // only a top below 8 KiB wraps here
    if (lower_below_tables(place, entry.base, tables_in_use, table_count)) return place;
  }
  // No map entry offered a place, so the area goes directly below the limit, again moved down from
  // tables in use.
  uint64_t place = limit - trampoline_area_size;
  lower_below_tables(place, 0, tables_in_use, table_count);
  return place;
}

void prepare_switched_top_table(uint64_t* new_table, uint64_t cr3, bool to_five_levels) {
  uint64_t current = page_table_address(cr3);
  if (to_five_levels) {
    // The old PML4 becomes the first entry of the PML5, so the low addresses keep their mapping.
    // The other entries stay empty because the caller has cleared the area.
    new_table[0] = current | pml5_entry_flags;
    return;
  }
  // Going down, only the PML4 behind entry 0 is kept; it is copied so that the new top table lies
  // in the low area.
  uint64_t pml4 = page_table_address(reinterpret_cast<const uint64_t*>(current)[0]);
  memcpy(new_table, reinterpret_cast<const void*>(pml4), table_page_size);
}

extern "C" void configure_paging_levels(boot_params* block, uint64_t new_top) {
  if (block->dirty_block_marker != 0) sanitize_boot_params(block, sanitize_scratch);
  boot_params_pointer = block;

  bool want_five = five_level_paging_wanted();
  // This is recorded before the early return, since the table code needs the depth even when the
  // processor is already at 5 levels.
  if (want_five) record_five_level_paging();
  bool at_five = arch::five_level_paging_active();
  if (at_five == want_five) return;

  // The area must not cover the tables the switch still reads: CR3's table
  // and, going down from 5 levels, the PML4 that becomes the new top.
  uint64_t cr3 = arch::read_cr3();
  uint64_t tables[2] = {page_table_address(cr3), 0};
  size_t table_count = 1;
  if (at_five) tables[table_count++] = page_table_address(reinterpret_cast<const uint64_t*>(tables[0])[0]);

  uint64_t limit = trampoline_place_limit(*block);
  uint64_t place = choose_trampoline_place(*block, limit, tables, table_count);
  trampoline_address = place;
  auto* area = reinterpret_cast<uint8_t*>(place);

  // The chosen memory may hold someone else's data, so it is saved before the first write to it.
  memcpy(trampoline_backup, area, trampoline_area_size);
  memset(area, 0, trampoline_area_size);
  copy_paging_trampoline(area + table_page_size);
  prepare_switched_top_table(reinterpret_cast<uint64_t*>(area), cr3, want_five);

  arch::run_paging_trampoline(place + table_page_size, place);

  // CR3 still points into the borrowed area here. The top table must be copied out and CR3 moved
  // to the copy before the old contents return, or the restore would overwrite the live table.
  memcpy(reinterpret_cast<void*>(new_top), area, table_page_size);
  arch::write_cr3(new_top);
  memcpy(area, trampoline_backup, trampoline_area_size);
}

}  // namespace boot

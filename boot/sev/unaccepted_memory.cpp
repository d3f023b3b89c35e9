/*
 * Finds the firmware's unaccepted-memory table and accepts the marked units that a requested range
 * overlaps. The lookup leaves the table in unaccepted_table, and acceptance does nothing while
 * that pointer is null. A request is clipped to the span the bitmap covers, then handled one run
 * of set bits at a time.
 */
#include "sev/unaccepted_memory.h"

#include "boot/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/firmware_tables.h"
#include "sev/unaccepted_bits.h"

namespace boot {

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);

// The address of unit INDEX, capped at the top of the address space.
uint64_t unit_address(const unaccepted_memory_table* table, uint64_t index) {
  uint64_t offset;
  if (__builtin_mul_overflow(index, uint64_t(table->unit_size), &offset) || offset > all_ones - table->phys_base)
    return all_ones;
  return table->phys_base + offset;
}

}  // namespace

bool unaccepted_table_find() {
  const boot_params* block = boot_params_pointer;
  if (efi_boot_kind(block) == efi_none) return false;
  uint64_t tables = 0;
  uint32_t count = 0;
  if (efi_config_tables(block, &tables, &count) != 0) {
    warn("EFI config table not found.");
    return false;
  }
  uint64_t found = efi_config_table_find(block, tables, count, UNACCEPTED_MEMORY_TABLE_GUID);
  if (found == 0) return false;
  auto* table = reinterpret_cast<unaccepted_memory_table*>(found);
  if (table->version != unaccepted_table_version) fatal_error("Unknown version of unaccepted memory table\n");
  unaccepted_table = table;
  return true;
}

void accept_marked_range(uint64_t start, uint64_t size) {
  unaccepted_memory_table* table = unaccepted_table;
  // A zero unit size would make the divisions below fault.
  if (table == nullptr || table->unit_size == 0) return;
  uint64_t unit = table->unit_size;
  uint64_t base = table->phys_base;
  uint64_t end = start + size;
  if (end < start) end = all_ones;
  if (end <= base) return;

  uint64_t low = (start > base ? start : base) - base;
  uint64_t high = end - base;
  uint64_t span = unaccepted_span(table);
  // Keeps limit within the bitmap, as the span is at most bitmap_size * 8 units.
  if (high > span) high = span;
  if (low >= high) return;

  // Every unit that overlaps [low, high): the last one rounded up.
  uint64_t first = low / unit;
  // With 0x200000-byte units, high 0x200000 gives limit 1 and 0x200001 gives 2.
  uint64_t limit = (high - 1) / unit + 1;
  uint8_t* bitmap = table->bitmap();
  while (first < limit) {
    uint64_t run = next_set_bit(bitmap, limit, first);
    if (run >= limit) break;
    uint64_t run_end = next_clear_bit(bitmap, limit, run + 1);
    accept_memory_range(unit_address(table, run), unit_address(table, run_end));
    // Cleared only after acceptance returns, so a unit still being accepted stays marked.
    bits_clear_range(bitmap, run, run_end - run);
    // Bit run_end is clear or lies at limit, so the search skips it.
    first = run_end + 1;
  }
}

}  // namespace boot

#include "efi/unaccepted_table.h"
#include "sev/unaccepted_bits.h"
#include "sev/unaccepted_memory.h"

namespace boot {

// Every byte of [start, end) is either accepted here or marked in the bitmap,
// never both: the bitmap records whole units inside its span only.
void note_unaccepted_range(uint64_t start, uint64_t end) {
  // A range that runs past the top of the address space ends at its last page.
  if (end < start) end = highest_page_end;
  if (start >= end) return;
  unaccepted_memory_table* table = unaccepted_table;
  // Without a table (or a unit) nothing can wait for later.
  if (table == nullptr || table->unit_size == 0) {
    accept_memory_range(start, end);
    return;
  }
  uint64_t unit = table->unit_size;
  uint64_t base = table->phys_base;

  // Shorter than two units: marking would save too little.
  if ((end - start) / 2 < unit) {
    accept_memory_range(start, end);
    return;
  }
  // Below the bitmap.
  if (start < base) {
    uint64_t below_end = end < base ? end : base;
    accept_memory_range(start, below_end);
    start = below_end;
    if (start == end) return;
  }
  // Beyond its span: from the span's end, or the whole range when it starts
  // there or higher.
  uint64_t span_end = base + unaccepted_span(table);
  if (end > span_end) {
    uint64_t beyond = start > span_end ? start : span_end;
    accept_memory_range(beyond, end);
    end = beyond;
    if (start >= end) return;
  }
  // Within the span: the whole units, and the partial units at either end at once.
  uint64_t first = (start - base) / unit + ((start - base) % unit != 0);
  uint64_t limit = (end - base) / unit;
  if (first >= limit) {
    accept_memory_range(start, end);
    return;
  }
  uint64_t marked_start = base + first * unit;
  uint64_t marked_end = base + limit * unit;
  if (start < marked_start) accept_memory_range(start, marked_start);
  if (marked_end < end) accept_memory_range(marked_end, end);
  bits_set_range(table->bitmap(), first, limit - first);
}

}  // namespace boot

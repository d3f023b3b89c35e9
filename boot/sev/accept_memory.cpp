#include "decompressor/console.h"
#include "sev/page_state.h"
#include "sev/sev_guest.h"
#include "sev/unaccepted_memory.h"

namespace boot {

void accept_memory_range(uint64_t start, uint64_t end) {
  // No memory lives in the last page of the address space.
  if (end > highest_page_end) end = highest_page_end;
  if (start >= end) return;
  if (!snp_active()) fatal_error("Cannot accept memory: unknown platform\n");
  snp_range_make_private(start, end);
}

}  // namespace boot

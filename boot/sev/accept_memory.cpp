#include "decompressor/console.h"
#include "sev/page_state.h"
#include "sev/sev_guest.h"
#include "sev/unaccepted_memory.h"

namespace boot {

namespace {

// The page walk of a page-state change ends on the page before the top of the
// address space; no memory lives above it.
constexpr uint64_t highest_page_end = ~uint64_t(0xfff);

}  // namespace

void accept_memory_range(uint64_t start, uint64_t end) {
  if (end > highest_page_end) end = highest_page_end;
  if (start >= end) return;
  if (!snp_active()) fatal_error("Cannot accept memory: unknown platform\n");
  snp_range_make_private(start, end);
}

}  // namespace boot

/*
 * Hands out setup-segment memory by advancing a cursor; setup_heap_alloc never looks at the limit.
 */
#include "setup/heap.h"

#include "setup/setup_data.h"

namespace boot::setup {

SETUP_INIT_DATA uint32_t setup_heap_cursor = heap_start;
SETUP_INIT_DATA uint32_t setup_heap_limit = heap_start;

int32_t setup_heap_free() { return static_cast<int32_t>(setup_heap_limit - setup_heap_cursor); }

uint32_t setup_heap_alloc(uint32_t size) {
  // Skipping an odd byte can use up size + 1 bytes.
  uint32_t start = (setup_heap_cursor + 1) & ~1u;
  setup_heap_cursor = start + size;
  return start;
}

}  // namespace boot::setup

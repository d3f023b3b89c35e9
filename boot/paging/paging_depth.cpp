/*
 * Holds the paging depth, 4 levels by default; the three values must always change together.
 */
#include "paging/paging_depth.h"

#include "boot/sections.h"

namespace boot {

SURVIVES_COPY uint32_t five_level_enabled = 0;
SURVIVES_COPY uint32_t pgdir_shift = 39;
SURVIVES_COPY uint32_t ptrs_per_p4d = 1;

void record_five_level_paging() {
  five_level_enabled = 1;
  pgdir_shift = 48;
  ptrs_per_p4d = 512;
}

}  // namespace boot

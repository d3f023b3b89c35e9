// The paging depth the loader runs at and hands over with: set once on the
// head road before the loader copies itself, so it lives in initialised data.
#pragma once

#include <stdint.h>

namespace boot {

extern uint32_t five_level_enabled;  // 1: the top-level table is a PML5
extern uint32_t pgdir_shift;         // 39 with 4 levels, 48 with 5
extern uint32_t ptrs_per_p4d;        // 1 with 4 levels, 512 with 5

void record_five_level_paging();

}  // namespace boot

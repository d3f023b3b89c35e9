// Places in the protected-mode part that the linker script defines, at their
// run-time addresses.
#pragma once

#include <stdint.h>

extern "C" {
extern uint8_t _head[];             // start of the part
extern uint8_t page_table_area[];   // 128 KiB of table pages, not cleared by the head
extern uint8_t top_table_page[];    // one page for a new top-level table
extern uint8_t _loader_end[];       // end of the part with all its data
}

namespace boot {
inline constexpr uint64_t page_table_area_size = 0x20000;
// The head's initial identity map: PML4, one PDPT and four page directories.
inline constexpr uint64_t head_table_pages = 6;
}  // namespace boot

// The call of the image's .compat entry, cdecl (image handle, system table),
// with known values in the callee-saved registers, so that an entry that
// returns can be checked for keeping them.
#pragma once

#include <stdint.h>

namespace launcher {

struct callee_saved {
  uint32_t ebx, esi, edi, ebp;
  uint32_t esp_before, esp_after;  // around the call, arguments popped
};

inline constexpr callee_saved CALLEE_SAVED_PATTERNS = {0xb1b2b3b4, 0x51525354, 0xd1d2d3d4, 0xe1e2e3e4, 0, 0};

// Loads CALLEE_SAVED_PATTERNS into EBX, ESI, EDI and EBP, calls ENTRY, and
// stores what those registers and ESP hold afterwards in *SEEN.
extern "C" uint32_t call_compat_entry(uint32_t entry, void* image_handle, void* system_table, callee_saved* seen);

}  // namespace launcher

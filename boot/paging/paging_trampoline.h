// The template of the paging-depth trampoline (trampoline.S) and the one way
// to make a runnable copy of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

inline constexpr size_t trampoline_template_size = 0xa0;
inline constexpr size_t trampoline_code_size = 0x66;
inline constexpr size_t trampoline_return_point = 0x1d;
// The template's u16 at this offset names the u32 to which a copy adds its
// own (32-bit) address.
inline constexpr size_t trampoline_patch_offset_field = 0x66;

extern "C" const uint8_t paging_switch_trampoline[trampoline_template_size];

// Copies the template to `destination` (below 4 GiB) and patches the copy's
// far jump to return into it.
void copy_paging_trampoline(uint8_t* destination);
// The same for a whole page of its own: the template's code bytes, NOPs (0x90)
// up to the page's end, and the patch.
void copy_paging_trampoline_page(uint8_t* page);

}  // namespace boot

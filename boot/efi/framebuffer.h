// The graphics set-up: a graphics-output mode chosen and described in the
// block's screen description and EDID area.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/efi_types.h"

namespace boot::efi {

// EFI_SUCCESS when a graphics-output handle was used (even if the mode change
// failed); LocateHandleBuffer's status when that fails; EFI_NOT_FOUND when no
// handle has a usable pixel format. SCREEN and EDID may be null.
efi_status configure_framebuffer(screen_info* screen, uint8_t* edid);

// The working record of the "auto" choice.
struct largest_mode_choice {
  uint32_t mode;
  uint32_t area;  // width x height
  uint8_t depth;  // bitmask_depth of the mode
};

// Called for each mode whose query succeeds; true stops the scan at that mode.
using mode_match_function = bool (*)(const efi_graphics_mode_information* info, uint32_t mode, uint64_t value);

// The first mode (in number order) MATCH accepts; VALUE (as u32) when none does.
uint32_t gop_scan_modes(uint64_t graphics_output, mode_match_function match, uint64_t value);
// Matches the resolution request of fb_request (VALUE unused).
bool mode_fits_request(const efi_graphics_mode_information* info, uint32_t mode, uint64_t value);
// VALUE: the address of a largest_mode_choice; never stops the scan.
bool mode_track_largest(const efi_graphics_mode_information* info, uint32_t mode, uint64_t value);
// Prints one line of the mode list; VALUE: the current mode. Never stops the scan.
bool mode_print_entry(const efi_graphics_mode_information* info, uint32_t mode, uint64_t value);

// 32 unless FORMAT is PixelBitMask; else the span from the lowest to the highest
// set bit of all four masks (0 when all are 0).
uint8_t bitmask_depth(uint32_t format, const efi_pixel_bitmask& masks);
// Shift and width of the span of MASK's set bits (both 0 for a zero mask).
void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width);

}  // namespace boot::efi

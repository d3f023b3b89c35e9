// The graphics set-up: a graphics-output mode chosen and described in the
// block's screen description and EDID area.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/efi_types.h"

namespace boot::efi {

// EFI_SUCCESS when a graphics-output handle was used; EFI_NOT_FOUND when none
// has a usable pixel format. SCREEN and EDID may be null.
efi_status configure_framebuffer(screen_info* screen, uint8_t* edid);

}  // namespace boot::efi

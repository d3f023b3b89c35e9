// Stands in until the graphics set-up is built: answers as firmware without a
// graphics-output protocol.
#include "efi/framebuffer.h"

namespace boot::efi {

efi_status configure_framebuffer(screen_info*, uint8_t*) { return EFI_NOT_FOUND; }

}  // namespace boot::efi

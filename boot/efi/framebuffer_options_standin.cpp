// Stands in until the graphics set-up (which owns the framebuffer request) is built.
#include "efi/framebuffer_options.h"

namespace boot::efi {

void parse_framebuffer_options(const char*) {}

}  // namespace boot::efi

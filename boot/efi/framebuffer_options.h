// The graphics set-up's reading of a "video=efifb:..." option.
#pragma once

namespace boot::efi {

// Parses the item list after "efifb:" into the framebuffer request; called once
// per such option, in command-line order.
void parse_framebuffer_options(const char* text);

}  // namespace boot::efi

// The graphics set-up's reading of a "video=efifb:..." option, and the request
// it leaves for configure_framebuffer.
#pragma once

#include <stdint.h>

namespace boot::efi {

enum framebuffer_request_kind : uint32_t {
  fb_request_none = 0,
  fb_request_mode = 1,
  fb_request_resolution = 2,
  fb_request_auto = 3,
  fb_request_list = 4,
};

// An item sets only the fields of its kind; the others keep whatever an earlier
// item left and are ignored.
struct framebuffer_request {
  uint32_t kind;
  uint32_t mode_or_width;  // the mode number (kind mode) or the width (kind resolution)
  uint32_t height;
  int32_t format;  // 0 RGB, 1 BGR; any negative value: any format
  uint8_t depth;   // bits per pixel; 0: any
};

// Zero at start (kind none); written only by the parser.
extern framebuffer_request fb_request;

// Parses the item list after "efifb:" into fb_request; called once per such
// option, in command-line order, so later items win. Invalid items are skipped.
void parse_framebuffer_options(const char* text);

}  // namespace boot::efi

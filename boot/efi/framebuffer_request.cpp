// The framebuffer request on its own, so that the parser and the set-up can each
// be replaced by a test's version without the other.
#include "efi/framebuffer_options.h"

namespace boot::efi {

framebuffer_request fb_request = {};

}  // namespace boot::efi

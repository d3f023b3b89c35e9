// Stand-in until address randomisation lands: the kernel stays at the head's
// output address and at the default virtual base.
#include "kaslr/kaslr.h"

namespace boot {

void randomize_kernel_location(const uint8_t*, uint64_t, uint64_t*, uint64_t, uint64_t*) {}

}  // namespace boot

// The memory the unpacked kernel needs from its output address, the same on the
// head road and the UEFI road: room for the whole decompressed stream and for
// the running kernel, in whole 2 MiB units.
#pragma once

#include <stdint.h>

#include "decompressor/payload.h"

namespace boot {

inline uint64_t output_size() {
  constexpr uint64_t two_mib_mask = 0x1fffff;
  uint64_t span = decompressed_length > kernel_image_span ? decompressed_length : kernel_image_span;
  return (span + two_mib_mask) & ~two_mib_mask;
}

}  // namespace boot

/*
 * Computes the smallest page-rounded memory size that lets the image unpack over itself, and
 * checks a given size against the same limits. required_memory_for takes the largest of three
 * lower bounds; broken_memory_relation tests each relation directly and words the first failure.
 */
#include "required_memory.h"

#include <algorithm>

#include "fault.h"
#include "zstd_frame.h"

namespace mkimage {

namespace {
constexpr uint64_t granule = 0x1000;

// Smallest M with output + need_end <= relocated base + part_offset, where
// relocated base = output + M - loader_image_size.
uint64_t memory_placing_below(uint64_t need_end, uint64_t part_offset, uint64_t loader_image_size) {
  // With need_end 0x900000, loader_image_size 0x320000 and part_offset 0x300000 the result is
  // 0x920000. The comparison keeps the unsigned subtraction from wrapping.
  uint64_t top = need_end + loader_image_size;
  return top > part_offset ? top - part_offset : 0;
}
}  // namespace

uint64_t required_memory_for(const unpack_geometry& g) {
  uint64_t in_place = memory_placing_below(g.decompressed_length + in_place_margin(g.block_count),
                                           g.frame_end_offset, g.loader_image_size);
  uint64_t segments = memory_placing_below(g.kernel_image_span, g.after_payload_offset, g.loader_image_size);
  uint64_t clear_of_scratch = g.loader_image_size + g.zero_initialised_size;
  // More memory only raises the relocated base, so rounding up keeps all three bounds satisfied.
  return round_up(std::max({in_place, segments, clear_of_scratch}), granule);
}

std::string broken_memory_relation(const unpack_geometry& g, uint64_t m) {
  if (m % granule) return "required_memory " + hex(m) + " is not a multiple of 4 KiB";
  // Must come before the subtraction below, which would wrap for a smaller m.
  if (m < g.loader_image_size)
    return "required_memory " + hex(m) + " is smaller than loader_image_size " + hex(g.loader_image_size);
  uint64_t relocated_base = m - g.loader_image_size;  // counted from the output address
  if (relocated_base < g.zero_initialised_size)
    return "the copy's boot stack could overlap the scratch areas of the image as loaded";
  if (g.decompressed_length + in_place_margin(g.block_count) > relocated_base + g.frame_end_offset)
    return "the decompressed stream plus zstd's in-place margin reaches past the end of the frame";
  if (g.kernel_image_span > relocated_base + g.after_payload_offset)
    return "the kernel's segments would overwrite the loader code after the payload";
  return {};
}

}  // namespace mkimage

// How much memory from the output address the image needs to unpack itself.
//
// The head copies the loader (with its zero-initialised data, loader_image_size
// bytes) to relocated base = output + required_memory - loader_image_size and
// decodes the payload from that copy into [output, output + D). zstd decodes in
// place safely when the frame's end lies at least its margin above the end of the
// output; the kernel's segments, moved into [output, output + kernel_image_span),
// must stay below the loader code that follows the payload; and the copy itself
// must fit. The copy also lies at least the size of the zero-initialised data
// above the image as loaded: before the move the head runs on the copy's boot
// stack while the paging-depth step uses scratch areas in the zero-initialised
// data of the image as loaded, and the two must not overlap.
#pragma once

#include <cstdint>
#include <string>

namespace mkimage {

struct unpack_geometry {
  uint64_t loader_image_size;     // part offset of _loader_end
  uint64_t frame_end_offset;      // part offset just past the zstd frame
  uint64_t after_payload_offset;  // part offset of the first section after .payload
  uint64_t decompressed_length;   // D
  uint64_t block_count;           // blocks of the frame
  uint64_t kernel_image_span;
  uint64_t zero_initialised_size;  // _bss_end - _bss_start
};

uint64_t required_memory_for(const unpack_geometry& geometry);

// Empty when REQUIRED_MEMORY satisfies every relation, else the first broken one.
std::string broken_memory_relation(const unpack_geometry& geometry, uint64_t required_memory);

}  // namespace mkimage

// The protected-mode part as linked (at address 0): its flat file bytes and the
// symbols and sizes the image header is made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zstd_frame.h"

namespace mkimage {

struct loader_facts {
  std::vector<uint8_t> part;       // all allocated file-backed sections at their addresses
  uint64_t payload_offset;         // `payload` = start of .payload
  uint64_t payload_size;           // size of .payload: frame + length word
  uint64_t after_payload_offset;   // first allocated section after .payload
  uint64_t info_record_offset;     // `image_info`
  uint64_t loader_image_size;      // `_loader_end`
  uint64_t zero_initialised_size;  // `_bss_end` - `_bss_start`
  uint64_t kernel_image_span;      // loader constant
  frame_summary frame;
  uint32_t decompressed_length;    // the payload's trailing word
};

loader_facts read_loader(const std::string& path);

}  // namespace mkimage

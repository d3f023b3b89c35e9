// The parts of the image file a loader needs: its header and the protected-mode part.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

namespace test_loader {

struct image_file {
  const uint8_t* bytes;
  uint32_t size;
  const boot::boot_header* header;  // in the file, at offset 0x1f1
  uint32_t header_end;              // file offset one past the header's last byte
  const uint8_t* part;              // the protected-mode part
  uint32_t part_size;
};

// Returns nullptr, or what makes the file unusable.
const char* inspect_image_file(const uint8_t* bytes, uint32_t size, image_file& image);

// Where the image's head puts its output and what it needs from there on: the
// part's load address rounded up to load_alignment, at least 16 MiB.
uint64_t image_output_address(const image_file& image, uint64_t load_address);

}  // namespace test_loader

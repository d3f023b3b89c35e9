/*
 * Fills a boot parameter block with non-zero bytes, sanitises it and checks that each area is
 * either unchanged or zero. One table of regions drives both tests. The first shows that the table
 * has no hole or overlap, and the second relies on that to reach every byte of the block, so a
 * changed layout must be entered without leaving a gap.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/boot_params.h"

namespace {

struct block_region {
  const char* name;
  uint32_t offset;
  uint32_t length;
  bool kept;
};

// The whole block, region by region, with what sanitising must do to it.
constexpr block_region regions[] = {
    {"screen_info", 0x000, 64, true},
    {"reserved 0x040", 0x040, 20, true},
    {"gap 0x054", 0x054, 4, false},
    {"reserved 0x058", 0x058, 8, true},
    {"speedstep_info", 0x060, 16, true},
    {"acpi_root_pointer", 0x070, 8, false},
    {"gap 0x078", 0x078, 8, false},
    {"reserved 0x080", 0x080, 64, true},
    {"initrd_address_high", 0x0c0, 4, false},
    {"initrd_length_high", 0x0c4, 4, false},
    {"cmdline_address_high", 0x0c8, 4, false},
    {"gap 0x0cc", 0x0cc, 112, false},
    {"cc_blob_pointer", 0x13c, 4, true},
    {"edid_block", 0x140, 128, false},
    {"uefi_info", 0x1c0, 32, true},
    {"e801_memory_kib", 0x1e0, 4, true},
    {"loader_scratch", 0x1e4, 4, true},
    {"memory_map_count", 0x1e8, 1, true},
    {"edd_drive_count", 0x1e9, 1, true},
    {"mbr_signature_count", 0x1ea, 1, true},
    {"keyboard_flags", 0x1eb, 1, false},
    {"secure_boot_mode", 0x1ec, 1, true},
    {"gap 0x1ed", 0x1ed, 2, false},
    {"dirty_block_marker", 0x1ef, 1, false},
    {"gap 0x1f0", 0x1f0, 1, false},
    {"header_copy", 0x1f1, 123, true},
    {"gap 0x26c", 0x26c, 36, false},
    {"mbr_signatures", 0x290, 64, true},
    {"memory_map", 0x2d0, 2560, true},
    {"gap 0xcd0", 0xcd0, 48, false},
    {"edd_drives", 0xd00, 492, true},
    {"gap 0xeec", 0xeec, 276, false},
};

TEST(SanitizeBootParams, RegionTableCoversTheWholeBlock) {
  uint32_t next = 0;
  // Each region must start where the one before it ended; the last end must be the size of the
  // block.
  for (const block_region& r : regions) {
    EXPECT_EQ(r.offset, next) << r.name;
    next = r.offset + r.length;
  }
  EXPECT_EQ(next, sizeof(boot::boot_params));
}

// Every byte non-zero and the marker set; the scratch area starts out dirty so
// a sanitiser that relies on it being clear is caught.
TEST(SanitizeBootParams, DirtyBlockKeepsOnlyTheListedAreasAndLosesItsMarker) {
  boot::boot_params block;
  auto* bytes = reinterpret_cast<uint8_t*>(&block);
  // The values run from 1 to 251 and never reach 0, so a cleared byte cannot pass for a kept one.
  // Byte 251 starts again at 1.
  for (size_t i = 0; i < sizeof block; ++i) bytes[i] = uint8_t(i % 251 + 1);
  block.dirty_block_marker = 0xff;
  // Taken after the marker is set and before the call, as the reference for the kept regions.
  std::vector<uint8_t> before(bytes, bytes + sizeof block);
  std::vector<uint8_t> scratch(4096, 0xcc);

  boot::sanitize_boot_params(&block, scratch.data());

  for (const block_region& r : regions) {
    SCOPED_TRACE(r.name);
    const uint8_t* first = bytes + r.offset;
    if (r.kept)
      EXPECT_TRUE(std::equal(first, first + r.length, before.begin() + r.offset));
    else
      EXPECT_TRUE(std::all_of(first, first + r.length, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(block.dirty_block_marker, 0);
}

}  // namespace

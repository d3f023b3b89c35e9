/*
 * Takes an image held in memory apart without copying it. inspect_image_file checks sizes and the
 * magic before it hands out pointers into the caller's bytes, so those bytes must outlive the
 * record. image_output_address relies on the power-of-two check made there.
 */
#include "image_file.h"

namespace test_loader {

namespace {
constexpr uint32_t sector_size = 512;
constexpr uint32_t header_magic_offset = 0x202;
constexpr uint32_t header_copy_end = boot::header_offset + sizeof(boot::boot_header);
constexpr uint64_t output_floor = 0x1000000;
}  // namespace

const char* inspect_image_file(const uint8_t* bytes, uint32_t size, image_file& image) {
  if (size < header_copy_end) return "image module is too small to hold a header";
  const uint8_t* magic = bytes + header_magic_offset;
  if (magic[0] != 'H' || magic[1] != 'd' || magic[2] != 'r' || magic[3] != 'S')
    return "image module has no HdrS header";
  image.bytes = bytes;
  image.size = size;
  image.header = reinterpret_cast<const boot::boot_header*>(bytes + boot::header_offset);

  // The header runs up to where the setup entry's short jump lands.
  uint32_t end = header_magic_offset + bytes[0x201];
  // The jump's displacement byte counts from 0x202: 0x6a gives an end of 0x26c, unless boot_header
  // ends earlier.
  image.header_end = end > header_copy_end ? header_copy_end : end;

  uint32_t setup_sectors = image.header->setup_sector_count;
  if (setup_sectors == 0) setup_sectors = 4;  // the oldest headers left it 0
  // The boot sector precedes the setup sectors, so a count of 4 puts the part at 5 * 512 = 0xa00.
  uint32_t part_offset = (setup_sectors + 1) * sector_size;
  if (part_offset >= size) return "image module ends before its protected-mode part";
  image.part = bytes + part_offset;
  image.part_size = size - part_offset;

  uint32_t alignment = image.header->load_alignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    return "image header's load_alignment is not a power of two";
  return nullptr;
}

uint64_t image_output_address(const image_file& image, uint64_t load_address) {
  uint64_t alignment = image.header->load_alignment;
  // The mask works only for a power of two. With alignment 0x200000, 0x1234567 becomes 0x1400000,
  // while 0x100000 becomes 0x200000 and is then raised to the floor.
  uint64_t output = (load_address + alignment - 1) & ~(alignment - 1);
  return output < output_floor ? output_floor : output;
}

}  // namespace test_loader

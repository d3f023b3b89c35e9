/*
 * Fills the hand-off area: block, command line and root pointer copy. build_boot_block zeroes the
 * area, lays down the optional boot sector, then the image header, and last the loader's own
 * values, so each later step overrides the earlier ones. The multiboot memory map is copied with
 * the loader's pages cut out as reserved.
 */
#include "boot_block.h"

#include "machine.h"
#include "memory.h"

namespace test_loader {

namespace {

constexpr uint32_t reserved_memory = 2;

// Drops empty ranges, so callers can add the pieces of a split without testing them, and ignores
// entries once the map is full.
struct memory_map_writer {
  boot::boot_params& block;
  uint32_t count = 0;

  void add(uint64_t base, uint64_t length, uint32_t type) {
    if (length == 0 || count >= boot::memory_map_capacity) return;
    block.memory_map[count++] = {base, length, type};
  }
};

void copy_memory_map(boot::boot_params& block, const multiboot_info& info, const loader_options& options) {
  memory_map_writer map{block};
  // Rounded outwards to whole pages, so that no page holding part of the loader is offered as
  // usable.
  uint64_t own_start = reinterpret_cast<uint32_t>(__loader_start) & ~0xfffu;
  uint64_t own_end = (reinterpret_cast<uint32_t>(__loader_end) + 0xfffu) & ~0xfffu;
  if (info.flags & multiboot_info_memory_map) {
    for (uint32_t at = info.mmap_addr; at < info.mmap_addr + info.mmap_length;) {
      auto* entry = reinterpret_cast<const multiboot_memory_entry*>(at);
      // The size field does not count itself: an entry of size 20 advances by 24.
      at += entry->size + sizeof(entry->size);
      uint64_t base = entry->base, end = entry->base + entry->length;
      // multiboot uses the same type numbers
      if (entry->type != boot::memory_type_usable || end <= own_start || own_end <= base) {
        map.add(base, entry->length, entry->type);
        continue;
      }
      // With the loader at [0x200000, 0x280000), usable [0x100000, 0x8000000) becomes usable up to
      // 0x200000, reserved up to 0x280000, and usable again from there.
      uint64_t cut_start = base > own_start ? base : own_start;
      uint64_t cut_end = end < own_end ? end : own_end;
      map.add(base, cut_start - base, entry->type);
      map.add(cut_start, cut_end - cut_start, reserved_memory);
      map.add(cut_end, end - cut_end, entry->type);
    }
  }
  map.add(options.extra_ram_base, options.extra_ram_size, boot::memory_type_usable);
  block.memory_map_count = static_cast<uint8_t>(map.count);
}

bool is_root_pointer(const uint8_t* candidate) {
  static const char signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  for (int i = 0; i < 8; ++i)
    if (candidate[i] != uint8_t(signature[i])) return false;
  uint8_t sum = 0;
  // The first 20 bytes, the ACPI 1.0 part, must add up to 0 modulo 256.
  for (int i = 0; i < 20; ++i) sum = uint8_t(sum + candidate[i]);
  return sum == 0;
}

// The firmware's root pointer in the BIOS ROM area, copied into the hand-off area.
uint64_t copy_root_pointer(handoff_area& area) {
  // The root pointer lies on a 16-byte boundary, so other addresses need no look.
  for (uint32_t at = 0xe0000; at < 0x100000; at += 16) {
    const auto* candidate = reinterpret_cast<const uint8_t*>(at);
    if (!is_root_pointer(candidate)) continue;
    memcpy(area.root_pointer_copy, candidate, sizeof area.root_pointer_copy);
    return reinterpret_cast<uint32_t>(area.root_pointer_copy);
  }
  return 0;
}

}  // namespace

const char* build_boot_block(handoff_area& area, const image_file& image,
                             const loader_options& options, const multiboot_info& info,
                             const initrd_place& initrd) {
  boot::boot_params& block = area.block;
  memset(&area, 0, sizeof area);

  if (options.dirty_block) {
    // A careless loader starts from the image's boot sector, filler bytes and all.
    memcpy(&block, image.bytes, 512);
    // A zero here would make the block pass for a properly cleared one.
    if (block.dirty_block_marker == 0) block.dirty_block_marker = 0xff;
  }

  auto* raw = reinterpret_cast<uint8_t*>(&block);
  // Must follow the boot sector copy and precede the header fields set below, which it would
  // overwrite.
  memcpy(raw + boot::header_offset, image.bytes + boot::header_offset,
         image.header_end - boot::header_offset);
  block.header_copy.loader_kind = loader_kind_test;

  if (!options.no_cmdline) {
    uint32_t length = strlen(options.kernel_cmdline);
    // The terminator needs a byte too, so 4095 characters is the longest that fits.
    if (length >= cmdline_capacity) return "kernel command line is too long for the loader";
    memcpy(area.cmdline, options.kernel_cmdline, length + 1);
    block.header_copy.cmdline_address = reinterpret_cast<uint32_t>(area.cmdline);
  }

  copy_memory_map(block, info, options);
  block.header_copy.initrd_address = initrd.address;
  block.header_copy.initrd_length = initrd.size;

  block.acpi_root_pointer = copy_root_pointer(area);
  memcpy(block.edid_block, &edid_canary, sizeof edid_canary);
  block.keyboard_flags = keyboard_flags_canary;
  return nullptr;
}

}  // namespace test_loader

#include "boot_block.h"

#include "memory.h"

namespace test_loader {

namespace {

void copy_memory_map(boot::boot_params& block, const multiboot_info& info) {
  if ((info.flags & multiboot_info_memory_map) == 0) return;
  uint32_t at = info.mmap_addr;
  uint32_t end = info.mmap_addr + info.mmap_length;
  uint32_t count = 0;
  while (at < end && count < boot::memory_map_capacity) {
    auto* entry = reinterpret_cast<const multiboot_memory_entry*>(at);
    block.memory_map[count].base = entry->base;
    block.memory_map[count].length = entry->length;
    block.memory_map[count].type = entry->type;  // multiboot uses the same type numbers
    ++count;
    at += entry->size + sizeof(entry->size);
  }
  block.memory_map_count = static_cast<uint8_t>(count);
}

}  // namespace

const char* build_boot_block(handoff_area& area, const image_file& image,
                             const loader_options& options, const multiboot_info& info) {
  boot::boot_params& block = area.block;
  memset(&area, 0, sizeof area);

  if (options.dirty_block) {
    // A careless loader starts from the image's boot sector, filler bytes and all.
    memcpy(&block, image.bytes, 512);
    if (block.dirty_block_marker == 0) block.dirty_block_marker = 0xff;
  }

  auto* raw = reinterpret_cast<uint8_t*>(&block);
  memcpy(raw + boot::header_offset, image.bytes + boot::header_offset,
         image.header_end - boot::header_offset);
  block.header_copy.loader_kind = loader_kind_test;

  if (!options.no_cmdline) {
    uint32_t length = strlen(options.kernel_cmdline);
    if (length >= cmdline_capacity) return "kernel command line is too long for the loader";
    memcpy(area.cmdline, options.kernel_cmdline, length + 1);
    block.header_copy.cmdline_address = reinterpret_cast<uint32_t>(area.cmdline);
  }

  copy_memory_map(block, info);

  block.acpi_root_pointer = acpi_root_pointer_canary;
  memcpy(block.edid_block, &edid_canary, sizeof edid_canary);
  block.keyboard_flags = keyboard_flags_canary;
  return nullptr;
}

}  // namespace test_loader

// A multiboot program that plays a 32-bit or 64-bit boot loader for the image it
// receives as module 0: it builds the boot parameter block, puts the protected-mode
// part at the chosen address and jumps to the chosen entry.
#include <stdint.h>

#include "boot_block.h"
#include "identity_map.h"
#include "image_file.h"
#include "loader_options.h"
#include "machine.h"
#include "memory.h"
#include "multiboot.h"
#include "serial.h"

namespace test_loader {

namespace {

constexpr uint32_t entry64_offset = 0x200;
constexpr uint32_t usable_memory = 1;

handoff_area handoff;
identity_map long_mode_map;

[[noreturn]] void fail(const char* message, const char* detail = nullptr, uint32_t detail_length = 0) {
  serial_write("test-loader: error: ");
  serial_write(message);
  if (detail) {
    serial_write(": ");
    serial_write_length(detail, detail_length);
  }
  serial_write("\n");
  exit_qemu(1);
}

bool overlaps(uint64_t start, uint64_t end, uint64_t other_start, uint64_t other_end) {
  return start < other_end && other_start < end;
}

bool inside_usable_memory(const multiboot_info& info, uint64_t start, uint64_t end) {
  if ((info.flags & multiboot_info_memory_map) == 0) return true;  // nothing to go by
  for (uint32_t at = info.mmap_addr; at < info.mmap_addr + info.mmap_length;) {
    auto* entry = reinterpret_cast<const multiboot_memory_entry*>(at);
    if (entry->type == usable_memory && entry->base <= start && end <= entry->base + entry->length)
      return true;
    at += entry->size + sizeof(entry->size);
  }
  return false;
}

// The image needs [load, output + required_memory): the part as loaded with its
// zero-initialised data, then the unpacking area and its copy of itself.
void check_image_room(const multiboot_info& info, const image_file& image,
                      const multiboot_module& module, uint64_t load) {
  uint64_t end = image_output_address(image, load) + image.header->required_memory;
  if (end < load + image.part_size) end = load + image.part_size;
  if (end > 0x100000000ull) fail("the image would reach beyond 4 GiB from this load address");
  if (overlaps(load, end, reinterpret_cast<uint32_t>(__loader_start),
               reinterpret_cast<uint32_t>(__loader_end)))
    fail("the image's memory would overlap the test loader");
  if (overlaps(load, end, module.mod_start, module.mod_end))
    fail("the image's memory would overlap the image module");
  if (!inside_usable_memory(info, load, end))
    fail("the image's memory is not usable RAM");
}

void copy_part(const image_file& image, uint32_t load) {
  // Four bytes at a time: the software CPU copies wide strings much faster.
  auto* to = reinterpret_cast<uint8_t*>(load);
  const uint8_t* from = image.part;
  uint32_t words = image.part_size / 4;
  uint32_t rest = image.part_size % 4;
  asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(rest) : : "memory");
}

}  // namespace

extern "C" [[noreturn]] void test_loader_main(uint32_t magic, const multiboot_info* info) {
  serial_init();
  if (magic != multiboot_boot_magic) fail("not started by a multiboot boot loader");

  const char* cmdline = (info->flags & multiboot_info_cmdline)
                            ? reinterpret_cast<const char*>(info->cmdline) : "";
  loader_options options;
  const char* word;
  uint32_t word_length;
  if (const char* error = parse_loader_options(cmdline, options, word, word_length))
    fail(error, word, word_length);

  if ((info->flags & multiboot_info_modules) == 0 || info->mods_count == 0)
    fail("no image module (pass the image with -initrd)");
  const auto& module = *reinterpret_cast<const multiboot_module*>(info->mods_addr);
  image_file image;
  if (const char* error = inspect_image_file(reinterpret_cast<const uint8_t*>(module.mod_start),
                                             module.mod_end - module.mod_start, image))
    fail(error);

  uint32_t load = static_cast<uint32_t>(options.load_address);
  check_image_room(*info, image, module, options.load_address);
  if (options.chosen_road == road::head64 && image.part_size <= entry64_offset)
    fail("the protected-mode part is too small to hold entry64");

  if (const char* error = build_boot_block(handoff, image, options, *info)) fail(error);
  copy_part(image, load);

  uint32_t entry = load + (options.chosen_road == road::head64 ? entry64_offset : 0);
  uint32_t block = reinterpret_cast<uint32_t>(&handoff.block);
  serial_write("test-loader: road=");
  serial_write(road_name(options.chosen_road));
  serial_write(" load=");
  serial_write_hex(load);
  serial_write(" block=");
  serial_write_hex(block);
  serial_write(" entry=");
  serial_write_hex(entry);
  serial_write("\n");

  if (options.chosen_road == road::head64) {
    build_identity_map(long_mode_map);
    enter_head64(entry, block, reinterpret_cast<uint32_t>(long_mode_map.top_table));
  }
  enter_head32(entry, block);
}

}  // namespace test_loader

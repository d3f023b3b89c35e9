// A multiboot program that plays a 32-bit or 64-bit boot loader for the image it
// receives as module 0: it builds the boot parameter block, puts the protected-mode
// part at the chosen address and jumps to the chosen entry.
#include <stdint.h>

#include "boot_block.h"
#include "identity_map.h"
#include "image_file.h"
#include "loader_options.h"
#include "long_mode_entry.h"
#include "machine.h"
#include "memory.h"
#include "multiboot.h"
#include "serial.h"
#include "test_data.h"

namespace test_loader {

namespace {

// The 64-bit entry lies this far into the protected-mode part: load address 0x100000 gives entry
// 0x100200.
constexpr uint32_t entry64_offset = 0x200;
constexpr uint32_t usable_memory = 1;
constexpr uint32_t cr4_la57 = 1u << 12;

// Static, because the block and the page tables are still in use after the loader has jumped away.
// The map alone takes 19 pages: three upper tables and 16 directories.
handoff_area handoff;
identity_map long_mode_map;
copy_list copies;

// The detail carries a length because it can be a word inside the command line, with no NUL behind
// it. The exit value 1 makes QEMU end with status 1 * 2 + 1 = 3.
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

// Both ranges are half-open, so ranges that merely touch do not overlap: [0x1000, 0x2000) and
// [0x2000, 0x3000) give false.
bool overlaps(uint64_t start, uint64_t end, uint64_t other_start, uint64_t other_end) {
  return start < other_end && other_start < end;
}

// The range must lie within a single usable entry; one that spans two adjacent entries is refused.
bool inside_usable_memory(const multiboot_info& info, uint64_t start, uint64_t end) {
  if ((info.flags & multiboot_info_memory_map) == 0) return true;  // nothing to go by
  for (uint32_t at = info.mmap_addr; at < info.mmap_addr + info.mmap_length;) {
    auto* entry = reinterpret_cast<const multiboot_memory_entry*>(at);
    if (entry->type == usable_memory && entry->base <= start && end <= entry->base + entry->length)
      return true;
    // `size` leaves out its own four bytes, so an entry with size 20 is followed by the next one
    // 24 bytes on.
    at += entry->size + sizeof(entry->size);
  }
  return false;
}

// The image needs [load, output + required_memory): the part as loaded with its
// zero-initialised data, then the unpacking area and its copy of itself.
// The image's memory: [load, output + required_memory).
uint64_t image_room_end(const image_file& image, uint64_t load) {
  // required_memory counts from the output address, not from the load address. With load 0x100000
  // and alignment 0x200000 the output is at 0x1000000, and the room ends required_memory bytes
  // after that.
  uint64_t end = image_output_address(image, load) + image.header->required_memory;
  // The part as loaded can reach further than the output does, for instance when a small
  // required_memory meets a large file; the later end counts.
  return end < load + image.part_size ? load + image.part_size : end;
}

// `limit`: what the road reaches (4 GiB in protected mode, the identity map in long mode).
void check_image_room(const multiboot_info& info, const image_file& image,
                      const multiboot_module& module, uint64_t load, uint64_t limit) {
  // This has to pass before the copies run: the part is written over this range, and an overlap
  // would destroy the running loader or the module it is being read from.
  uint64_t end = image_room_end(image, load);
  if (end > limit) fail("the image would reach beyond what the road maps from this load address");
  if (overlaps(load, end, reinterpret_cast<uint32_t>(__loader_start),
               reinterpret_cast<uint32_t>(__loader_end)))
    fail("the image's memory would overlap the test loader");
  if (overlaps(load, end, module.mod_start, module.mod_end))
    fail("the image's memory would overlap the image module");
  if (!inside_usable_memory(info, load, end))
    fail("the image's memory is not usable RAM");
}

void copy_bytes(uint32_t destination, const uint8_t* source, uint32_t size) {
  // Four bytes at a time: the software CPU copies wide strings much faster.
  auto* to = reinterpret_cast<uint8_t*>(destination);
  const uint8_t* from = source;
  uint32_t words = size / 4;
  uint32_t rest = size % 4;
  // The second instruction continues from the registers the first one leaves: size 11 is two words
  // and then 3 bytes.
  asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(rest) : : "memory");
}

// Module 1 moved to the initrd address the options name, clear of everything the
// image, the loader and the modules occupy.
initrd_place place_initrd(const multiboot_info& info, const image_file& image, const loader_options& options) {
  // Address and size 0 stand for "no initrd", also in the list of taken ranges built later.
  if (options.initrd_address == 0) return {0, 0};
  if (info.mods_count < 2) fail("initrd= needs a second module (-initrd IMAGE,INITRD)");
  const auto* modules = reinterpret_cast<const multiboot_module*>(info.mods_addr);
  const multiboot_module& source = modules[1];
  uint64_t start = options.initrd_address;
  uint64_t size = source.mod_end - source.mod_start;
  // Cannot wrap: the option parser keeps the start below 2^32, and the size is a 32-bit
  // difference.
  uint64_t end = start + size;
  uint64_t image_start = options.load_address;
  uint64_t image_end = image_output_address(image, image_start) + image.header->required_memory;
  // The 4 GiB limit holds on both roads, because the copy below and the returned place use 32-bit
  // addresses.
  if (end > 0x100000000ull || !inside_usable_memory(info, start, end))
    fail("the initrd's place is not usable RAM");
  // The module's own source range counts as well, since the copy runs forward and could overwrite
  // bytes it has yet to read.
  if (overlaps(start, end, image_start, image_end) ||
      overlaps(start, end, reinterpret_cast<uint32_t>(__loader_start), reinterpret_cast<uint32_t>(__loader_end)) ||
      overlaps(start, end, modules[0].mod_start, modules[0].mod_end) ||
      overlaps(start, end, source.mod_start, source.mod_end))
    fail("the initrd's place overlaps the image, the loader or a module");
  // Done at once, while the image's part waits in the copy list. The checks above therefore have
  // to come first.
  copy_bytes(uint32_t(start), reinterpret_cast<const uint8_t*>(source.mod_start), uint32_t(size));
  return {uint32_t(start), uint32_t(size)};
}

}  // namespace

// Checks and preparation come first and the jump last, so that a failure can still be reported by
// the loader. The serial port is set up before anything else because fail() writes to it. Neither
// road returns.
extern "C" [[noreturn]] void test_loader_main(uint32_t magic, const multiboot_info* info) {
  serial_init();
  if (magic != multiboot_boot_magic) fail("not started by a multiboot boot loader");

  const char* cmdline = (info->flags & multiboot_info_cmdline)
                            ? reinterpret_cast<const char*>(info->cmdline) : "";
  loader_options options;
  const char* word;
  uint32_t word_length;
  // The parser sets word and length on success too, and leaves word null when no single word is to
  // blame, in which case fail() prints the message alone.
  if (const char* error = parse_loader_options(cmdline, options, word, word_length))
    fail(error, word, word_length);

  if ((info->flags & multiboot_info_modules) == 0 || info->mods_count == 0)
    fail("no image module (pass the image with -initrd)");
  const auto& module = *reinterpret_cast<const multiboot_module*>(info->mods_addr);
  image_file image;
  if (const char* error = inspect_image_file(reinterpret_cast<const uint8_t*>(module.mod_start),
                                             module.mod_end - module.mod_start, image))
    fail(error);

  bool long_mode = options.chosen_road == road::head64;
  uint64_t load = options.load_address;
  // The head64 road can use what the loader's own identity map covers, 16 GiB; the head32 road
  // ends at 4 GiB.
  uint64_t limit = long_mode ? identity_map_limit : 0x100000000ull;
  check_image_room(*info, image, module, load, limit);
  // A part of exactly 0x200 bytes is refused too, as its last byte is at 0x1ff and the entry would
  // lie just behind it.
  if (long_mode && image.part_size <= entry64_offset)
    fail("the protected-mode part is too small to hold entry64");
  if (options.paging_levels == 5 && (!long_mode || !processor_has_la57()))
    fail("paging=5 needs road=head64 and a processor with LA57");
  if (options.tables_at != 0 && !long_mode) fail("tables_at needs road=head64");

  // Comes before the block is built, because the block is given the place the initrd was moved to.
  initrd_place initrd = place_initrd(*info, image, options);
  if (const char* error = build_boot_block(handoff, image, options, *info, initrd)) fail(error);
  // The list is still empty, so this add cannot fail. The part becomes the first copy to run,
  // ahead of those for the test data.
  copies.add(load, image.part, image.part_size);
  // What the test data must stay clear of. Without an initrd the last range is [0, 0), which no
  // placement can overlap.
  const taken_range taken[] = {
      {load, image_room_end(image, load)},
      {reinterpret_cast<uint32_t>(__loader_start), reinterpret_cast<uint32_t>(__loader_end)},
      {module.mod_start, module.mod_end},
      {initrd.address, uint64_t(initrd.address) + initrd.size},
  };
  uint32_t low_memory_sum;
  if (const char* error = plant_test_data(handoff, options, *info, taken, sizeof taken / sizeof taken[0],
                                          limit, copies, low_memory_sum))
    fail(error);

  uint64_t entry = load + (long_mode ? entry64_offset : 0);
  uint32_t block = reinterpret_cast<uint32_t>(&handoff.block);
  serial_write("test-loader: road=");
  serial_write(road_name(options.chosen_road));
  serial_write(" load=");
  serial_write_hex(load);
  serial_write(" block=");
  serial_write_hex(block);
  serial_write(" entry=");
  serial_write_hex(entry);
  if (options.low_memory_pattern) {
    serial_write(" lowmem=");
    serial_write_hex(low_memory_sum);
  }
  serial_write("\n");

  if (long_mode) {
    bool five_levels = options.paging_levels == 5;
    // The table depth and the CR4 bit both come from five_levels and must agree, or the processor
    // would walk the tables from the wrong level. tables_at was parsed as a 32-bit address, so
    // narrowing it loses nothing. The record can live on the stack because enter_head64 does not
    // return.
    long_mode_entry handover{entry, block,
                             build_identity_map(long_mode_map, five_levels, uint32_t(options.tables_at)),
                             five_levels ? cr4_la57 : 0u, reinterpret_cast<uint32_t>(copies.items),
                             copies.count};
    enter_head64(&handover);
  }
  // On this road the placements were checked against 4 GiB, so cutting the destinations and the
  // entry to 32 bits keeps their values.
  copies.run_in_protected_mode();
  enter_head32(uint32_t(entry), block);
}

}  // namespace test_loader

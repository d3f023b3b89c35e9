// The head road's placement choice: options, avoided regions, the physical
// slot from the memory walk and the virtual base.
#include "kaslr/kaslr.h"

#include "boot/boot_params.h"
#include "decompressor/command_line.h"
#include "decompressor/console.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/memory.h"
#include "kaslr/boot_random.h"
#include "kaslr/placement.h"
#include "paging/paging_depth.h"

namespace boot {

// This state is shared with the option parser and the memory walk. Each placement call clears it,
// then sets the limit and the avoided regions, and only then lets the options and the walk use it.
uint64_t memory_limit;
memory_range avoid_regions[avoid_region_capacity];
int memmap_region_count;
bool memmap_overflow;
bool gb_page_size_selected;
uint64_t gb_pages_to_reserve;
int immovable_region_count;
slot_area slot_areas[slot_area_capacity];
uint32_t slot_area_count;
uint64_t slot_total;

namespace {

// Alignment must be a power of two. The sum is not checked for wrap-around; the one caller passes
// at most minimum_ceiling.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

void fill_avoided_regions(const boot_params& block, uint64_t input, uint64_t output) {
  const boot_header& header = block.header_copy;
  // The size is measured from input to output + required_memory. With input 0x3000000, output
  // 0x1000000 and required_memory 0x4000000 it is 0x2000000, so the region ends at 0x5000000.
  avoid_regions[avoid_loader] = {input, output + header.required_memory - input};
  avoid_regions[avoid_initrd] = {header.initrd_address | uint64_t(block.initrd_address_high) << 32,
                                 header.initrd_length | uint64_t(block.initrd_length_high) << 32};
  uint64_t command_line = command_line_address();
  if (command_line != 0) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(command_line));
    // The extra byte covers the terminating zero. Without a command line the entry keeps size 0
    // from the reset and overlaps nothing.
    avoid_regions[avoid_command_line] = {command_line, strnlen(text, command_line_copy_limit) + 1};
  }
  avoid_regions[avoid_block] = {reinterpret_cast<uintptr_t>(&block), sizeof(boot_params)};
}

// A kernel larger than the window keeps the default base, which the main
// entry then reports as beyond the kernel mapping area.
uint64_t choose_virtual_base(uint64_t image_size) {
  if (image_size > virtual_window) return default_virtual_base;
  // For an image of 0x3000000 bytes, 0x3c000000 >> 21 gives 480, plus one makes 481 slots. The
  // last base is 0x3d000000, and the image then ends exactly at 1 GiB.
  uint64_t slots = ((virtual_window - image_size) >> 21) + 1;
  return (boot_random("Virtual") % slots) * placement_alignment + default_virtual_base;
}

}  // namespace

void reset_placement_state() {
  memory_limit = 0;
  for (memory_range& region : avoid_regions) region = {};
  memmap_region_count = 0;
  memmap_overflow = false;
  gb_page_size_selected = false;
  gb_pages_to_reserve = 0;
  immovable_region_count = 0;
  slot_area_count = 0;
  slot_total = 0;
}

void randomize_kernel_location(const uint8_t* input, uint64_t /*input_size*/, uint64_t* output,
                               uint64_t output_size, uint64_t* virtual_base) {
  // Without a command line the answer is -1, which also keeps randomisation off.
  if (find_option_word("nokaslr") != 0) {
    warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_params& block = *boot_params_pointer;
  // Stays set even when the physical search fails, since the virtual base is still chosen below.
  block.header_copy.load_mode_flags |= load_flag_randomized;

  reset_placement_state();
  // Must precede option parsing, which only ever lowers the limit.
  memory_limit = five_level_enabled ? memory_limit_five_level : memory_limit_four_level;
  fill_avoided_regions(block, reinterpret_cast<uintptr_t>(input), *output);
  uint64_t command_line = command_line_address();
  if (command_line != 0) parse_placement_options(command_line);
  immovable_region_count = srat_collect_immovable();

  // An output of 0x1100000 gives a minimum of 0x1200000; one at 1 GiB is capped to 512 MiB, so the
  // search may also go below the current output.
  uint64_t minimum = round_up(*output < minimum_ceiling ? *output : minimum_ceiling, placement_alignment);
  uint64_t candidate = 0;
  // After a memmap overflow some regions to avoid were not recorded, so no physical address could
  // be checked against them all.
  if (saturating_end(minimum, output_size) <= memory_limit && !memmap_overflow)
    candidate = pick_physical_address(minimum, output_size);
  if (candidate == 0)
    warn("Physical KASLR disabled: no suitable memory region!");
  else
    *output = candidate;

  *virtual_base = choose_virtual_base(output_size);
}

}  // namespace boot

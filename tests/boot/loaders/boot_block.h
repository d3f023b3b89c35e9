// The boot parameter block the loader hands to the image, with the kernel command
// line right behind it.
#pragma once

#include <stdint.h>

#include <stddef.h>

#include "boot/boot_params.h"
#include "image_file.h"
#include "loader_options.h"
#include "multiboot.h"

namespace test_loader {

inline constexpr uint32_t cmdline_capacity = 4096;

struct alignas(4096) handoff_area {
  boot::boot_params block;
  char cmdline[cmdline_capacity];
  // A copy of the firmware's ACPI root pointer, named in the block: a block value
  // must reach the kernel unchanged, and sanitising must clear it.
  alignas(16) uint8_t root_pointer_copy[36];
};
inline constexpr uint32_t root_pointer_copy_offset = 0x2000;  // from the block

// Values planted where sanitising must clear them.
inline constexpr uint64_t edid_canary = 0x8877665544332211ull;
inline constexpr uint8_t keyboard_flags_canary = 0x5a;
inline constexpr uint8_t loader_kind_test = 0xff;

// The initrd as the loader placed it; size 0: none.
struct initrd_place {
  uint32_t address;
  uint32_t size;
};

// Returns nullptr, or why the block cannot be built. The memory map is the
// multiboot one with the loader's own memory (this area, its page tables, its
// code) marked reserved, so that the image keeps out of it, plus the extra_ram
// range as usable memory.
const char* build_boot_block(handoff_area& area, const image_file& image,
                             const loader_options& options, const multiboot_info& info,
                             const initrd_place& initrd);

}  // namespace test_loader

static_assert(offsetof(test_loader::handoff_area, root_pointer_copy) == test_loader::root_pointer_copy_offset);

// The boot parameter block the loader hands to the image, with the kernel command
// line right behind it.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "image_file.h"
#include "loader_options.h"
#include "multiboot.h"

namespace test_loader {

inline constexpr uint32_t cmdline_capacity = 4096;

struct alignas(4096) handoff_area {
  boot::boot_params block;
  char cmdline[cmdline_capacity];
};

// Values planted where sanitising must clear them.
inline constexpr uint64_t acpi_root_pointer_canary = 0x1122334455667788ull;
inline constexpr uint64_t edid_canary = 0x8877665544332211ull;
inline constexpr uint8_t keyboard_flags_canary = 0x5a;
inline constexpr uint8_t loader_kind_test = 0xff;

// Returns nullptr, or why the block cannot be built.
const char* build_boot_block(handoff_area& area, const image_file& image,
                             const loader_options& options, const multiboot_info& info);

}  // namespace test_loader

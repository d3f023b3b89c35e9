// A UEFI boot loader's hand-over without any firmware behind it (option
// fake_efi=): the block signed "EL64", with a 64-bit system table of the
// loader's own whose configuration tables name the ACPI root pointer and an
// unaccepted-memory table, and the block's memory map as UEFI descriptors.
// Everything lies in the loader's own memory, which the map marks reserved.
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "loader_options.h"

namespace test_loader {

// The unaccepted-memory table's geometry (the boot cases know it too): units of
// 2 MiB from 4 MiB, 64 bitmap bytes, so [4 MiB, 1 GiB + 4 MiB) is covered.
inline constexpr uint64_t unaccepted_phys_base = 0x400000;
inline constexpr uint32_t unaccepted_unit_size = 0x200000;
inline constexpr uint32_t unaccepted_bitmap_bytes = 64;
inline constexpr uint32_t unaccepted_units = unaccepted_bitmap_bytes * 8;

// Fills the block's UEFI information as options.fake_efi asks (nothing when
// it is off); call after build_boot_block, which writes the memory map it
// converts. Returns nullptr, or what was wrong with the options.
const char* plant_fake_uefi(handoff_area& area, const loader_options& options);

}  // namespace test_loader

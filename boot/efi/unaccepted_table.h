// The stub's side of memory acceptance: the unaccepted-memory table prepared
// before the exit from boot services, and the ranges of the final memory map
// recorded in it afterwards.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {
struct boot_memory_map;
}  // namespace boot::efi

namespace boot {

// Keeps the firmware's table (version 1 only) or creates one covering every
// unaccepted range of the DESCRIPTOR_COUNT descriptors of SNAPSHOT (the first
// memory map of the exit) and installs it; any failure status ends the exit.
efi::efi_status prepare_unaccepted_table(uint32_t descriptor_count, const efi::boot_memory_map* snapshot);
// [start, end) is EfiUnacceptedMemoryType in the final map; no firmware call.
// Marks the whole units the table covers and accepts the rest at once.
void note_unaccepted_range(uint64_t start, uint64_t end);

}  // namespace boot

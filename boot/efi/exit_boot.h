// The exit from boot services and the conversion of the final firmware memory
// map into the block's memory map.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/efi_types.h"
#include "efi/firmware_memory.h"

namespace boot::efi {

// Passed through leave_boot_services to fill_efi_info_block.
struct exit_boot_context {
  boot_params* block;
  uefi_info* info;
};

// Records the map in the block's UEFI information ("EL64"/"EL32", system table,
// map address, size, descriptor size and version). Always EFI_SUCCESS.
efi_status fill_efi_info_block(boot_memory_map* map, void* context);

// Sizes the memory-map extension, prepares the unaccepted-memory table, leaves
// boot services and converts the final map into the block. A failure before the
// exit is returned; after a successful exit no firmware call is made.
efi_status exit_boot(uint64_t image_handle, boot_params* block);

// The conversion alone (after the exit): memory_map, memory_map_count,
// e801_memory_kib and, beyond 128 entries, EXTENSION (its capacity in bytes)
// linked at the tail of the setup_data chain. EFI_BUFFER_TOO_SMALL when the
// entries do not fit.
efi_status convert_memory_map(boot_params* block, setup_data* extension, uint32_t extension_size);

}  // namespace boot::efi

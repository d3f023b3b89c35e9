// The routine in which every UEFI entry ends (boot/efi/stub_entries.S).
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

// BLOCK is the boot loader's boot parameter block on the hand-over roads, 0 on
// the PE/COFF roads. Boots the kernel, or exits to the firmware with a status.
// Returns only when SYSTEM_TABLE is no system table, with EFI_INVALID_PARAMETER:
// such a table cannot be trusted for the Exit service, so the entry returns the
// status to its caller itself (PE/COFF entry) or halts (the other entries).
extern "C" boot::efi::efi_status stub_start(uint64_t image_handle, uint64_t system_table, uint64_t block);

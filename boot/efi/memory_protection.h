// Memory attributes and the paging depth under UEFI: the kernel's text made
// executable in the firmware's page tables, and the switch between 4-level and
// 5-level paging, prepared before the exit from boot services and made after it.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// Makes [start, start + size) read-only and executable.
efi_status unprotect_exec_range(uint64_t start, uint64_t size);
// Prepares the paging-depth switch while boot services still exist.
efi_status efi_setup_5level_paging();
// Switches the paging depth when needed; no firmware call.
void switch_paging_depth();

}  // namespace boot::efi

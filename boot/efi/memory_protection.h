// Memory attributes and the paging depth under UEFI: the kernel's text made
// executable in the firmware's page tables, and the switch between 4-level and
// 5-level paging, prepared before the exit from boot services and made after it.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// Makes [start, start + size) read-only and executable. Only a refusal of the
// memory-attribute protocol fails; the DXE services path warns and goes on.
efi_status unprotect_exec_range(uint64_t start, uint64_t size);
// On 64-bit firmware: the code part [base, base + code_size) of an image
// read-only and executable, its data part non-executable (when the firmware
// had it executable). Failures warn and end the routine.
void protect_image_sections(uint64_t base, uint64_t size, uint64_t code_size);

// 8 KiB below 4 GiB: the trampoline's page, then a page for the new top-level
// table; 0 when no switch can happen (32-bit firmware, no LA57).
extern uint64_t trampoline_copy;
// The descriptor table the trampoline runs under (null, 32-bit code at 0x08,
// 64-bit code at 0x10); it stays loaded for the kernel.
extern const uint64_t stub_gdt[3];

// Prepares the paging-depth switch while boot services still exist.
efi_status efi_setup_5level_paging();
// Switches the paging depth when needed; no firmware call.
void switch_paging_depth();

}  // namespace boot::efi

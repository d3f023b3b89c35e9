// Firmware tables the decompressor looks up: the UEFI system table and its
// configuration tables (from the block's UEFI information), the ACPI root
// pointer and the SRAT's non-hot-pluggable memory ranges. Tables are read by
// physical address through the identity mapping.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efi_guid.h"

namespace boot {

inline constexpr efi_guid EFI_ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
inline constexpr efi_guid ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

enum efi_kind : int { efi_64bit = 0, efi_32bit = 1, efi_none = 2 };

// From the block's uefi_loader_signature: "EL64", "EL32" or anything else.
int efi_boot_kind(const boot_params* block);
// The system table's physical address; 0 = none.
uint64_t efi_systab_address(const boot_params* block);
// 0 with the configuration-table array's address and entry count; -22 for a
// null out-pointer, no system table or no UEFI signature. On 64-bit UEFI the
// first uefi_data_record of the setup_data chain may override the address.
int efi_config_tables(const boot_params* block, uint64_t* address, uint32_t* count);
// The table address stored with the first entry carrying `guid`; 0 when none
// does, when count is 0 or when the block shows no UEFI signature.
uint64_t efi_config_table_find(const boot_params* block, uint64_t tables, uint32_t count,
                               const efi_guid& guid);

// Physical address of the ACPI root pointer, 0 if none was found: the block's
// value, then the UEFI configuration tables, then the EBDA and the BIOS ROM area.
uint64_t acpi_find_rsdp();

struct memory_range {
  uint64_t start;
  uint64_t size;
};
inline constexpr int immovable_region_capacity = 64;
// Memory the SRAT lists as not hot-pluggable; filled from index 0.
extern memory_range immovable_regions[immovable_region_capacity];

// Number of valid immovable_regions entries (0 to 63); 0 also when the SRAT
// cannot be found or lists 64 or more such ranges.
int srat_collect_immovable();

}  // namespace boot

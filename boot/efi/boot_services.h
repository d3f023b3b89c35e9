// The firmware services the stub calls, each in both forms of the firmware-call
// convention (firmware_call.h). Tables are found through stub_system_table.
// Out-parameters of pointer width are 64-bit variables whose high halves are
// zeroed before a 32-bit call, since 32-bit firmware writes only 32 bits.
#pragma once

#include <stdint.h>

#include "boot/efi_guid.h"
#include "efi/efi_types.h"

namespace boot::efi {

// The boot-services and runtime-services tables of stub_system_table.
uint64_t boot_services_table();
uint64_t runtime_services_table();
// The system table's ConOut protocol record.
uint64_t console_out_protocol();

// ADDRESS is an EFI_PHYSICAL_ADDRESS, 64 bits in both widths (in: the ceiling or
// the address asked for; out: the pages' base).
efi_status efi_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages, uint64_t* address);
efi_status efi_free_pages(uint64_t address, uint64_t pages);
efi_status efi_get_memory_map(uint64_t* map_size, uint64_t map, uint64_t* map_key, uint64_t* descriptor_size,
                              uint32_t* descriptor_version);
efi_status efi_exit_boot_services(uint64_t handle, uint64_t map_key);
efi_status efi_allocate_pool(uint32_t memory_type, uint64_t size, uint64_t* buffer);
efi_status efi_free_pool(uint64_t buffer);
efi_status efi_handle_protocol(uint64_t handle, const efi_guid& protocol, uint64_t* interface);
// LocateProtocol without a registration.
efi_status efi_locate_protocol(const efi_guid& protocol, uint64_t* interface);
// TABLE 0 removes the entry.
efi_status efi_install_configuration_table(const efi_guid& guid, uint64_t table);
efi_status efi_stall(uint64_t microseconds);
// Exit(handle, status, 0, NULL); on 32-bit firmware the status is narrowed.
efi_status efi_exit(uint64_t handle, efi_status status);
// OutputString of the system table's ConOut.
efi_status efi_output_string(const char16_t* text);

}  // namespace boot::efi

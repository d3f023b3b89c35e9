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
// *PATH (in: a device path; out: the part left behind the handle's path) and
// *DEVICE are pointer-width firmware values, zero-extended on 32-bit firmware.
efi_status efi_locate_device_path(const efi_guid& protocol, uint64_t* path, uint64_t* device);
// TABLE 0 removes the entry.
efi_status efi_install_configuration_table(const efi_guid& guid, uint64_t table);
efi_status efi_stall(uint64_t microseconds);
// LocateHandleBuffer without a search key; BUFFER receives a pool block of
// handles in the firmware's width (4 bytes each on 32-bit firmware).
efi_status efi_locate_handle_buffer(uint32_t search_type, const efi_guid& protocol, uint64_t* count,
                                    uint64_t* buffer);
// CreateEvent without a notify function.
efi_status efi_create_event(uint32_t type, uint64_t notify_tpl, uint64_t* event);
efi_status efi_set_timer(uint64_t event, uint32_t type, uint64_t trigger_time);
// WaitForEvent on COUNT (at most 4) events.
efi_status efi_wait_for_event(uint64_t count, const uint64_t* events, uint64_t* index);
efi_status efi_close_event(uint64_t event);
// The system table's ConIn protocol record (0 when there is none), its
// WaitForKey event and its ReadKeyStroke.
uint64_t console_in_protocol();
uint64_t console_in_wait_for_key();
efi_status efi_read_key_stroke(efi_input_key* key);
// Exit(handle, status, 0, NULL); on 32-bit firmware the status is narrowed.
efi_status efi_exit(uint64_t handle, efi_status status);
// OutputString of the system table's ConOut.
efi_status efi_output_string(const char16_t* text);

// RuntimeServices GetVariable; ATTRIBUTES may be null, DATA 0 to ask the size.
efi_status get_firmware_variable(const char16_t* name, const efi_guid& vendor, uint32_t* attributes, uint64_t* size,
                                 uint64_t data);
// RuntimeServices SetVariable; a SIZE of 0 (or ATTRIBUTES 0) deletes the variable.
efi_status efi_set_variable(const char16_t* name, const efi_guid& vendor, uint32_t attributes, uint64_t size,
                            uint64_t data);

// DisconnectController(HANDLE, no driver image, no child): every driver lets go.
efi_status efi_disconnect_controller(uint64_t handle);

}  // namespace boot::efi

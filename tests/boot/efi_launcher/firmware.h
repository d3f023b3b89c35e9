// What the launcher needs of 32-bit UEFI firmware beyond boot/efi/efi_types.h:
// the boot services it calls, with their IA-32 signatures (cdecl), and the
// file-system and file protocols. The launcher is itself a 32-bit program, so
// firmware records are read through plain 32-bit pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efi_guid.h"
#include "efi/efi_types.h"

namespace launcher {

using boot::efi_guid;
// A status of 32-bit firmware: the error bit is bit 31.
using efi_status32 = uint32_t;
inline constexpr efi_status32 EFI_SUCCESS = 0;
inline constexpr efi_status32 EFI_LOAD_ERROR = 0x80000001u;
inline constexpr efi_status32 EFI_UNSUPPORTED = 0x80000003u;
inline constexpr bool failed(efi_status32 status) { return (status & 0x80000000u) != 0; }

inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// EFI_FILE_PROTOCOL: a 64-bit revision, then one 4-byte function pointer a slot.
struct efi_file {
  uint64_t revision;
  efi_status32 (*open)(efi_file* self, efi_file** opened, const char16_t* name, uint64_t mode, uint64_t attributes);
  efi_status32 (*close)(efi_file* self);
  uint32_t delete_file;
  efi_status32 (*read)(efi_file* self, uint32_t* size, void* buffer);
  uint32_t write;
  uint32_t get_position;
  uint32_t set_position;
  efi_status32 (*get_info)(efi_file* self, const efi_guid* type, uint32_t* size, void* buffer);
};
static_assert(offsetof(efi_file, open) == 0x08);
static_assert(offsetof(efi_file, read) == 0x14);
static_assert(offsetof(efi_file, get_info) == 0x24);
inline constexpr uint64_t EFI_FILE_MODE_READ = 1;

struct efi_simple_file_system {
  uint64_t revision;
  efi_status32 (*open_volume)(efi_simple_file_system* self, efi_file** root);
};
static_assert(offsetof(efi_simple_file_system, open_volume) == 0x08);

// The fixed head of EFI_FILE_INFO; the file name follows it.
struct efi_file_info_head {
  uint64_t size;
  uint64_t file_size;
  uint64_t physical_size;
  uint8_t times[48];
  uint64_t attribute;
};
static_assert(offsetof(efi_file_info_head, file_size) == 8);
static_assert(sizeof(efi_file_info_head) == 80);

// The boot services the launcher calls, read from the table's 32-bit slots.
struct boot_services {
  efi_status32 (*allocate_pages)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* address);
  efi_status32 (*free_pages)(uint64_t address, uint32_t pages);
  efi_status32 (*allocate_pool)(uint32_t memory_type, uint32_t size, void** buffer);
  efi_status32 (*free_pool)(void* buffer);
  efi_status32 (*handle_protocol)(void* handle, const efi_guid* protocol, void** interface);
};
boot_services find_boot_services(const boot::efi::efi_system_table_32& system_table);

// OutputString of the system table's ConOut, from ASCII text.
void console_write(const boot::efi::efi_system_table_32& system_table, const char* text);

}  // namespace launcher

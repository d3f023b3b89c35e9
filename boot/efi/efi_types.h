// Our own UEFI definitions, written from the UEFI specification: status codes,
// GUIDs, and the records the stub reads, each in the 64-bit layout and in the
// 32-bit layout of 32-bit firmware (4-byte pointers and UINTN, natural
// alignment: 64-bit members stay 8-aligned). Every offset the stub uses is
// checked below; records are read through these layouts only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efi_guid.h"

namespace boot::efi {

// --- Status codes (64-bit form; 32-bit firmware keeps the error bit in bit 31) ---
using efi_status = uint64_t;
inline constexpr efi_status efi_error_bit = 1ull << 63;
inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
inline constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
inline constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
inline constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
inline constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;
inline constexpr efi_status EFI_TIMEOUT = efi_error_bit | 18;

inline constexpr bool efi_failed(efi_status status) { return (status & efi_error_bit) != 0; }
// A status returned by 32-bit firmware: bit 31 moves to bit 63.
inline constexpr efi_status widen_status(uint32_t status) {
  return (status & 0x7fffffffull) | (uint64_t(status >> 31) << 63);
}
// A status handed to 32-bit firmware: the high half ORed into the low half.
inline constexpr uint32_t narrow_status(efi_status status) {
  return static_cast<uint32_t>((status >> 32) | (status & 0xffffffffu));
}
static_assert(widen_status(0x80000005u) == EFI_BUFFER_TOO_SMALL);
static_assert(widen_status(0) == EFI_SUCCESS);
static_assert(narrow_status(EFI_INVALID_PARAMETER) == 0x80000002u);

// --- GUIDs ---
inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// The DXE services table of the platform-initialisation firmware, a
// configuration table that begins with the signature "DXE_SERV".
inline constexpr efi_guid DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

// --- Table header and system table ---
struct efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

struct efi_system_table_64 {
  efi_table_header header;
  uint64_t firmware_vendor;  // UTF-16 text
  uint32_t firmware_revision;
  uint32_t padding;
  uint64_t console_in_handle;
  uint64_t con_in;
  uint64_t console_out_handle;
  uint64_t con_out;
  uint64_t standard_error_handle;
  uint64_t std_err;
  uint64_t runtime_services;
  uint64_t boot_services;
  uint64_t table_count;
  uint64_t configuration_table;
};
static_assert(offsetof(efi_system_table_64, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table_64, firmware_revision) == 0x20);
static_assert(offsetof(efi_system_table_64, con_in) == 0x30);
static_assert(offsetof(efi_system_table_64, con_out) == 0x40);
static_assert(offsetof(efi_system_table_64, runtime_services) == 0x58);
static_assert(offsetof(efi_system_table_64, boot_services) == 0x60);
static_assert(offsetof(efi_system_table_64, table_count) == 0x68);
static_assert(offsetof(efi_system_table_64, configuration_table) == 0x70);
static_assert(sizeof(efi_system_table_64) == 0x78);

struct efi_system_table_32 {
  efi_table_header header;
  uint32_t firmware_vendor;
  uint32_t firmware_revision;
  uint32_t console_in_handle;
  uint32_t con_in;
  uint32_t console_out_handle;
  uint32_t con_out;
  uint32_t standard_error_handle;
  uint32_t std_err;
  uint32_t runtime_services;
  uint32_t boot_services;
  uint32_t table_count;
  uint32_t configuration_table;
};
static_assert(offsetof(efi_system_table_32, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table_32, firmware_revision) == 0x1c);
static_assert(offsetof(efi_system_table_32, con_in) == 0x24);
static_assert(offsetof(efi_system_table_32, con_out) == 0x2c);
static_assert(offsetof(efi_system_table_32, runtime_services) == 0x38);
static_assert(offsetof(efi_system_table_32, boot_services) == 0x3c);
static_assert(offsetof(efi_system_table_32, table_count) == 0x40);
static_assert(offsetof(efi_system_table_32, configuration_table) == 0x44);
static_assert(sizeof(efi_system_table_32) == 0x48);

// --- Service tables: slot positions after the 24-byte header ---
// A slot's byte offset is 24 + index * (8 on 64-bit firmware, 4 on 32-bit).
enum class boot_service : uint32_t {
  raise_tpl = 0,
  restore_tpl,
  allocate_pages,
  free_pages,
  get_memory_map,
  allocate_pool,
  free_pool,
  create_event,
  set_timer,
  wait_for_event,
  signal_event,
  close_event,
  check_event,
  install_protocol_interface,
  reinstall_protocol_interface,
  uninstall_protocol_interface,
  handle_protocol,
  reserved,
  register_protocol_notify,
  locate_handle,
  locate_device_path,
  install_configuration_table,
  load_image,
  start_image,
  exit,
  unload_image,
  exit_boot_services,
  get_next_monotonic_count,
  stall,
  set_watchdog_timer,
  connect_controller,
  disconnect_controller,
  open_protocol,
  close_protocol,
  open_protocol_information,
  protocols_per_handle,
  locate_handle_buffer,
  locate_protocol,
  install_multiple_protocol_interfaces,
  uninstall_multiple_protocol_interfaces,
  calculate_crc32,
  copy_mem,
  set_mem,
  create_event_ex,
  count
};

enum class runtime_service : uint32_t {
  get_time = 0,
  set_time,
  get_wakeup_time,
  set_wakeup_time,
  set_virtual_address_map,
  convert_pointer,
  get_variable,
  get_next_variable_name,
  set_variable,
  get_next_high_monotonic_count,
  reset_system,
  update_capsule,
  query_capsule_capabilities,
  query_variable_info,
  count
};

inline constexpr uint32_t service_slot_offset(uint32_t index, bool wide) {
  return sizeof(efi_table_header) + index * (wide ? 8u : 4u);
}
static_assert(service_slot_offset(uint32_t(boot_service::allocate_pool), true) == 0x40);
static_assert(service_slot_offset(uint32_t(boot_service::handle_protocol), true) == 0x98);
static_assert(service_slot_offset(uint32_t(boot_service::exit), true) == 0xd8);
static_assert(service_slot_offset(uint32_t(boot_service::exit_boot_services), true) == 0xe8);
static_assert(service_slot_offset(uint32_t(boot_service::stall), true) == 0xf8);
static_assert(service_slot_offset(uint32_t(boot_service::locate_protocol), true) == 0x140);
static_assert(service_slot_offset(uint32_t(boot_service::exit), false) == 0x78);
static_assert(service_slot_offset(uint32_t(runtime_service::get_variable), true) == 0x48);

// --- Configuration table entries ---
struct efi_configuration_entry_64 {
  efi_guid guid;
  uint64_t table;
};
static_assert(sizeof(efi_configuration_entry_64) == 24);
struct efi_configuration_entry_32 {
  efi_guid guid;
  uint32_t table;
};
static_assert(sizeof(efi_configuration_entry_32) == 20);

// --- Memory ---
enum efi_memory_type : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
};

enum efi_allocate_type : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// The same in both widths (every member but the type is 64 bits). Walk a map
// with the firmware's descriptor size, never with sizeof.
struct efi_memory_descriptor {
  uint32_t type;
  uint32_t padding;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t page_count;
  uint64_t attribute;
};
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, page_count) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);
static_assert(sizeof(efi_memory_descriptor) == 40);

// --- Protocols ---
struct efi_loaded_image_64 {
  uint32_t revision;
  uint32_t padding;
  uint64_t parent_handle;
  uint64_t system_table;
  uint64_t device_handle;
  uint64_t file_path;
  uint64_t reserved;
  uint32_t load_options_size;  // bytes
  uint32_t padding2;
  uint64_t load_options;
  uint64_t image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  uint64_t unload;
};
static_assert(offsetof(efi_loaded_image_64, device_handle) == 0x18);
static_assert(offsetof(efi_loaded_image_64, file_path) == 0x20);
static_assert(offsetof(efi_loaded_image_64, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image_64, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image_64, image_base) == 0x40);
static_assert(offsetof(efi_loaded_image_64, image_size) == 0x48);
static_assert(sizeof(efi_loaded_image_64) == 0x60);

struct efi_loaded_image_32 {
  uint32_t revision;
  uint32_t parent_handle;
  uint32_t system_table;
  uint32_t device_handle;
  uint32_t file_path;
  uint32_t reserved;
  uint32_t load_options_size;
  uint32_t load_options;
  uint32_t image_base;
  uint32_t padding;  // natural alignment of the 64-bit image_size
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  uint32_t unload;
  uint32_t padding2;
};
static_assert(offsetof(efi_loaded_image_32, device_handle) == 0x0c);
static_assert(offsetof(efi_loaded_image_32, file_path) == 0x10);
static_assert(offsetof(efi_loaded_image_32, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image_32, load_options) == 0x1c);
static_assert(offsetof(efi_loaded_image_32, image_base) == 0x20);
static_assert(offsetof(efi_loaded_image_32, image_size) == 0x28);
static_assert(offsetof(efi_loaded_image_32, unload) == 0x38);

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: function slots from offset 0.
enum class text_output_slot : uint32_t {
  reset = 0,
  output_string,
  test_string,
  query_mode,
  set_mode,
  set_attribute,
  clear_screen,
  set_cursor_position,
  enable_cursor,
  mode,  // a pointer to the mode record, not a function
};
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: Reset, ReadKeyStroke, then the WaitForKey event.
enum class text_input_slot : uint32_t { reset = 0, read_key_stroke, wait_for_key };

inline constexpr uint32_t protocol_slot_offset(uint32_t index, bool wide) { return index * (wide ? 8u : 4u); }
static_assert(protocol_slot_offset(uint32_t(text_output_slot::output_string), true) == 0x08);
static_assert(protocol_slot_offset(uint32_t(text_output_slot::output_string), false) == 0x04);

// EFI_RNG_PROTOCOL: GetInfo(This, &size, list), GetRNG(This, algorithm or NULL
// for the default, byte count as UINTN, buffer).
inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
enum class rng_protocol_slot : uint32_t { get_info = 0, get_rng };
static_assert(protocol_slot_offset(uint32_t(rng_protocol_slot::get_rng), true) == 0x08);
static_assert(protocol_slot_offset(uint32_t(rng_protocol_slot::get_rng), false) == 0x04);

// The layouts above, picked by width, for the fields read through word().
template <bool wide>
struct layout;
template <>
struct layout<true> {
  using system_table = efi_system_table_64;
  using loaded_image = efi_loaded_image_64;
  using configuration_entry = efi_configuration_entry_64;
};
template <>
struct layout<false> {
  using system_table = efi_system_table_32;
  using loaded_image = efi_loaded_image_32;
  using configuration_entry = efi_configuration_entry_32;
};

}  // namespace boot::efi

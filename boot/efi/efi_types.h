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
inline constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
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

// EFI_RNG_ALGORITHM_RAW: the entropy source's output, not conditioned by a DRBG.
inline constexpr efi_guid EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

// --- Variables ---
inline constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// The shim's vendor GUID, under which "MokSBStateRT" lives.
inline constexpr efi_guid MOK_VARIABLE_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;

// --- Tables handed to the kernel proper ---
// The random seed; also the vendor GUID of the "RandomSeed" variable.
inline constexpr efi_guid STUB_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
inline constexpr efi_guid STUB_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// --- TCG2 and confidential-computing event logs (TCG EFI Protocol, UEFI 2.10) ---
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
// GetEventLog(This, format u32, EFI_PHYSICAL_ADDRESS* location,
// EFI_PHYSICAL_ADDRESS* last entry, BOOLEAN* truncated): the second slot of both
// protocols (tcg2_slot, cc_measurement_slot below).
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// TCG_PCR_EVENT (TCG 1.2 format; also the header event of a crypto-agile log).
struct tcg_pcr_event {
  uint32_t pcr_index;
  uint32_t event_type;
  uint8_t digest[20];  // SHA-1
  uint32_t event_size;
  // event_size bytes of event data follow
};
static_assert(offsetof(tcg_pcr_event, event_size) == 28);
static_assert(sizeof(tcg_pcr_event) == 32);
inline constexpr uint32_t EV_NO_ACTION = 3;

// TCG_EfiSpecIDEventStruct, the header event's data, up to its algorithm list.
struct tcg_spec_id_event {
  uint8_t signature[16];  // "Spec ID Event03" and its zero
  uint32_t platform_class;
  uint8_t spec_version_minor;
  uint8_t spec_version_major;
  uint8_t spec_errata;
  uint8_t uintn_size;
  uint32_t algorithm_count;
  // algorithm_count tcg_algorithm_size pairs follow
};
static_assert(sizeof(tcg_spec_id_event) == 28);
struct tcg_algorithm_size {
  uint16_t algorithm_id;
  uint16_t digest_size;
};
static_assert(sizeof(tcg_algorithm_size) == 4);

// EFI_TCG2_FINAL_EVENTS_TABLE (and the confidential-computing one): TCG_PCR_EVENT2
// records follow the header.
struct tcg_final_events_table {
  uint64_t version;
  uint64_t event_count;
};
static_assert(sizeof(tcg_final_events_table) == 16);

// --- Graphics output (UEFI 2.x, section 12.9) ---
inline constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
inline constexpr efi_guid EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};

// EFI_GRAPHICS_PIXEL_FORMAT.
enum efi_pixel_format : uint32_t {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
};

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same in both widths.
struct efi_pixel_bitmask {
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
};
struct efi_graphics_mode_information {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  uint32_t pixel_format;
  efi_pixel_bitmask pixel_information;
  uint32_t pixels_per_scan_line;
};
static_assert(offsetof(efi_graphics_mode_information, pixel_format) == 12);
static_assert(offsetof(efi_graphics_mode_information, pixel_information) == 16);
static_assert(offsetof(efi_graphics_mode_information, pixels_per_scan_line) == 32);
static_assert(sizeof(efi_graphics_mode_information) == 36);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE.
struct efi_graphics_output_mode_64 {
  uint32_t max_mode;
  uint32_t mode;
  uint64_t info;
  uint64_t size_of_info;
  uint64_t frame_buffer_base;
  uint64_t frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_mode_64, info) == 8);
static_assert(offsetof(efi_graphics_output_mode_64, size_of_info) == 16);
static_assert(offsetof(efi_graphics_output_mode_64, frame_buffer_base) == 24);
static_assert(offsetof(efi_graphics_output_mode_64, frame_buffer_size) == 32);
static_assert(sizeof(efi_graphics_output_mode_64) == 40);
struct efi_graphics_output_mode_32 {
  uint32_t max_mode;
  uint32_t mode;
  uint32_t info;
  uint32_t size_of_info;
  uint64_t frame_buffer_base;  // EFI_PHYSICAL_ADDRESS: 64 bits in both widths
  uint32_t frame_buffer_size;
  uint32_t padding;
};
static_assert(offsetof(efi_graphics_output_mode_32, info) == 8);
static_assert(offsetof(efi_graphics_output_mode_32, size_of_info) == 12);
static_assert(offsetof(efi_graphics_output_mode_32, frame_buffer_base) == 16);
static_assert(offsetof(efi_graphics_output_mode_32, frame_buffer_size) == 24);
static_assert(sizeof(efi_graphics_output_mode_32) == 32);

// EFI_GRAPHICS_OUTPUT_PROTOCOL: QueryMode, SetMode, Blt, then the Mode pointer.
enum class graphics_output_slot : uint32_t { query_mode = 0, set_mode, blt, mode };
static_assert(protocol_slot_offset(uint32_t(graphics_output_slot::mode), true) == 0x18);
static_assert(protocol_slot_offset(uint32_t(graphics_output_slot::mode), false) == 0x0c);

// EFI_EDID_ACTIVE_PROTOCOL and EFI_EDID_DISCOVERED_PROTOCOL share this layout.
struct efi_edid_protocol_64 {
  uint32_t size_of_edid;
  uint32_t padding;
  uint64_t edid;
};
static_assert(offsetof(efi_edid_protocol_64, edid) == 8);
struct efi_edid_protocol_32 {
  uint32_t size_of_edid;
  uint32_t edid;
};
static_assert(offsetof(efi_edid_protocol_32, edid) == 4);

// EFI_INPUT_KEY.
struct efi_input_key {
  uint16_t scan_code;
  uint16_t unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

inline constexpr uint32_t EVT_TIMER = 0x80000000u;
enum efi_timer_delay : uint32_t { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
enum efi_locate_search_type : uint32_t { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// EFI_MEMORY_ATTRIBUTE_PROTOCOL: Get/Set/ClearMemoryAttributes(This, base u64,
// length u64, attributes u64 or, for Get, a pointer to one).
enum class memory_attribute_slot : uint32_t { get_memory_attributes = 0, set_memory_attributes, clear_memory_attributes };
static_assert(protocol_slot_offset(uint32_t(memory_attribute_slot::clear_memory_attributes), true) == 0x10);
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr uint64_t EFI_MEMORY_RO = 0x20000;

// The DXE services table: service slots after its header, as the boot services.
enum class dxe_service : uint32_t {
  add_memory_space = 0,
  allocate_memory_space,
  free_memory_space,
  remove_memory_space,
  get_memory_space_descriptor,
  set_memory_space_attributes,
};
static_assert(service_slot_offset(uint32_t(dxe_service::get_memory_space_descriptor), true) == 0x38);
static_assert(service_slot_offset(uint32_t(dxe_service::set_memory_space_attributes), false) == 0x2c);
enum efi_gcd_memory_type : uint32_t {
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMoreReliable = 5,
};
// EFI_GCD_MEMORY_SPACE_DESCRIPTOR; only its handles differ by width.
struct efi_gcd_memory_space_descriptor_64 {
  uint64_t base_address;
  uint64_t length;
  uint64_t capabilities;
  uint64_t attributes;
  uint32_t gcd_memory_type;
  uint32_t padding;
  uint64_t image_handle;
  uint64_t device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor_64, gcd_memory_type) == 0x20);
static_assert(sizeof(efi_gcd_memory_space_descriptor_64) == 0x38);
struct efi_gcd_memory_space_descriptor_32 {
  uint64_t base_address;
  uint64_t length;
  uint64_t capabilities;
  uint64_t attributes;
  uint32_t gcd_memory_type;
  uint32_t image_handle;
  uint32_t device_handle;
  uint32_t padding;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor_32, gcd_memory_type) == 0x20);
static_assert(sizeof(efi_gcd_memory_space_descriptor_32) == 0x30);

// --- Initrd sources and measurement ---
// Device paths: a chain of nodes with an unaligned 16-bit length, the same in
// both widths.
struct efi_device_path_node {
  uint8_t type;
  uint8_t sub_type;
  uint8_t length[2];
};
static_assert(sizeof(efi_device_path_node) == 4);
inline constexpr uint8_t EFI_MEDIA_DEVICE_PATH = 4;
inline constexpr uint8_t EFI_MEDIA_VENDOR_DP = 3;
inline constexpr uint8_t EFI_MEDIA_FILEPATH_DP = 4;
inline constexpr uint8_t EFI_END_DEVICE_PATH = 0x7f;
inline constexpr uint8_t EFI_END_ENTIRE_DEVICE_PATH = 0xff;

inline constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};

// EFI_LOAD_FILE2_PROTOCOL: LoadFile(This, FilePath, BootPolicy, &BufferSize, Buffer).
enum class load_file_slot : uint32_t { load_file = 0 };
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: each function returns the new path, not a status.
enum class device_path_from_text_slot : uint32_t { convert_text_to_device_node = 0, convert_text_to_device_path };
static_assert(protocol_slot_offset(uint32_t(device_path_from_text_slot::convert_text_to_device_path), false) == 4);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL open with a 64-bit
// revision, so their slots do not start at 0.
struct efi_simple_file_system_64 {
  uint64_t revision;
  uint64_t open_volume;
};
struct efi_simple_file_system_32 {
  uint64_t revision;
  uint32_t open_volume;
};
static_assert(offsetof(efi_simple_file_system_64, open_volume) == 8);
static_assert(offsetof(efi_simple_file_system_32, open_volume) == 8);

struct efi_file_protocol_64 {
  uint64_t revision;
  uint64_t open;
  uint64_t close;
  uint64_t delete_file;
  uint64_t read;
  uint64_t write;
  uint64_t get_position;
  uint64_t set_position;
  uint64_t get_info;
  uint64_t set_info;
  uint64_t flush;
};
struct efi_file_protocol_32 {
  uint64_t revision;
  uint32_t open;
  uint32_t close;
  uint32_t delete_file;
  uint32_t read;
  uint32_t write;
  uint32_t get_position;
  uint32_t set_position;
  uint32_t get_info;
  uint32_t set_info;
  uint32_t flush;
};
static_assert(offsetof(efi_file_protocol_64, open) == 0x08);
static_assert(offsetof(efi_file_protocol_64, close) == 0x10);
static_assert(offsetof(efi_file_protocol_64, read) == 0x20);
static_assert(offsetof(efi_file_protocol_64, get_info) == 0x40);
static_assert(offsetof(efi_file_protocol_32, open) == 0x08);
static_assert(offsetof(efi_file_protocol_32, close) == 0x0c);
static_assert(offsetof(efi_file_protocol_32, read) == 0x14);
static_assert(offsetof(efi_file_protocol_32, get_info) == 0x24);
inline constexpr uint64_t EFI_FILE_MODE_READ = 1;

// EFI_FILE_INFO (every member 64 bits or bytes, so one layout); the file name
// follows the 80-byte header.
struct efi_time {
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight, pad2;
};
static_assert(sizeof(efi_time) == 16);
struct efi_file_info {
  uint64_t size;
  uint64_t file_size;
  uint64_t physical_size;
  efi_time create_time;
  efi_time last_access_time;
  efi_time modification_time;
  uint64_t attribute;
};
static_assert(offsetof(efi_file_info, file_size) == 8);
static_assert(offsetof(efi_file_info, attribute) == 72);
static_assert(sizeof(efi_file_info) == 80);

// EFI_TCG2_PROTOCOL and EFI_CC_MEASUREMENT_PROTOCOL: HashLogExtendEvent(This,
// Flags u64, DataToHash u64, DataToHashLen u64, Event) in the same slot of both.
enum class tcg2_slot : uint32_t {
  get_capability = 0,
  get_event_log,
  hash_log_extend_event,
  submit_command,
  get_active_pcr_banks,
  set_active_pcr_banks,
  get_result_of_set_active_pcr_banks,
};
enum class cc_measurement_slot : uint32_t {
  get_capability = 0,
  get_event_log,
  hash_log_extend_event,
  map_pcr_to_mr_index,
};
static_assert(protocol_slot_offset(uint32_t(tcg2_slot::hash_log_extend_event), true) == 0x10);
static_assert(protocol_slot_offset(uint32_t(cc_measurement_slot::map_pcr_to_mr_index), false) == 0x0c);

// EFI_TCG2_EVENT (and EFI_CC_EVENT, laid out alike) carrying a TCG tagged event:
// packed, the same in both widths.
struct __attribute__((packed)) efi_tcg2_event_header {
  uint32_t header_size;
  uint16_t header_version;
  uint32_t pcr_index;  // MrIndex in the confidential-computing form
  uint32_t event_type;
};
struct __attribute__((packed)) efi_tcg2_tagged_event {
  uint32_t size;
  efi_tcg2_event_header header;
  uint32_t tagged_event_id;
  uint32_t tagged_event_data_size;
  // tagged_event_data_size bytes of event data follow.
};
static_assert(sizeof(efi_tcg2_event_header) == 14);
static_assert(offsetof(efi_tcg2_tagged_event, header) + offsetof(efi_tcg2_event_header, pcr_index) == 10);
static_assert(offsetof(efi_tcg2_tagged_event, tagged_event_id) == 18);
static_assert(sizeof(efi_tcg2_tagged_event) == 26);
inline constexpr uint32_t EFI_TCG2_EVENT_HEADER_VERSION = 1;
inline constexpr uint32_t EV_EVENT_TAG = 6;

// --- PCI I/O (UEFI 2.x, section 14.4) ---
inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// EFI_PCI_IO_PROTOCOL: function slots from offset 0 (each access pair is Read,
// Write), then RomSize (UINT64) and RomImage.
enum class pci_io_slot : uint32_t {
  poll_mem = 0,
  poll_io,
  mem_read,
  mem_write,
  io_read,
  io_write,
  pci_read,   // (This, width, offset u32, count UINTN, buffer)
  pci_write,  // (This, width, offset u32, count UINTN, buffer)
  copy_mem,
  map,
  unmap,
  allocate_buffer,
  free_buffer,
  flush,
  get_location,  // (This, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function)
  attributes,
  get_bar_attributes,
  set_bar_attributes,
  count
};
struct efi_pci_io_rom_64 {
  uint64_t slots[uint32_t(pci_io_slot::count)];
  uint64_t rom_size;
  uint64_t rom_image;
};
static_assert(offsetof(efi_pci_io_rom_64, rom_size) == 0x90);
static_assert(offsetof(efi_pci_io_rom_64, rom_image) == 0x98);
struct efi_pci_io_rom_32 {
  uint32_t slots[uint32_t(pci_io_slot::count)];
  uint64_t rom_size;  // UINT64 in both widths, 8-aligned
  uint32_t rom_image;
  uint32_t padding;
};
static_assert(offsetof(efi_pci_io_rom_32, rom_size) == 0x48);
static_assert(offsetof(efi_pci_io_rom_32, rom_image) == 0x50);
static_assert(protocol_slot_offset(uint32_t(pci_io_slot::pci_read), true) == 0x30);
static_assert(protocol_slot_offset(uint32_t(pci_io_slot::get_location), false) == 0x38);
inline constexpr uint32_t EfiPciIoWidthUint16 = 1;

// --- SMBIOS (the PI specification's EFI_SMBIOS_PROTOCOL; SMBIOS 2.x entry point) ---
inline constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
inline constexpr efi_guid SMBIOS_TABLE_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// Add, UpdateString, Remove, GetNext(This, u16* handle, u8* type filter or null,
// record** out, producer handle* or null), then the version bytes.
enum class smbios_protocol_slot : uint32_t { add = 0, update_string, remove, get_next };
static_assert(protocol_slot_offset(uint32_t(smbios_protocol_slot::get_next), true) == 0x18);
static_assert(protocol_slot_offset(uint32_t(smbios_protocol_slot::get_next), false) == 0x0c);
inline constexpr uint16_t SMBIOS_HANDLE_PI_RESERVED = 0xfffe;  // GetNext: start of the list

// The 32-bit entry point of SMBIOS 2.x: "_SM_", then "_DMI_" at 16 for the
// intermediate part, each with its own checksum.
struct [[gnu::packed]] smbios_entry_point {
  uint8_t anchor[4];
  uint8_t checksum;
  uint8_t length;
  uint8_t major_version;
  uint8_t minor_version;
  uint16_t max_structure_size;
  uint8_t revision;
  uint8_t formatted_area[5];
  uint8_t intermediate_anchor[5];
  uint8_t intermediate_checksum;
  uint16_t table_length;
  uint32_t table_address;
  uint16_t structure_count;
  uint8_t bcd_revision;
};
static_assert(offsetof(smbios_entry_point, length) == 5);
static_assert(offsetof(smbios_entry_point, intermediate_anchor) == 16);
static_assert(offsetof(smbios_entry_point, table_length) == 22);
static_assert(offsetof(smbios_entry_point, table_address) == 24);
static_assert(sizeof(smbios_entry_point) == 31);
// The header of every SMBIOS structure.
struct [[gnu::packed]] smbios_structure_header {
  uint8_t type;
  uint8_t length;  // of the formatted area, this header included
  uint16_t handle;
};
static_assert(sizeof(smbios_structure_header) == 4);
inline constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
inline constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;
inline constexpr uint32_t SMBIOS_SYSTEM_PRODUCT_NAME = 5;  // string number in a type-1 structure

// --- Apple firmware protocols ---
inline constexpr efi_guid APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
// A version word (UINTN wide), then four functions; the fourth gets the whole
// property blob: (This, buffer or null, u32* size in/out).
struct apple_device_properties_64 {
  uint64_t version;
  uint64_t functions[3];
  uint64_t get_all_properties;
};
static_assert(offsetof(apple_device_properties_64, get_all_properties) == 0x20);
struct apple_device_properties_32 {
  uint32_t version;
  uint32_t functions[3];
  uint32_t get_all_properties;
};
static_assert(offsetof(apple_device_properties_32, get_all_properties) == 0x10);
inline constexpr uint64_t APPLE_DEVICE_PROPERTIES_VERSION = 0x10000;

// Called on 64-bit firmware only: a 64-bit version, then the two 8-bit-text setters.
inline constexpr efi_guid APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
struct apple_set_os_64 {
  uint64_t version;
  uint64_t set_os_version;
  uint64_t set_os_vendor;
};
static_assert(offsetof(apple_set_os_64, set_os_version) == 0x08);
static_assert(offsetof(apple_set_os_64, set_os_vendor) == 0x10);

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

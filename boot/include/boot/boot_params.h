// The boot parameter block, the image header and the records hung off them.
// These layouts are seen by boot loaders and the kernel proper; every offset is
// checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

struct [[gnu::packed]] screen_info {
  uint8_t cursor_column;
  uint8_t cursor_row;
  uint16_t extended_memory_kib;
  uint16_t display_page;
  uint8_t video_mode_number;
  uint8_t text_columns;
  uint8_t screen_flags;
  uint8_t reserved_09;
  uint16_t ega_info;
  uint8_t reserved_0c[2];
  uint8_t text_lines;
  uint8_t display_kind;
  uint16_t font_height;
  uint16_t frame_width;
  uint16_t frame_height;
  uint16_t frame_depth;
  uint32_t frame_base;
  uint32_t frame_size;
  uint8_t reserved_20[4];
  uint16_t frame_line_bytes;
  uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, pad_bits, pad_shift;
  uint16_t vbe_pm_segment;
  uint16_t vbe_pm_offset;
  uint16_t frame_pages;
  uint16_t vbe_mode_attributes;
  uint32_t frame_capabilities;
  uint32_t frame_base_high;
  uint8_t reserved_3e[2];
};
static_assert(sizeof(screen_info) == 0x40);
static_assert(offsetof(screen_info, video_mode_number) == 0x06);
static_assert(offsetof(screen_info, text_lines) == 0x0e);
static_assert(offsetof(screen_info, display_kind) == 0x0f);
static_assert(offsetof(screen_info, frame_base) == 0x18);
static_assert(offsetof(screen_info, frame_line_bytes) == 0x24);
static_assert(offsetof(screen_info, red_bits) == 0x26);
static_assert(offsetof(screen_info, vbe_pm_segment) == 0x2e);
static_assert(offsetof(screen_info, frame_pages) == 0x32);
static_assert(offsetof(screen_info, frame_capabilities) == 0x36);
static_assert(offsetof(screen_info, frame_base_high) == 0x3a);

struct [[gnu::packed]] uefi_info {
  char uefi_loader_signature[4];  // "EL64" or "EL32"
  uint32_t uefi_systab_low;
  uint32_t uefi_desc_size;
  uint32_t uefi_desc_version;
  uint32_t uefi_memmap_low;
  uint32_t uefi_memmap_size;
  uint32_t uefi_systab_high;
  uint32_t uefi_memmap_high;
};
static_assert(sizeof(uefi_info) == 0x20);
static_assert(offsetof(uefi_info, uefi_memmap_high) == 0x1c);

// The image header; in the file at offset 0x1f1, in the block at the same offset.
struct [[gnu::packed]] boot_header {
  uint8_t setup_sector_count;
  uint16_t root_readonly;
  uint32_t pm_size_paragraphs;
  uint16_t legacy_ramdisk_word;
  uint16_t requested_video_mode;
  uint16_t root_device_number;
  uint16_t boot_signature;
  uint8_t entry_jump[2];
  char header_magic[4];  // "HdrS"
  uint16_t protocol_version;
  uint32_t mode_switch_hook;
  uint16_t legacy_load_segment;
  uint16_t version_text_offset;
  uint8_t loader_kind;
  uint8_t load_mode_flags;
  uint16_t setup_copy_size;
  uint32_t pm_entry_address;
  uint32_t initrd_address;
  uint32_t initrd_length;
  uint32_t legacy_bootsect_word;
  uint16_t heap_limit_offset;
  uint8_t loader_version_ext;
  uint8_t loader_kind_ext;
  uint32_t cmdline_address;
  uint32_t initrd_ceiling;
  uint32_t load_alignment;
  uint8_t is_relocatable;
  uint8_t alignment_floor_log2;
  uint16_t capability_flags;
  uint32_t cmdline_max_length;
  uint32_t platform_type;
  uint64_t platform_data_address;
  uint32_t compressed_offset;
  uint32_t compressed_length;
  uint64_t setup_data_head;
  uint64_t preferred_load_address;
  uint32_t required_memory;
  uint32_t handover_entry_offset;
  uint32_t info_record_offset;
};
static_assert(sizeof(boot_header) == 123);

// File (and block) offset of the header.
inline constexpr size_t header_offset = 0x1f1;
#define BOOT_HEADER_AT(field, at) static_assert(header_offset + offsetof(boot_header, field) == (at))
BOOT_HEADER_AT(root_readonly, 0x1f2);
BOOT_HEADER_AT(pm_size_paragraphs, 0x1f4);
BOOT_HEADER_AT(requested_video_mode, 0x1fa);
BOOT_HEADER_AT(boot_signature, 0x1fe);
BOOT_HEADER_AT(entry_jump, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_version, 0x206);
BOOT_HEADER_AT(mode_switch_hook, 0x208);
BOOT_HEADER_AT(version_text_offset, 0x20e);
BOOT_HEADER_AT(loader_kind, 0x210);
BOOT_HEADER_AT(load_mode_flags, 0x211);
BOOT_HEADER_AT(setup_copy_size, 0x212);
BOOT_HEADER_AT(pm_entry_address, 0x214);
BOOT_HEADER_AT(initrd_address, 0x218);
BOOT_HEADER_AT(initrd_length, 0x21c);
BOOT_HEADER_AT(heap_limit_offset, 0x224);
BOOT_HEADER_AT(cmdline_address, 0x228);
BOOT_HEADER_AT(initrd_ceiling, 0x22c);
BOOT_HEADER_AT(load_alignment, 0x230);
BOOT_HEADER_AT(is_relocatable, 0x234);
BOOT_HEADER_AT(capability_flags, 0x236);
BOOT_HEADER_AT(cmdline_max_length, 0x238);
BOOT_HEADER_AT(platform_type, 0x23c);
BOOT_HEADER_AT(platform_data_address, 0x240);
BOOT_HEADER_AT(compressed_offset, 0x248);
BOOT_HEADER_AT(compressed_length, 0x24c);
BOOT_HEADER_AT(setup_data_head, 0x250);
BOOT_HEADER_AT(preferred_load_address, 0x258);
BOOT_HEADER_AT(required_memory, 0x260);
BOOT_HEADER_AT(handover_entry_offset, 0x264);
BOOT_HEADER_AT(info_record_offset, 0x268);
#undef BOOT_HEADER_AT

// load_mode_flags bits.
inline constexpr uint8_t load_flag_randomized = 1u << 1;
inline constexpr uint8_t load_flag_heap_limit_valid = 1u << 7;
// capability_flags bit set at run time when memory encryption is requested.
inline constexpr uint16_t capability_encryption_requested = 1u << 7;

// Header fields of a block that the UEFI stub builds itself (no boot loader).
inline constexpr uint8_t loader_kind_uefi_stub = 0x21;
inline constexpr uint16_t root_mounted_readonly = 1;
inline constexpr uint16_t video_mode_normal = 0xffff;  // keep the current mode
inline constexpr uint32_t default_initrd_ceiling = 0x7fffffff;

struct [[gnu::packed]] memory_map_entry {
  uint64_t base;
  uint64_t length;
  uint32_t type;
};
static_assert(sizeof(memory_map_entry) == 20);
inline constexpr uint32_t memory_type_usable = 1;
inline constexpr uint32_t memory_type_reserved = 2;
inline constexpr uint32_t memory_type_acpi = 3;
inline constexpr uint32_t memory_type_acpi_nvs = 4;
inline constexpr uint32_t memory_type_unusable = 5;
inline constexpr uint32_t memory_type_persistent = 7;
inline constexpr uint32_t memory_type_soft_reserved = 0xefffffff;  // specific-purpose memory
inline constexpr size_t memory_map_capacity = 128;

// One hard disk as the BIOS EDD services describe it.
struct [[gnu::packed]] edd_drive_record {
  uint8_t drive_number;              // 0x80-0x8f
  uint8_t edd_version;               // AH of the installation check
  uint16_t interface_support;        // CX of the installation check
  uint16_t legacy_max_cylinder;      // from the legacy drive-parameters service
  uint8_t legacy_max_head;
  uint8_t legacy_sectors_per_track;
  uint8_t device_params[74];         // EDD get-drive-parameters result buffer
};
static_assert(sizeof(edd_drive_record) == 82);
static_assert(offsetof(edd_drive_record, device_params) == 0x08);
inline constexpr size_t edd_drive_capacity = 6;

struct [[gnu::packed]] boot_params {
  screen_info screen;                  // 0x000
  uint8_t reserved_040[0x14];          // 0x040
  uint8_t gap_054[4];                  // 0x054
  uint8_t reserved_058[8];             // 0x058
  uint32_t speedstep_info[4];          // 0x060
  uint64_t acpi_root_pointer;          // 0x070
  uint8_t gap_078[8];                  // 0x078
  uint8_t reserved_080[0x40];          // 0x080
  uint32_t initrd_address_high;        // 0x0c0
  uint32_t initrd_length_high;         // 0x0c4
  uint32_t cmdline_address_high;       // 0x0c8
  uint8_t gap_0cc[0x70];               // 0x0cc
  uint32_t cc_blob_pointer;            // 0x13c
  uint8_t edid_block[0x80];            // 0x140
  uefi_info uefi;                      // 0x1c0
  uint32_t e801_memory_kib;            // 0x1e0
  uint32_t loader_scratch;             // 0x1e4
  uint8_t memory_map_count;            // 0x1e8
  uint8_t edd_drive_count;             // 0x1e9
  uint8_t mbr_signature_count;         // 0x1ea
  uint8_t keyboard_flags;              // 0x1eb
  uint8_t secure_boot_mode;            // 0x1ec
  uint8_t gap_1ed[2];                  // 0x1ed
  uint8_t dirty_block_marker;          // 0x1ef
  uint8_t gap_1f0;                     // 0x1f0
  boot_header header_copy;             // 0x1f1
  uint8_t gap_26c[0x24];               // 0x26c
  uint32_t mbr_signatures[16];         // 0x290
  memory_map_entry memory_map[memory_map_capacity];  // 0x2d0
  uint8_t gap_cd0[0x30];               // 0xcd0
  edd_drive_record edd_drives[edd_drive_capacity];  // 0xd00
  uint8_t gap_eec[0x114];              // 0xeec
};
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, speedstep_info) == 0x060);
static_assert(offsetof(boot_params, acpi_root_pointer) == 0x070);
static_assert(offsetof(boot_params, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_params, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_params, cc_blob_pointer) == 0x13c);
static_assert(offsetof(boot_params, edid_block) == 0x140);
static_assert(offsetof(boot_params, uefi) == 0x1c0);
static_assert(offsetof(boot_params, e801_memory_kib) == 0x1e0);
static_assert(offsetof(boot_params, loader_scratch) == 0x1e4);
static_assert(offsetof(boot_params, memory_map_count) == 0x1e8);
static_assert(offsetof(boot_params, keyboard_flags) == 0x1eb);
static_assert(offsetof(boot_params, secure_boot_mode) == 0x1ec);
static_assert(offsetof(boot_params, dirty_block_marker) == 0x1ef);
static_assert(offsetof(boot_params, header_copy) == header_offset);
static_assert(offsetof(boot_params, mbr_signatures) == 0x290);
static_assert(offsetof(boot_params, memory_map) == 0x2d0);
static_assert(offsetof(boot_params, edd_drives) == 0xd00);

// setup_data chain node header; `length` data bytes follow it.
struct [[gnu::packed]] setup_data {
  uint64_t next;
  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(setup_data) == 16);

enum setup_data_type : uint32_t {
  memory_map_extension = 1,
  pci_rom_record = 3,
  uefi_data_record = 4,
  device_properties_record = 5,
  cc_blob_record = 7,
  indirect_record = 0x80000000u,
};

// Boot-loader facing information record in the loader's read-only data.
struct [[gnu::packed]] image_info_record {
  char magic[4];  // "ZiNf"
  uint32_t info_fixed_size;
  uint32_t info_total_size;
  uint32_t setup_data_type_limit;
};
static_assert(sizeof(image_info_record) == 16);

// Address of the block, recorded by the stages that receive it.
extern boot_params* boot_params_pointer;

// Where the block keeps a 64-bit value split over two fields.
inline uint64_t command_line_pointer(const boot_params& block) {
  return block.header_copy.cmdline_address | uint64_t(block.cmdline_address_high) << 32;
}

// The block areas that survive sanitising, in stored order.
struct keep_area {
  uint32_t offset;
  uint32_t length;
};
inline constexpr keep_area boot_params_keep_list[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 4},
    {0x1e4, 4},    {0x1e8, 1},    {0x1e9, 1},    {0x1ea, 1},    {0x290, 0x40},
    {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4},
};
static_assert(sizeof(boot_params_keep_list) / sizeof(keep_area) == 20);

// Zeroes every byte of the block outside boot_params_keep_list. `scratch` is the
// caller's own 4 KiB work area (the callers run before and after the self-copy).
void sanitize_boot_params(boot_params* block, uint8_t* scratch);

}  // namespace boot

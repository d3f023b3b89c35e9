// Where the setup program keeps its state, and the data that other parties
// reach by address: the BIOS (through the register records), the protected-mode
// part (the block) and the processor (the descriptor table).
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

// Mutable state of the setup program. In the image the two kinds land in the
// zero-initialised and the initialised data as usual; the hosted build gathers
// them in named sections so that the simulated machine can put every variable
// back to its load-time value between runs.
#if BOOT_HOSTED
#define SETUP_ZERO_DATA [[gnu::section("setup_zero_data")]]
#define SETUP_INIT_DATA [[gnu::section("setup_init_data")]]
#else
#define SETUP_ZERO_DATA
#define SETUP_INIT_DATA
#endif

// Code and constants that must work when only the first setup sectors were
// loaded: the entry's signature check and its message.
#define SETUP_EARLY_TEXT [[gnu::section(".text.early")]]
#define SETUP_EARLY_RODATA [[gnu::section(".rodata.early")]]

namespace boot::setup {

// Fixed offsets of the setup segment (offset 0 = the image's first byte).
inline constexpr uint32_t old_cmdline_magic_offset = 0x20;
inline constexpr uint32_t old_cmdline_offset_offset = 0x22;
inline constexpr uint16_t old_cmdline_magic = 0xa33f;
inline constexpr uint32_t header_file_offset = 0x1f1;
inline constexpr uint32_t setup_signature_offset = 0x4678;
inline constexpr uint32_t setup_signature = 0x5a5aaa55;
inline constexpr uint32_t zero_data_start = 0x4680;
inline constexpr uint32_t heap_start = 0x5a00;

// VESA BIOS Extension information blocks, as much of them as the VBE 1.x
// services fill.
inline constexpr uint32_t vbe_block_size = 256;

// One eight-byte descriptor per selector 0x00, 0x08, 0x10, 0x18, 0x20.
inline constexpr uint32_t descriptor_count = 5;

// Buffers used by one probing step each, never at the same time.
union probe_buffers {
  memory_map_entry e820_entry;
  edd_drive_record edd_drive;
  struct {
    uint8_t controller_info[vbe_block_size];
    uint8_t mode_info[vbe_block_size];
  } vesa;
};

struct visible_data {
  boot_params block;
  probe_buffers buffers;
  uint64_t descriptor_table[descriptor_count];
};

// In the image: one object in the zero-initialised data. In the hosted build:
// the simulated machine's copy inside its setup segment.
#if BOOT_HOSTED
visible_data& visible();
#else
extern visible_data visible_storage;
inline visible_data& visible() { return visible_storage; }
#endif

inline boot_params& setup_block() { return visible().block; }
inline boot_header& header_copy() { return visible().block.header_copy; }

}  // namespace boot::setup

// The records a multiboot (version 1) boot loader hands to the program it starts.
#pragma once

#include <stdint.h>

namespace test_loader {

inline constexpr uint32_t multiboot_header_magic = 0x1badb002;
inline constexpr uint32_t multiboot_boot_magic = 0x2badb002;

// multiboot_info.flags bits.
inline constexpr uint32_t multiboot_info_cmdline = 1u << 2;
inline constexpr uint32_t multiboot_info_modules = 1u << 3;
inline constexpr uint32_t multiboot_info_memory_map = 1u << 6;

struct [[gnu::packed]] multiboot_info {
  uint32_t flags;
  uint32_t mem_lower;
  uint32_t mem_upper;
  uint32_t boot_device;
  uint32_t cmdline;
  uint32_t mods_count;
  uint32_t mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length;
  uint32_t mmap_addr;
};

struct [[gnu::packed]] multiboot_module {
  uint32_t mod_start;
  uint32_t mod_end;  // one past the last byte
  uint32_t string;
  uint32_t reserved;
};

// `size` counts the bytes after itself; the next entry follows them.
struct [[gnu::packed]] multiboot_memory_entry {
  uint32_t size;
  uint64_t base;
  uint64_t length;
  uint32_t type;
};

}  // namespace test_loader

// The kernel's relocation list: the site words of its 64-bit and 32-bit absolute
// address fields, taken from the relocation sections kept by --emit-relocs.
#pragma once

#include <cstdint>
#include <vector>

#include "elf_reader.h"
#include "kernel_layout.h"

namespace mkimage {

// Added by the loader to a sign-extended site word to give the site's offset from
// the kernel's start.
inline constexpr int64_t relocation_bias = 0x7f000000;

struct relocation_sites {
  std::vector<uint32_t> sites64;  // ascending
  std::vector<uint32_t> sites32;  // ascending
};

relocation_sites collect_relocation_sites(const elf_file& kernel, const kernel_layout& layout);

// [0][64-bit sites][0][32-bit sites], little-endian u32 words.
std::vector<uint8_t> encode_relocation_list(const relocation_sites& sites);

}  // namespace mkimage

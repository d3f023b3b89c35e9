// What the loader relies on in the kernel proper: its loadable segments and the
// sizes stored with the loader's constants.
#pragma once

#include <cstdint>
#include <vector>

#include "elf_reader.h"

namespace mkimage {

// The kernel's link-time physical start, and the virtual offset it is linked at.
inline constexpr uint64_t kernel_load_address = 0x1000000;
inline constexpr uint64_t kernel_virtual_offset = 0xffffffff80000000ull;
inline constexpr uint64_t segment_alignment = 0x200000;
inline constexpr uint64_t page_size = 0x1000;
// The loader's heap, into which it copies the kernel's program headers.
inline constexpr uint64_t loader_heap_size = 0x30000;

struct load_segment {
  size_t header_index;
  uint64_t file_offset;
  uint64_t virtual_address;
  uint64_t destination;  // offset from the kernel's start (p_paddr - 0x1000000)
  uint64_t size;         // p_filesz == p_memsz
  bool executable;
};

struct kernel_layout {
  std::vector<load_segment> segments;  // in program-header order
  uint64_t image_end;                  // highest segment end, from the kernel's start
  uint64_t kernel_image_span;
  uint64_t kernel_text_size;
  uint64_t kernel_inittext_offset;
  uint64_t kernel_inittext_size;
  uint64_t relocation_bound;
};

// skipped: only for test images that must reach the loader's own alignment check.
enum class alignment_check { required, skipped };

// Checks the kernel against the loader's requirements and works out its sizes.
kernel_layout check_kernel_layout(const elf_file& kernel, alignment_check alignment = alignment_check::required);

// The segment whose bytes hold [virtual_address, virtual_address + width), if any.
const load_segment* segment_holding(const kernel_layout& layout, uint64_t virtual_address, uint64_t width);

}  // namespace mkimage

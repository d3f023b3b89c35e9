// Firmware memory maps for the tests of the stub's memory code.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/efi_types.h"

namespace memory_descriptors {

inline constexpr uint64_t page = 4096;

inline boot::efi::efi_memory_descriptor descriptor(uint32_t type, uint64_t start, uint64_t pages,
                                                   uint64_t attribute = 0) {
  return boot::efi::efi_memory_descriptor{type, 0, start, 0, pages, attribute};
}

// COUNT conventional descriptors a page apart, so none merge.
inline std::vector<boot::efi::efi_memory_descriptor> separate_descriptors(uint32_t count) {
  std::vector<boot::efi::efi_memory_descriptor> map;
  for (uint32_t i = 0; i < count; ++i)
    map.push_back(descriptor(boot::efi::EfiConventionalMemory, 0x100000 + i * 2 * page, 1));
  return map;
}

}  // namespace memory_descriptors

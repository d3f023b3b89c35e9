// Reading what a UEFI boot left for the kernel: the block's UEFI fields and the
// firmware's configuration tables, in the 64-bit or the 32-bit layout. Shared by
// the UEFI report files; read through the kernel's own 0-4 GiB identity map.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace test_kernel::efi {

constexpr uint32_t signature_el64 = 0x34364c45;  // "EL64"
constexpr uint32_t signature_el32 = 0x32334c45;  // "EL32"
constexpr size_t block_uefi_signature = 0x1c0;
constexpr size_t block_uefi_systab_low = 0x1c4;
constexpr size_t block_uefi_systab_high = 0x1d8;
constexpr unsigned table_limit = 64;

template <typename T>
T load(uint64_t address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

inline uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline bool same_guid(uint64_t at, const uint8_t (&guid)[16]) {
  for (unsigned i = 0; i < 16; ++i)
    if (load<uint8_t>(at + i) != guid[i]) return false;
  return true;
}

inline bool block_firmware64(const uint8_t* block) {
  return load<uint32_t>(address_of(block) + block_uefi_signature) == signature_el64;
}
inline uint64_t block_system_table(const uint8_t* block) {
  return load<uint32_t>(address_of(block) + block_uefi_systab_low) |
         uint64_t(load<uint32_t>(address_of(block) + block_uefi_systab_high)) << 32;
}

// Calls VISIT(index, entry address, table address) for each configuration table
// of SYSTAB (at most table_limit of them).
template <typename Visit>
void for_each_config_table(uint64_t systab, bool firmware64, Visit visit) {
  if (systab == 0) return;
  // The system table's table count and array, and one entry's size.
  const size_t count_offset = firmware64 ? 0x68 : 0x40, array_offset = firmware64 ? 0x70 : 0x44;
  const uint64_t entry_size = firmware64 ? 24 : 20;
  auto word = [firmware64](uint64_t at) { return firmware64 ? load<uint64_t>(at) : load<uint32_t>(at); };
  uint64_t count = word(systab + count_offset), array = word(systab + array_offset);
  for (uint64_t i = 0; i < count && i < table_limit; ++i) {
    uint64_t entry = array + i * entry_size;
    visit(i, entry, word(entry + 16));
  }
}

}  // namespace test_kernel::efi

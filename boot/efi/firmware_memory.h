// Memory from the firmware: pages below a ceiling or at the lowest fitting
// place, the memory-map snapshot (optionally published for the kernel proper as a
// configuration table) and the exit from boot services with its one retry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efi_guid.h"
#include "efi/efi_types.h"

namespace boot::efi {

// A snapshot of the firmware's memory map, in one pool block.
struct boot_memory_map {
  uint64_t map_size;     // bytes the firmware wrote (before the call: the capacity)
  uint64_t desc_size;    // stride between descriptors
  uint32_t desc_version;
  uint32_t reserved;
  uint64_t map_key;
  uint64_t buffer_size;  // capacity of the descriptor area
  // EFI_MEMORY_DESCRIPTOR records follow, desc_size apart.
  uint64_t descriptors() const { return reinterpret_cast<uint64_t>(this) + sizeof(boot_memory_map); }
};
static_assert(offsetof(boot_memory_map, map_key) == 0x18);
static_assert(sizeof(boot_memory_map) == 0x28);

// The published snapshot's configuration-table GUID.
inline constexpr efi_guid STUB_MEMMAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Memory-descriptor attribute bits the stub reads.
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
inline constexpr uint64_t EFI_MEMORY_SP = 1ull << 18;
inline constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 1ull << 20;

// EfiLoaderData pages below CEILING (capped at 0xffffffff on 32-bit firmware,
// lowered to the last byte of a whole page); *address is written on success only.
efi_status alloc_pages_under(uint64_t size, uint64_t* address, uint64_t ceiling);
// Size 0 does nothing; the firmware's status is ignored.
void release_pages(uint64_t size, uint64_t address);
// The lowest fitting place at or above MINIMUM in eligible conventional memory.
efi_status alloc_pages_lowest(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t minimum);
// A new snapshot the caller owns (release it with efi_free_pool).
efi_status snapshot_memory_map(boot_memory_map** map, bool publish);

using exit_boot_callback = efi_status (*)(boot_memory_map* map, void* context);
efi_status leave_boot_services(uint64_t image_handle, void* context, exit_boot_callback callback);

}  // namespace boot::efi

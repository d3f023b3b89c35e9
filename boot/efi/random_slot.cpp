/*
 * Allocates pages at a randomly picked aligned address. A private snapshot of the memory map is
 * walked twice under the same bounds: the first pass counts the slots each descriptor offers, the
 * second finds the descriptor holding the picked slot and allocates there. Both passes must select
 * the same descriptors, or the pick would land on the wrong slot. The snapshot is freed whether or
 * not the allocation succeeds.
 */
#include "efi/boot_services.h"
#include "efi/firmware_memory.h"
#include "efi/stub_placement.h"
#include "kaslr/soft_reserve.h"

namespace boot::efi {

namespace {

constexpr uint64_t page_size = 4096;

// The bit mask works only when alignment is a power of two.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uint64_t round_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// The limits every slot of one walk shares.
struct slot_bounds {
  uint64_t size;
  uint64_t alignment;
  uint64_t minimum;
  // Highest address the last byte of a slot may have, not the highest start.
  uint64_t maximum;
};

bool eligible(const efi_memory_descriptor& descriptor) {
  if (descriptor.type != EfiConventionalMemory) return false;
  if (descriptor.attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  // Specific-purpose memory is left out only while soft reservation is honoured.
  return !(descriptor.attribute & EFI_MEMORY_SP) || !soft_reserve_honoured();
}

bool mirrored(const efi_memory_descriptor& descriptor) {
  return (descriptor.attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
}

uint64_t first_slot(const efi_memory_descriptor& descriptor, const slot_bounds& bounds) {
  uint64_t start = descriptor.physical_start > bounds.minimum ? descriptor.physical_start : bounds.minimum;
  return round_up(start, bounds.alignment);
}

uint64_t slot_count(const efi_memory_descriptor& descriptor, const slot_bounds& bounds) {
  if (!eligible(descriptor) || descriptor.page_count == 0) return 0;
  uint64_t start = descriptor.physical_start;
  // A descriptor claiming pages past the top of the address space ends there.
  uint64_t last = descriptor.page_count > (~start >> 12) ? ~uint64_t(0) : start + descriptor.page_count * page_size - 1;
  if (last > bounds.maximum) last = bounds.maximum;
  if (last < bounds.size) return 0;
  uint64_t lowest = start > bounds.minimum ? start : bounds.minimum;
  // Rounding up from here would wrap past the top of the address space and give a bogus low first
  // slot.
  if (lowest > ~uint64_t(0) - (bounds.alignment - 1)) return 0;
  uint64_t first = first_slot(descriptor, bounds);
  // The highest aligned start whose last byte still fits. With 2 MiB alignment, a 16 MiB size and
  // free memory [0x1000000,0x3000000), the last start is 0x2000000 and the count is 0x1000000 /
  // 0x200000 + 1 = 9.
  uint64_t last_start = round_down(last - (bounds.size - 1), bounds.alignment);
  return last_start >= first ? (last_start - first) / bounds.alignment + 1 : 0;
}

efi_memory_descriptor& descriptor_at(boot_memory_map* map, uint64_t index) {
  return *reinterpret_cast<efi_memory_descriptor*>(map->descriptors() + index * map->desc_size);
}

// The slot count of each descriptor is kept in its VirtualStart while the
// snapshot lives: the map is private and released afterwards.
efi_status allocate_from_snapshot(boot_memory_map* map, const slot_bounds& bounds, uint64_t* address,
                                  uint32_t random, uint32_t memory_type) {
  uint64_t count = map->desc_size ? map->map_size / map->desc_size : 0;
  uint64_t total = 0, mirrored_total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    efi_memory_descriptor& descriptor = descriptor_at(map, i);
    descriptor.virtual_start = slot_count(descriptor, bounds);
    total += descriptor.virtual_start;
    if (mirrored(descriptor)) mirrored_total += descriptor.virtual_start;
  }
  // Mirrored memory, when it offers any place, is where the kernel belongs.
  bool mirrored_only = mirrored_total != 0;
  if (mirrored_only) total = mirrored_total;

  // A 128-bit product keeps the pick exact for more than 2^32 places.
  uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(random) * total) >> 32);
  for (uint64_t i = 0; i < count; ++i) {
    efi_memory_descriptor& descriptor = descriptor_at(map, i);
    if (mirrored_only && !mirrored(descriptor)) continue;
    // Consumes the slots of the descriptors passed over; one offering none is skipped even at
    // target 0.
    if (target >= descriptor.virtual_start) {
      target -= descriptor.virtual_start;
      continue;
    }
    uint64_t chosen = first_slot(descriptor, bounds) + target * bounds.alignment;
    efi_status status = efi_allocate_pages(AllocateAddress, memory_type, bounds.size / page_size, &chosen);
    if (!efi_failed(status)) *address = chosen;
    return status;
  }
  // Reached when no descriptor offers a slot.
  return EFI_OUT_OF_RESOURCES;
}

}  // namespace

efi_status alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                             uint32_t memory_type, uint64_t minimum, uint64_t maximum) {
  if (size == 0) return EFI_INVALID_PARAMETER;
  boot_memory_map* map = nullptr;
  efi_status status = snapshot_memory_map(&map, false);
  if (efi_failed(status)) return status;

  slot_bounds bounds;
  bounds.alignment = alignment > page_size ? alignment : page_size;
  // A zero minimum becomes one alignment step, so address 0 is never picked.
  bounds.minimum = minimum != 0 ? minimum : bounds.alignment;
  bounds.size = round_up(size, page_size);
  bounds.maximum = maximum;
  status = allocate_from_snapshot(map, bounds, address, random, memory_type);

  efi_free_pool(reinterpret_cast<uint64_t>(map));
  return status;
}

}  // namespace boot::efi

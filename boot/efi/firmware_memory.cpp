#include "efi/firmware_memory.h"

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/pci_dma.h"
#include "efi/stub_options.h"
#include "kaslr/soft_reserve.h"

namespace boot::efi {

namespace {

constexpr uint64_t page_bytes = 4096;
constexpr uint64_t page_offset_mask = page_bytes - 1;
// Room for the descriptors the firmware adds between sizing and reading the map
// (the pool block itself, the published table, timers firing meanwhile).
constexpr uint64_t spare_descriptors = 32;

uint64_t pages_for(uint64_t size) { return size / page_bytes + ((size & page_offset_mask) != 0); }

uint64_t highest_firmware_address() { return firmware_native() ? ~uint64_t(0) : 0xffffffffull; }

const efi_memory_descriptor* descriptor_at(const boot_memory_map* map, uint64_t index) {
  return reinterpret_cast<const efi_memory_descriptor*>(map->descriptors() + index * map->desc_size);
}

efi_status read_memory_map(boot_memory_map* map) {
  map->map_size = map->buffer_size;
  return efi_get_memory_map(&map->map_size, map->descriptors(), &map->map_key, &map->desc_size, &map->desc_version);
}

// VALUE rounded up to ALIGNMENT; false when that leaves 64 bits.
bool round_up(uint64_t value, uint64_t alignment, uint64_t* rounded) {
  uint64_t remainder = value % alignment;
  if (remainder == 0) {
    *rounded = value;
    return true;
  }
  uint64_t step = alignment - remainder;
  if (value > ~uint64_t(0) - step) return false;
  *rounded = value + step;
  return true;
}

// The lowest place in DESCRIPTOR at or above MINIMUM, ALIGNMENT-aligned, that
// holds SIZE bytes.
bool place_in(const efi_memory_descriptor& descriptor, uint64_t size, uint64_t alignment, uint64_t minimum,
              uint64_t* start) {
  if (descriptor.type != EfiConventionalMemory) return false;
  if (descriptor.attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  if ((descriptor.attribute & EFI_MEMORY_SP) && soft_reserve_honoured()) return false;
  if (descriptor.page_count < size / page_bytes) return false;
  uint64_t end = descriptor.physical_start + descriptor.page_count * page_bytes;
  uint64_t lowest = descriptor.physical_start > minimum ? descriptor.physical_start : minimum;
  if (!round_up(lowest, alignment, start)) return false;
  return *start <= end && size <= end - *start;
}

}  // namespace

efi_status alloc_pages_under(uint64_t size, uint64_t* address, uint64_t ceiling) {
  uint64_t limit = highest_firmware_address();
  if (ceiling > limit) ceiling = limit;
  // No whole page ends at or below such a ceiling (and the rounding below would
  // wrap it to "anywhere").
  if (ceiling < page_offset_mask) return EFI_OUT_OF_RESOURCES;
  // The firmware wants the last byte of the highest usable page.
  uint64_t base = ((ceiling + 1) & ~page_offset_mask) - 1;
  efi_status status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &base);
  if (status == EFI_SUCCESS) *address = base;
  return status;
}

void release_pages(uint64_t size, uint64_t address) {
  if (size == 0) return;
  // 32-bit firmware has no memory above 4 GiB to free.
  if (!firmware_native()) address &= 0xffffffffull;
  efi_free_pages(address, pages_for(size));
}

efi_status alloc_pages_lowest(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t minimum) {
  boot_memory_map* map = nullptr;
  efi_status status = snapshot_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;
  if (alignment < page_bytes) alignment = page_bytes;
  uint64_t pages = pages_for(size);
  size = pages * page_bytes;

  status = EFI_NOT_FOUND;
  uint64_t count = map->map_size / map->desc_size;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t start = 0;
    if (!place_in(*descriptor_at(map, i), size, alignment, minimum, &start)) continue;
    if (efi_allocate_pages(AllocateAddress, EfiLoaderData, pages, &start) != EFI_SUCCESS) continue;
    *address = start;
    status = EFI_SUCCESS;
    break;
  }
  efi_free_pool(reinterpret_cast<uint64_t>(map));
  return status;
}

efi_status snapshot_memory_map(boot_memory_map** map, bool publish) {
  uint64_t size = 0, key = 0, descriptor_size = 0;
  uint32_t descriptor_version = 0;
  efi_status status = efi_get_memory_map(&size, 0, &key, &descriptor_size, &descriptor_version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

  uint64_t capacity = size + spare_descriptors * descriptor_size;
  // Published, the snapshot must outlive the boot services for the kernel proper.
  uint32_t pool_type = publish ? EfiACPIReclaimMemory : EfiLoaderData;
  uint64_t buffer = 0;
  status = efi_allocate_pool(pool_type, sizeof(boot_memory_map) + capacity, &buffer);
  if (status != EFI_SUCCESS) return status;

  // Installed before the read, so the map already holds the installation's changes.
  if (publish) {
    status = efi_install_configuration_table(STUB_MEMMAP_TABLE_GUID, buffer);
    if (status != EFI_SUCCESS) {
      efi_free_pool(buffer);
      return status;
    }
  }

  auto* snapshot = reinterpret_cast<boot_memory_map*>(buffer);
  snapshot->buffer_size = capacity;
  status = read_memory_map(snapshot);
  if (status != EFI_SUCCESS) {
    if (publish) efi_install_configuration_table(STUB_MEMMAP_TABLE_GUID, 0);
    efi_free_pool(buffer);
    return status;
  }
  *map = snapshot;
  return EFI_SUCCESS;
}

efi_status leave_boot_services(uint64_t image_handle, void* context, exit_boot_callback callback) {
  if (stub_disable_pci_dma) quiesce_pci_dma();

  boot_memory_map* map = nullptr;
  efi_status status = snapshot_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;

  status = efi_exit_boot_services(image_handle, map->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since the snapshot: read it again into the same buffer (an
  // allocation now would change it once more) and try once more.
  status = read_memory_map(map);
  if (status != EFI_SUCCESS) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return efi_exit_boot_services(image_handle, map->map_key);
}

}  // namespace boot::efi

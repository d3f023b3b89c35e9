/*
 * Takes the machine out of UEFI boot services and turns the firmware's last memory map into the
 * block's own. exit_boot first does the work that needs an allocator: it counts descriptors,
 * allocates the extension and prepares the unaccepted-memory table. The callback then records each
 * map read in block->uefi, and convert_memory_map works from that record, so the callback has to
 * run before it. Touching ranges of one type are merged, and entries past the 128th go to the
 * extension.
 */
#include "efi/exit_boot.h"

#include "arch/cpu.h"
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/setup_chain.h"
#include "efi/stub_globals.h"
#include "efi/unaccepted_table.h"
#include "kaslr/soft_reserve.h"

namespace boot::efi {

namespace {

constexpr uint64_t page_bytes = 4096;
// The first snapshot may grow by the spare room of the final one (32
// descriptors) before the exit, so the extension is sized from 96 on, not 128.
constexpr uint32_t extension_threshold = memory_map_capacity - 32;
constexpr uint32_t e801_reported_kib = 0x8000;
// Marks a descriptor to skip, so no type in the table below may have the value 0.
constexpr uint32_t no_entry = 0;

// Entry types of the UEFI memory types 0-15; 15 (unaccepted) is usable once accepted.
constexpr uint32_t entry_types[] = {
    memory_type_reserved,  memory_type_usable,   memory_type_usable,     memory_type_usable,
    memory_type_usable,    memory_type_reserved, memory_type_reserved,   memory_type_usable,
    memory_type_unusable,  memory_type_acpi,     memory_type_acpi_nvs,   memory_type_reserved,
    memory_type_reserved,  memory_type_reserved, memory_type_persistent, memory_type_usable,
};
// entry_type_of checks just the upper bound before indexing, so a missing row would mean a read
// past the table.
static_assert(sizeof(entry_types) / sizeof(entry_types[0]) == EfiUnacceptedMemoryType + 1);

// Unaccepted memory is left out although the table makes it usable too, so the soft-reserve test
// in entry_type_of does not apply to it.
bool usable_kind(uint32_t efi_type) {
  return efi_type == EfiLoaderCode || efi_type == EfiLoaderData || efi_type == EfiBootServicesCode ||
         efi_type == EfiBootServicesData || efi_type == EfiConventionalMemory;
}

uint32_t entry_type_of(const efi_memory_descriptor& descriptor) {
  if (descriptor.type > EfiUnacceptedMemoryType) return no_entry;
  if (usable_kind(descriptor.type) && (descriptor.attribute & EFI_MEMORY_SP) && soft_reserve_honoured())
    return memory_type_soft_reserved;
  return entry_types[descriptor.type];
}

memory_map_entry* extension_entries(setup_data* extension) {
  return reinterpret_cast<memory_map_entry*>(reinterpret_cast<uint8_t*>(extension) + sizeof(setup_data));
}

}  // namespace

// Runs before each exit attempt, so after a retry the block describes the second read. It must not
// allocate: that would change the map, make its key stale and cause the exit to be refused.
efi_status fill_efi_info_block(boot_memory_map* map, void* context) {
  uefi_info* info = static_cast<exit_boot_context*>(context)->info;
  const char* signature = firmware_native() ? "EL64" : "EL32";
  for (int i = 0; i < 4; ++i) info->uefi_loader_signature[i] = signature[i];
  info->uefi_systab_low = low_word(stub_system_table);
  info->uefi_systab_high = high_word(stub_system_table);
  info->uefi_desc_size = low_word(map->desc_size);
  info->uefi_desc_version = map->desc_version;
  info->uefi_memmap_low = low_word(map->descriptors());
  info->uefi_memmap_high = high_word(map->descriptors());
  info->uefi_memmap_size = low_word(map->map_size);
  return EFI_SUCCESS;
}

efi_status exit_boot(uint64_t image_handle, boot_params* block) {
  setup_data* extension = nullptr;
  uint32_t extension_size = 0;

  boot_memory_map* map = nullptr;
  efi_status status = snapshot_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;
  auto descriptor_count = static_cast<uint32_t>(map->map_size / map->desc_size);

  // Allocated now: once boot services are gone there is no allocator.
  if (descriptor_count > extension_threshold) {
    // With 100 descriptors this gives room for 4 entries after the header, enough for a final map
    // of 132 in which nothing merges.
    extension_size = (descriptor_count - extension_threshold) * sizeof(memory_map_entry) + sizeof(setup_data);
    uint64_t buffer = 0;
    status = efi_allocate_pool(EfiLoaderData, extension_size, &buffer);
    if (status != EFI_SUCCESS) {
      efi_free_pool(reinterpret_cast<uint64_t>(map));
      return status;
    }
    extension = reinterpret_cast<setup_data*>(buffer);
  }

  status = prepare_unaccepted_table(descriptor_count, map);
  // Released on success and failure alike; leave_boot_services takes its own snapshot.
  efi_free_pool(reinterpret_cast<uint64_t>(map));
  if (status != EFI_SUCCESS) return status;

  exit_boot_context context{block, &block->uefi};
  status = leave_boot_services(image_handle, &context, fill_efi_info_block);
  if (status != EFI_SUCCESS) return status;

  // Boot services are gone: neither the console nor Exit is left to report a
  // map that does not fit, and a return would send the caller to them.
  if (convert_memory_map(block, extension, extension_size) != EFI_SUCCESS) arch::halt_forever();
  return EFI_SUCCESS;
}

efi_status convert_memory_map(boot_params* block, setup_data* extension, uint32_t extension_size) {
  block->e801_memory_kib = e801_reported_kib;
  const uefi_info& info = block->uefi;
  // The recorded size is in bytes, and the descriptor size must not be 0.
  uint32_t count_in_map = info.uefi_memmap_size / info.uefi_desc_size;
  uint64_t map = uint64_t(info.uefi_memmap_high) << 32 | info.uefi_memmap_low;

  uint32_t count = 0;
  memory_map_entry* previous = nullptr;
  memory_map_entry* out = block->memory_map;
  for (uint32_t i = 0; i < count_in_map; ++i) {
    // Steps by the firmware's stride, which UEFI allows to be larger than
    // sizeof(efi_memory_descriptor).
    const auto& descriptor = *reinterpret_cast<const efi_memory_descriptor*>(map + uint64_t(i) * info.uefi_desc_size);
    uint32_t type = entry_type_of(descriptor);
    // A skipped descriptor leaves the previous entry as the merge candidate.
    if (type == no_entry) continue;
    uint64_t start = descriptor.physical_start;
    uint64_t length = descriptor.page_count * page_bytes;
    // Noted before merging, because afterwards the range is plain usable memory and the entry no
    // longer shows which part was unaccepted.
    if (descriptor.type == EfiUnacceptedMemoryType) note_unaccepted_range(start, start + length);

    // Usable 0x1000-0x1fff followed by usable 0x2000-0x2fff becomes one entry of length 0x2000; a
    // gap or a different type starts a new entry.
    if (previous && previous->type == type && previous->base + previous->length == start) {
      previous->length += length;
      continue;
    }
    // Reached once, for the 129th entry. The size test assumes that no remaining descriptor
    // merges, so this one check covers all later writes: at i = 130 of 140 it asks for 10 entries
    // plus the header.
    if (count == memory_map_capacity) {
      uint64_t needed = uint64_t(count_in_map - i) * sizeof(memory_map_entry) + sizeof(setup_data);
      if (!extension || extension_size < needed) return EFI_BUFFER_TOO_SMALL;
      out = extension_entries(extension);
    }
    *out = memory_map_entry{start, length, type};
    previous = out;
    ++count;
    ++out;
  }

  // An extension that proved unnecessary stays unlinked. Otherwise its length counts the entries
  // without the header, and the block's own count is capped at 128, which also fits its byte.
  if (count > memory_map_capacity) {
    extension->next = 0;
    extension->type = memory_map_extension;
    extension->length = (count - memory_map_capacity) * sizeof(memory_map_entry);
    link_setup_data(block, setup_data_tail(block), extension);
    count = memory_map_capacity;
  }
  block->memory_map_count = static_cast<uint8_t>(count);
  return EFI_SUCCESS;
}

}  // namespace boot::efi

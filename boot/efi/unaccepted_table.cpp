#include "efi/unaccepted_table.h"

#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/config_tables.h"
#include "efi/firmware_memory.h"
#include "efi/stub_console.h"
#include "sev/unaccepted_memory.h"

namespace boot {

namespace {

constexpr uint64_t page_bytes = 4096;
// One bitmap byte covers eight units.
constexpr uint64_t units_per_byte = 8;

}  // namespace

efi::efi_status prepare_unaccepted_table(uint32_t descriptor_count, const efi::boot_memory_map* snapshot) {
  uint64_t found = efi::lookup_config_table(UNACCEPTED_MEMORY_TABLE_GUID);
  unaccepted_table = nullptr;
  if (found != 0) {
    auto* table = reinterpret_cast<unaccepted_memory_table*>(found);
    if (table->version != unaccepted_table_version) {
      efi::stub_log(STUB_LOG_ERROR "ERROR: Unknown version of unaccepted memory table\n");
      return efi::EFI_UNSUPPORTED;
    }
    unaccepted_table = table;
    return efi::EFI_SUCCESS;
  }

  uint64_t low = ~uint64_t(0);
  uint64_t high = 0;
  for (uint32_t i = 0; i < descriptor_count; ++i) {
    const auto& descriptor = *reinterpret_cast<const efi::efi_memory_descriptor*>(
        snapshot->descriptors() + uint64_t(i) * snapshot->desc_size);
    if (descriptor.type != efi::EfiUnacceptedMemoryType) continue;
    uint64_t start = descriptor.physical_start;
    uint64_t end = start + descriptor.page_count * page_bytes;
    // A range that runs past the top of the address space ends at its last page.
    if (end < start) end = highest_page_end;
    // An empty range holds nothing to record.
    if (end <= start) continue;
    if (start < low) low = start;
    if (end > high) high = end;
  }
  if (high == 0) return efi::EFI_SUCCESS;

  // Whole units from the one holding the lowest byte to the one holding the
  // highest, one bitmap byte per eight of them (rounded up); counted in units
  // so that nothing overflows near the top of the address space.
  uint64_t base = low & ~uint64_t(unaccepted_unit_size - 1);
  uint64_t units = (high - 1) / unaccepted_unit_size - base / unaccepted_unit_size + 1;
  uint64_t bitmap_size = (units + units_per_byte - 1) / units_per_byte;

  uint64_t address = 0;
  efi::efi_status status =
      efi::efi_allocate_pool(efi::EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_size, &address);
  if (efi::efi_failed(status)) {
    efi::stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* table = reinterpret_cast<unaccepted_memory_table*>(address);
  table->version = unaccepted_table_version;
  table->unit_size = unaccepted_unit_size;
  table->phys_base = base;
  table->bitmap_size = bitmap_size;
  memset(table->bitmap(), 0, bitmap_size);

  status = efi::efi_install_configuration_table(UNACCEPTED_MEMORY_TABLE_GUID, address);
  if (efi::efi_failed(status)) {
    efi::efi_free_pool(address);
    efi::stub_log(STUB_LOG_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  unaccepted_table = table;
  return efi::EFI_SUCCESS;
}

}  // namespace boot

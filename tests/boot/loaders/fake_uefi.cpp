/*
 * Makes a finished boot block look as if a 64-bit UEFI loader had left it. plant_fake_uefi checks
 * the options before it changes anything, converts the block's memory map to UEFI descriptors, and
 * then, unless the system table is to be absent, builds the tables behind it. The block leads to
 * the system table, that to the configuration entries, and those to the root pointer copy and the
 * unaccepted-memory table. All links are plain addresses into static storage or the hand-off area,
 * so both must stay in place until the image has read them.
 */
#include "fake_uefi.h"

#include "efi/efi_types.h"
#include "memory.h"

namespace test_loader {

namespace {

using boot::efi_guid;
using boot::efi::efi_memory_descriptor;
using boot::efi::efi_system_table_64;

constexpr efi_guid acpi_20_table_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid unaccepted_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

constexpr uint64_t page_size = 0x1000;
constexpr uint32_t descriptor_version = 1;

// UEFI memory types.
constexpr uint32_t efi_reserved = 0, efi_conventional = 7, efi_unusable = 8, efi_acpi_reclaim = 9,
                   efi_acpi_nvs = 10, efi_persistent = 14;

// The table address is a uint64_t because the loader's own pointers are 32 bits wide, while the
// image reads the 64-bit layout: 16 bytes of GUID plus 8.
struct config_entry {
  efi_guid guid;
  uint64_t table;
};
static_assert(sizeof(config_entry) == 24);

struct alignas(8) unaccepted_table_image {
  uint32_t version;
  uint32_t unit_size;
  uint64_t phys_base;
  uint64_t bitmap_size;
  uint8_t bitmap[unaccepted_bitmap_bytes];
};
static_assert(sizeof(unaccepted_table_image) == 24 + unaccepted_bitmap_bytes);

alignas(8) efi_system_table_64 system_table;
alignas(8) config_entry config_tables[2];
unaccepted_table_image unaccepted_table;
// Each block entry yields at most one descriptor, so the block's own capacity is enough.
alignas(8) efi_memory_descriptor uefi_map[boot::memory_map_capacity];

// Types without a counterpart become reserved, so that unknown memory is not offered as free.
uint32_t uefi_type_of(uint32_t e820_type) {
  switch (e820_type) {
    case boot::memory_type_usable: return efi_conventional;
    case boot::memory_type_acpi: return efi_acpi_reclaim;
    case boot::memory_type_acpi_nvs: return efi_acpi_nvs;
    case boot::memory_type_unusable: return efi_unusable;
    case boot::memory_type_persistent: return efi_persistent;
    default: return efi_reserved;
  }
}

// Usable ranges shrink to whole pages, the others grow to them, so that no
// descriptor claims a partial page as free.
uint32_t convert_memory_map(const boot::boot_params& block) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < block.memory_map_count && i < boot::memory_map_capacity; ++i) {
    const boot::memory_map_entry& entry = block.memory_map[i];
    uint32_t type = uefi_type_of(entry.type);
    uint64_t start = entry.base, end = entry.base + entry.length;
    // Usable [0, 0x9fc00) ends at 0x9f000, and reserved [0x9fc00, 0xa0000) starts there, so the
    // shared page goes to the reserved side.
    if (type == efi_conventional) {
      start = (start + page_size - 1) & ~(page_size - 1);
      end &= ~(page_size - 1);
    } else {
      start &= ~(page_size - 1);
      end = (end + page_size - 1) & ~(page_size - 1);
    }
    // Usable [0x1400, 0x1c00) holds no whole page and turns into start 0x2000, end 0x1000; without
    // this test the page count would wrap.
    if (end <= start) continue;
    uefi_map[count++] = {type, 0, start, 0, (end - start) / page_size, 0};
  }
  return count;
}

void build_unaccepted_table(const loader_options& options) {
  memset(&unaccepted_table, 0, sizeof unaccepted_table);
  unaccepted_table.version = options.unaccepted_version;
  unaccepted_table.unit_size = unaccepted_unit_size;
  unaccepted_table.phys_base = unaccepted_phys_base;
  unaccepted_table.bitmap_size = unaccepted_bitmap_bytes;
  // Runs must already be checked against the bitmap's size. A run of 4 units from unit 6 sets bits
  // 6 and 7 of byte 0 and bits 0 and 1 of byte 1; overlapping runs merge.
  for (uint32_t run = 0; run < options.unaccepted_runs; ++run) {
    uint32_t first = options.unaccepted_first[run], count = options.unaccepted_count[run];
    for (uint32_t unit = first; unit < first + count; ++unit)
      unaccepted_table.bitmap[unit / 8] |= uint8_t(1u << (unit % 8));
  }
}

uint32_t low_half(const void* p) { return reinterpret_cast<uint32_t>(p); }

}  // namespace

const char* plant_fake_uefi(handoff_area& area, const loader_options& options) {
  if (options.fake_efi == fake_efi_kind::off) {
    if (options.unaccepted_runs != 0) return "unaccepted= needs fake_efi=VERSION";
    return nullptr;
  }
  if (options.efi_systab != 0) return "fake_efi and efi_systab exclude each other";
  if (options.fake_efi == fake_efi_kind::no_system_table && options.unaccepted_runs != 0)
    return "unaccepted= needs fake_efi=VERSION";
  // The sum is taken in 64 bits so that a huge first unit cannot wrap past the test. With 512
  // units, 510 plus 2 passes and 510 plus 3 is refused.
  for (uint32_t run = 0; run < options.unaccepted_runs; ++run)
    if (options.unaccepted_first[run] + uint64_t(options.unaccepted_count[run]) > unaccepted_units)
      return "an unaccepted= run reaches beyond the table's bitmap";

  boot::boot_params& block = area.block;
  boot::uefi_info& info = block.uefi;
  memcpy(info.uefi_loader_signature, "EL64", 4);
  uint32_t descriptors = convert_memory_map(block);
  info.uefi_memmap_low = low_half(uefi_map);
  info.uefi_memmap_high = 0;
  // In bytes, not descriptors; a reader steps through the map by uefi_desc_size.
  info.uefi_memmap_size = descriptors * sizeof(efi_memory_descriptor);
  info.uefi_desc_size = sizeof(efi_memory_descriptor);
  info.uefi_desc_version = descriptor_version;
  if (options.fake_efi == fake_efi_kind::no_system_table) {
    // Nothing leads to configuration tables; the block's root pointer stays,
    // as the ACPI look-up would otherwise stop at the missing system table.
    info.uefi_systab_low = info.uefi_systab_high = 0;
    return nullptr;
  }

  build_unaccepted_table(options);
  config_tables[0] = {acpi_20_table_guid, low_half(area.root_pointer_copy)};
  config_tables[1] = {unaccepted_table_guid, low_half(&unaccepted_table)};
  // Clears the fields not set below, so they read as zero.
  memset(&system_table, 0, sizeof system_table);
  system_table.header.signature = boot::efi::EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.header.header_size = sizeof system_table;
  system_table.table_count = sizeof config_tables / sizeof config_tables[0];
  system_table.configuration_table = low_half(config_tables);
  info.uefi_systab_low = low_half(&system_table);
  info.uefi_systab_high = 0;
  // The root pointer is found through the configuration tables, as after a
  // UEFI boot.
  block.acpi_root_pointer = 0;
  return nullptr;
}

}  // namespace test_loader

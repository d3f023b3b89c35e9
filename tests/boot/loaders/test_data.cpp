/*
 * Plants the optional test data around a boot block that is already built. plant_test_data checks
 * each requested place with placement_check, queues what must go elsewhere in the copy list and
 * changes the block to point there. The low-memory pattern is the exception and is written at
 * once. Queued copies read from static stages or from the handoff area, which must stay unchanged
 * until the list is run. A returned message means the block may be partly changed.
 */
#include "test_data.h"

#include "boot_test_data.h"
#include "fake_uefi.h"
#include "memory.h"

namespace test_loader {

namespace {

constexpr uint32_t usable_memory = 1;
constexpr uint32_t record_size = sizeof(boot::setup_data) + boot_test::setup_data_test_length;
// Two pages: the top-level table and, with 5 levels, the PML4 behind it.
constexpr uint32_t loader_tables_size = 0x2000;

// Holds the finished records until the copies run, as their destinations may not be reachable yet.
uint8_t setup_data_stage[boot_test::setup_data_test_records][record_size];

// Type-7 records stay where they are, in the loader's own (reserved) memory,
// each 8-byte aligned.
struct alignas(8) cc_blob_node {
  boot::setup_data header;
  uint32_t blob_address;
};
static_assert(sizeof(cc_blob_node) == 24);
cc_blob_node cc_blob_nodes[max_cc_blob_records];

// Decides whether a range may be used: below the limit, within one usable entry of the memory map
// and clear of the taken ranges. It keeps references and pointers to the caller's data, so it must
// not outlive them.
struct placement_check {
  const multiboot_info& info;
  const taken_range* taken;
  uint32_t taken_count;
  uint64_t limit;

  bool usable(uint64_t start, uint64_t end) const {
    if ((info.flags & multiboot_info_memory_map) == 0) return true;  // nothing to go by
    for (uint32_t at = info.mmap_addr; at < info.mmap_addr + info.mmap_length;) {
      auto* entry = reinterpret_cast<const multiboot_memory_entry*>(at);
      if (entry->type == usable_memory && entry->base <= start && end <= entry->base + entry->length)
        return true;
      at += entry->size + sizeof(entry->size);
    }
    return false;
  }
  bool fits(uint64_t start, uint64_t length) const {
    uint64_t end = start + length;
    // The wrap test comes first, since the others need a true end: start 0xfffffffffffff000 with
    // length 0x2000 would end at 0x1000 and pass the limit.
    if (end < start || end > limit || !usable(start, end)) return false;
    for (uint32_t i = 0; i < taken_count; ++i)
      if (start < taken[i].end && taken[i].start < end) return false;
    return true;
  }
};

// The address is split over two fields: 0x123456789 is stored as 0x23456789 and a high part of 1.
void set_command_line_pointer(boot::boot_params& block, uint64_t address) {
  block.header_copy.cmdline_address = uint32_t(address);
  block.cmdline_address_high = uint32_t(address >> 32);
}

// Two test records, the second in the next 2 MiB region, ahead of any chain.
const char* plant_setup_data(boot::boot_params& block, uint64_t at, const placement_check& check,
                             copy_list& copies) {
  uint64_t next = block.header_copy.setup_data_head;
  // Built from the last record to the first, so that the address of the successor is known when a
  // header is written. With `at` 0x5000000, record 1 at 0x5200100 points to the old head, and
  // record 0 at 0x5000000 points to record 1.
  for (uint32_t i = boot_test::setup_data_test_records; i-- > 0;) {
    uint64_t place = at + uint64_t(i) * boot_test::setup_data_test_spacing;
    if (!check.fits(place, record_size)) return "a setup_data record's place is not free usable RAM";
    boot::setup_data header{next, boot_test::setup_data_test_type + i, boot_test::setup_data_test_length};
    memcpy(setup_data_stage[i], &header, sizeof header);
    for (uint32_t b = 0; b < boot_test::setup_data_test_length; ++b)
      setup_data_stage[i][sizeof header + b] = boot_test::setup_data_test_byte(i, b);
    if (!copies.add(place, setup_data_stage[i], record_size)) return "too many copies";
    next = place;
  }
  // Written only after both records were accepted, so an error leaves the old chain in place.
  block.header_copy.setup_data_head = next;
  return nullptr;
}

// The records in the order the options gave them, ahead of any chain.
void link_cc_blob_records(boot::boot_params& block, const loader_options& options) {
  uint64_t next = block.header_copy.setup_data_head;
  // Counts down for the same reason as plant_setup_data: with two records, node 0 points to node 1
  // and node 1 to the old head. With none, the head keeps its value.
  for (uint32_t i = options.cc_blob_records; i-- > 0;) {
    cc_blob_nodes[i] = {{next, boot::cc_blob_record, sizeof(uint32_t)}, options.cc_blob_record_address[i]};
    // The node's own address goes into the chain, with no copy queued, so the nodes must stay
    // intact after the jump.
    next = reinterpret_cast<uint32_t>(&cc_blob_nodes[i]);
  }
  block.header_copy.setup_data_head = next;
}

uint32_t plant_low_memory_pattern() {
  // Written directly, as the range lies below 1 MiB and is reachable in 32-bit mode. The checksum
  // is then taken by reading the same memory back.
  auto* bytes = reinterpret_cast<volatile uint8_t*>(boot_test::low_memory_pattern_start);
  uint32_t length = boot_test::low_memory_pattern_end - boot_test::low_memory_pattern_start;
  for (uint32_t i = 0; i < length; ++i)
    bytes[i] = boot_test::low_memory_pattern_byte(boot_test::low_memory_pattern_start + i);
  return boot_test::low_memory_checksum(bytes, length);
}

}  // namespace

const char* plant_test_data(handoff_area& area, const loader_options& options, const multiboot_info& info,
                            const taken_range* taken, uint32_t taken_count, uint64_t limit,
                            copy_list& copies, uint32_t& low_memory_sum) {
  placement_check check{info, taken, taken_count, limit};
  boot::boot_params& block = area.block;

  if (options.cmdline_at != 0) {
    if (options.no_cmdline) return "cmdline_at and nocmdline exclude each other";
    // The terminating NUL is copied too, as the reader finds the end of the line by it.
    uint32_t length = strlen(area.cmdline) + 1;
    if (!check.fits(options.cmdline_at, length)) return "cmdline_at is not free usable RAM";
    if (!copies.add(options.cmdline_at, area.cmdline, length)) return "too many copies";
    // Moves the pointer from the block's own command line to the address where the queued copy
    // will be.
    set_command_line_pointer(block, options.cmdline_at);
  }
  if (options.setup_data_at != 0) {
    if (const char* error = plant_setup_data(block, options.setup_data_at, check, copies)) return error;
  }
  // Linked last, so that they head the chain: a reader must walk past them to
  // find the test records.
  link_cc_blob_records(block, options);
  // Without the option this stores 0, meaning no blob.
  block.cc_blob_pointer = options.cc_blob;
  if (options.efi_systab != 0) {
    // A UEFI loader's hand-over: the system table instead of a root pointer.
    memcpy(block.uefi.uefi_loader_signature, "EL64", 4);
    block.uefi.uefi_systab_low = uint32_t(options.efi_systab);
    block.uefi.uefi_systab_high = uint32_t(options.efi_systab >> 32);
    block.acpi_root_pointer = 0;
  }
  if (const char* error = plant_fake_uefi(area, options)) return error;
  if (options.tables_at != 0) {
    // Page tables have to start on a 4 KiB boundary, because the processor takes no low 12 address
    // bits for them. The full 8 KiB are required even with 4 levels.
    if ((options.tables_at & 0xfff) != 0 || !check.fits(options.tables_at, loader_tables_size))
      return "tables_at is not a free, page-aligned place in usable RAM";
  }
  // Gives the caller a defined value when no pattern was asked for.
  low_memory_sum = 0;
  if (options.low_memory_pattern) {
    uint32_t length = boot_test::low_memory_pattern_end - boot_test::low_memory_pattern_start;
    // Must pass before the fill, which overwrites the range immediately.
    if (!check.fits(boot_test::low_memory_pattern_start, length)) return "the low-memory pattern's range is not free";
    low_memory_sum = plant_low_memory_pattern();
  }
  return nullptr;
}

}  // namespace test_loader

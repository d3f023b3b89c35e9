// The UEFI report: what a UEFI boot left in the block, its setup_data chain, the
// firmware's configuration tables found through the block's system table, and
// the published firmware memory map checked against the block's map. The
// firmware's data may lie outside what the stub left mapped, so it is read
// through the kernel's own identity map of the first 4 GiB.
#include "efi_tables.h"
#include "kernel.h"

namespace test_kernel {

namespace {

using namespace efi;

constexpr uint64_t rflags_interrupts = 1ull << 9;

// Offsets in the boot parameter block.
constexpr size_t block_uefi_desc_size = 0x1c8;
constexpr size_t block_uefi_desc_version = 0x1cc;
constexpr size_t block_uefi_memmap_low = 0x1d0;
constexpr size_t block_uefi_memmap_size = 0x1d4;
constexpr size_t block_uefi_memmap_high = 0x1dc;
constexpr size_t block_cc_blob = 0x13c;
constexpr size_t block_e801_kib = 0x1e0;
constexpr size_t block_memory_map_count = 0x1e8;
constexpr size_t block_secure_boot = 0x1ec;
constexpr size_t block_root_readonly = 0x1f2;
constexpr size_t block_loader_kind = 0x210;
constexpr size_t block_load_mode_flags = 0x211;
constexpr size_t block_cmdline_address = 0x228;
constexpr size_t block_initrd_ceiling = 0x22c;
constexpr size_t block_setup_data_head = 0x250;
constexpr size_t block_cmdline_address_high = 0x0c8;
constexpr size_t block_memory_map = 0x2d0;
constexpr size_t memory_map_entry_size = 20;
constexpr unsigned block_map_capacity = 128;

constexpr uint32_t setup_data_memory_map = 1;
// Bounds the walk to 16 records, so a chain that loops back on itself still ends.
constexpr unsigned chain_limit = 16;
// A reported length equal to this limit, 65536, means no NUL was found in that many bytes.
constexpr uint64_t cmdline_scan_limit = 0x10000;

// The stub's published memory-map snapshot: map_size, desc_size, desc_version,
// reserved, map_key, buffer_size, then the descriptors.
constexpr uint8_t memmap_table_guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                           0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
// Three 8-byte fields, two 4-byte fields and another 8-byte field precede the descriptors: 40
// bytes in all.
constexpr uint64_t memmap_header_size = 0x28;

// EFI_MEMORY_DESCRIPTOR fields.
constexpr size_t descriptor_type = 0, descriptor_start = 8, descriptor_pages = 24, descriptor_attribute = 32;
constexpr uint64_t attribute_specific_purpose = 1ull << 18;
constexpr uint64_t page_size = 0x1000;
// Zero can mark a skipped type because every entry type that converted_type produces is nonzero.
constexpr uint32_t type_skipped = 0;

// Joins an address stored as two separate 32-bit halves: low 0x1000 and high 0x1 give 0x100001000.
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t split_address(const uint8_t* block, size_t low, size_t high) {
  return load<uint32_t>(address_of(block) + low) | uint64_t(load<uint32_t>(address_of(block) + high)) << 32;
}

// FNV-1a over the bytes up to the NUL: lets the harness compare a command line
// too long to show.
struct text_digest {
  uint64_t length, hash;
};
text_digest digest_text(uint64_t address) {
  text_digest digest{0, 0xcbf29ce484222325ull};
  // A null address gives hash 0, while an empty string keeps the FNV starting value, so the two
  // can be told apart although both have length 0.
  if (address == 0) return {0, 0};
  // The limit is tested before the load, so no byte beyond it is read. The terminating NUL is
  // neither hashed nor counted.
  for (uint8_t c; digest.length < cmdline_scan_limit && (c = load<uint8_t>(address + digest.length)); ++digest.length)
    digest.hash = (digest.hash ^ c) * 0x100000001b3ull;
  return digest;
}

void report_fields(const uint8_t* block, uint64_t rflags) {
  text_digest cmdline = digest_text(split_address(block, block_cmdline_address, block_cmdline_address_high));
  report_line efi("test-kernel-efi:");
  append_text(efi.line, " sig=");
  for (size_t i = 0; i < 4; ++i) {
    char c = char(block[block_uefi_signature + i]);
    // Spaces, control bytes and bytes from 0x7f up become dots, which keeps the signature a single
    // printable word in the line.
    append_char(efi.line, c > 0x20 && c < 0x7f ? c : '.');
  }
  efi.number("systab", block_system_table(block))
      .number("memmap", split_address(block, block_uefi_memmap_low, block_uefi_memmap_high))
      .number("memmap_size", load<uint32_t>(address_of(block) + block_uefi_memmap_size))
      .number("desc_size", load<uint32_t>(address_of(block) + block_uefi_desc_size))
      .number("desc_version", load<uint32_t>(address_of(block) + block_uefi_desc_version))
      .number("e801", load<uint32_t>(address_of(block) + block_e801_kib))
      .number("secure_boot", block[block_secure_boot])
      .number("root_readonly", load<uint16_t>(address_of(block) + block_root_readonly))
      .number("initrd_ceiling", load<uint32_t>(address_of(block) + block_initrd_ceiling))
      .number("loader_kind", block[block_loader_kind])
      .number("load_flags", block[block_load_mode_flags])
      .number("if", rflags & rflags_interrupts ? 1 : 0)
      .number("cc_blob", load<uint32_t>(address_of(block) + block_cc_blob))
      .number("cmdline_len", cmdline.length)
      .number("cmdline_hash", cmdline.hash)
      .send();
}

// The chain's records; returns the memory-map extension's entries (none: 0).
struct map_extension {
  uint64_t entries;  // address of the first memory_map_entry
  uint64_t count;
};
// A record holds the next record's address at 0, its type at 8, its length at 12 and its payload
// from 16. Records of every type are reported, but only type 1 affects the result.
map_extension report_setup_data(const uint8_t* block) {
  map_extension extension{0, 0};
  uint64_t node = load<uint64_t>(address_of(block) + block_setup_data_head);
  for (unsigned i = 0; node != 0 && i < chain_limit; ++i) {
    uint32_t type = load<uint32_t>(node + 8), length = load<uint32_t>(node + 12);
    report_line record = indexed("test-kernel-setup-data", i);
    record.number("at", node).number("type", type).number("length", length);
    if (type == setup_data_memory_map) {
      record.number("entries", length / memory_map_entry_size);
      // The first non-empty address wins, so a later memory-map record is reported but not used.
      // The division drops a partial entry: a length of 50 gives 2 entries of 20 bytes.
      if (extension.entries == 0) extension = {node + 16, length / memory_map_entry_size};
    }
    record.send();
    node = load<uint64_t>(node);
  }
  return extension;
}

// The first three fields are little-endian integers and the last eight bytes are printed in memory
// order. Leading bytes 01 02 03 04 therefore print as 04030201, while the same bytes at offset 8
// print as 0102-0304.
void append_guid(line_buffer& line, uint64_t at) {
  append_hex_digits(line, load<uint32_t>(at), 8);
  append_char(line, '-');
  append_hex_digits(line, load<uint16_t>(at + 4), 4);
  append_char(line, '-');
  append_hex_digits(line, load<uint16_t>(at + 6), 4);
  append_char(line, '-');
  for (unsigned i = 8; i < 16; ++i) {
    if (i == 10) append_char(line, '-');
    append_hex_digits(line, load<uint8_t>(at + i), 2);
  }
}

// Lists the configuration tables; returns the published memory map (0: none).
uint64_t report_tables(uint64_t systab, bool firmware64) {
  uint64_t memmap = 0;
  // The visitor runs during this call, so capturing the local by reference is sound. With a zero
  // system table it is not called at all, and the result stays 0.
  for_each_config_table(systab, firmware64, [&memmap](uint64_t i, uint64_t entry, uint64_t table) {
    report_line line = indexed("test-kernel-efi-table", i);
    append_text(line.line, " guid=");
    append_guid(line.line, entry);
    line.number("table", table).send();
    // The first matching entry with a nonzero table address is kept; later matches are still
    // listed.
    if (memmap == 0 && same_guid(entry, memmap_table_guid)) memmap = table;
  });
  return memmap;
}

// The block's entry type for a firmware memory type (type_skipped: no entry),
// as the stub converts them with special-purpose memory kept apart.
uint32_t converted_type(uint32_t type, uint64_t attribute) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 7:
      // The attribute matters only for these types: type 7 becomes 1, or 0xefffffff when bit 18 is
      // set.
      return attribute & attribute_specific_purpose ? 0xefffffff : 1;
    case 0: case 5: case 6: case 11: case 12: case 13:
      return 2;
    case 8: return 5;
    case 9: return 3;
    case 10: return 4;
    case 14: return 7;
    case 15: return 1;  // unaccepted memory is usable once accepted
    default: return type_skipped;
  }
}

struct map_entry {
  uint64_t base, length;
  uint32_t type;
};

// The block's converted map: its 128 entries, then the extension's.
struct block_map {
  const uint8_t* block;
  map_extension extension;
  // The block's own count is a single byte; entries held in the extension are added to it.
  uint64_t count() const { return block[block_memory_map_count] + extension.count; }
  // The index must be below count(), as nothing is checked here. Index 127 is the last slot in the
  // block, and index 130 is the extension's third entry, 40 bytes in. Fields are loaded one by one
  // because the stored entry is 20 bytes, while map_entry is padded to 24.
  map_entry at(uint64_t i) const {
    uint64_t entry = i < block_map_capacity ? address_of(block) + block_memory_map + i * memory_map_entry_size
                                            : extension.entries + (i - block_map_capacity) * memory_map_entry_size;
    return {load<uint64_t>(entry), load<uint64_t>(entry + 8), load<uint32_t>(entry + 16)};
  }
};

// Converts the published descriptors (same types, adjacent ranges of one type
// merged, skipped descriptors leaving the previous entry open) and compares the
// result with the block's map entry by entry.
struct conversion_check {
  explicit conversion_check(const block_map& map) : map(map) {}
  // Held by reference, so the map must outlive the check.
  const block_map& map;
  // Both the number of finished entries and the index in the block's map that the next one is
  // compared with.
  uint64_t produced = 0;
  // All ones means that no mismatch has been found.
  uint64_t first_mismatch = ~0ull;
  // True while current holds a range that may still grow and has not been counted.
  bool open = false;
  map_entry current{};

  // Finishes the current range by comparing and counting it. It leaves open set: add() then starts
  // a new range, and matches() clears the flag itself.
  void flush() {
    if (!open) return;
    map_entry want = current;
    if (first_mismatch == ~0ull) {
      // Past the end of the block's map the comparison uses an entry of type 0, which no converted
      // range has, so a surplus range registers as a mismatch.
      map_entry got = produced < map.count() ? map.at(produced) : map_entry{~0ull, 0, 0};
      if (got.base != want.base || got.length != want.length || got.type != want.type) first_mismatch = produced;
    }
    ++produced;
  }
  // Only the most recent range can grow, so the order of the descriptors matters. Base 0 with
  // length 0x1000, followed by base 0x1000 with length 0x2000 and the same type, becomes one entry
  // of length 0x3000.
  void add(uint64_t base, uint64_t length, uint32_t type) {
    if (open && current.type == type && current.base + current.length == base) {
      current.length += length;
      return;
    }
    flush();
    current = {base, length, type};
    open = true;
  }
  // The last range is still open after the final add(), so it is flushed here; clearing open keeps
  // a second call from counting it again. Comparing the counts catches extra entries at the end of
  // the block's map, which flush() does not see.
  bool matches() {
    flush();
    open = false;
    return first_mismatch == ~0ull && produced == map.count();
  }
};

void report_memmap(const uint8_t* block, uint64_t table, map_extension extension, uint64_t physical_start) {
  uint64_t map_size = load<uint64_t>(table), desc_size = load<uint64_t>(table + 8);
  uint64_t descriptors = table + memmap_header_size;
  // A zero descriptor size gives no descriptors instead of a division by zero.
  uint64_t count = desc_size ? map_size / desc_size : 0;
  block_map map{block, extension};
  conversion_check check{map};
  uint64_t kernel_type = ~0ull, kernel_start = 0, kernel_pages = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Steps by the size the table states, since firmware may use descriptors longer than the
    // fields read here.
    uint64_t d = descriptors + i * desc_size;
    uint32_t type = load<uint32_t>(d + descriptor_type);
    uint64_t start = load<uint64_t>(d + descriptor_start), pages = load<uint64_t>(d + descriptor_pages);
    // Picks the first descriptor containing the kernel's start. Subtracting after the lower-bound
    // test avoids computing an end address that could overflow. With start 0x1000000 and 0x10
    // pages, addresses up to 0x100ffff match.
    if (kernel_type == ~0ull && start <= physical_start && physical_start - start < pages * page_size) {
      kernel_type = type;
      kernel_start = start;
      kernel_pages = pages;
    }
    uint32_t entry_type = converted_type(type, load<uint64_t>(d + descriptor_attribute));
    if (entry_type != type_skipped) check.add(start, pages * page_size, entry_type);
  }
  // Must come before the report is built, because it flushes the last range and so settles both
  // produced and first_mismatch.
  bool match = check.matches();
  report_line("test-kernel-efi-memmap:")
      .number("table", table)
      .number("map_size", map_size)
      .number("desc_size", desc_size)
      .number("desc_version", load<uint32_t>(table + 0x10))
      .number("buffer_size", load<uint64_t>(table + 0x20))
      .number("descriptors", descriptors)
      .number("count", count)
      .number("kernel_type", kernel_type)
      .number("kernel_start", kernel_start)
      .number("kernel_pages", kernel_pages)
      .number("converted", check.produced)
      .number("block_entries", map.count())
      .number("first_mismatch", check.first_mismatch)
      .number("memmap_match", match)
      .send();
}

}  // namespace

bool uefi_block(const uint8_t* block) {
  uint32_t signature = load<uint32_t>(address_of(block) + block_uefi_signature);
  return signature == signature_el64 || signature == signature_el32;
}

// All reading happens between entering and leaving the identity map, and report_efi_devices relies
// on it too. The extension found in the setup_data chain is passed on to report_memmap, which
// needs it to see the block's whole map.
void report_efi(const uint8_t* block, uint64_t rflags, uint64_t physical_start) {
  // Keeps the loader's page-table root for the final call; a return added in between would leave
  // the kernel on its own tables.
  uint64_t loader_tables = enter_low_identity_map();
  report_fields(block, rflags);
  map_extension extension = report_setup_data(block);
  report_efi_devices(block);
  uint64_t memmap = report_tables(block_system_table(block), block_firmware64(block));
  // A memmap line is sent either way; table=0 tells that no snapshot was found.
  if (memmap) report_memmap(block, memmap, extension, physical_start);
  else report_line("test-kernel-efi-memmap:").number("table", 0).send();
  leave_low_identity_map(loader_tables);
}

}  // namespace test_kernel

/*
 * Finds the ACPI root pointer and, in a separate pass, collects the memory ranges that the SRAT
 * does not mark hot-pluggable. The search takes the boot block's address, then the UEFI
 * configuration tables, then a scan of low BIOS memory. The SRAT pass never starts that search: it
 * takes its root pointer from the command line or the block, so a pointer found by searching must
 * be in the block before the pass runs. Physical addresses taken from tables or options are tested
 * against the current paging depth before they are read, and one out of reach stops the machine.
 */
#include "decompressor/firmware_tables.h"

#include "arch/low_memory.h"
#include "boot/boot_params.h"
#include "decompressor/command_line.h"
#include "decompressor/console.h"
#include "decompressor/memory.h"
#include "decompressor/number_parse.h"
#include "decompressor/physical_memory.h"
#include "paging/paging_depth.h"

namespace boot {

// Filled from index 0 by srat_collect_immovable. Only the count it returns tells how many entries
// are valid, since a pass that gives up returns 0 but leaves the entries it already wrote.
memory_range immovable_regions[immovable_region_capacity];

namespace {

constexpr int invalid_argument = -22;

// System-table fields (UEFI specification layouts).
constexpr uint64_t systab64_table_count = 0x68;
constexpr uint64_t systab64_table_array = 0x70;
constexpr uint64_t systab32_table_count = 0x40;
constexpr uint64_t systab32_table_array = 0x44;
constexpr uint64_t config_entry64_size = 24;
constexpr uint64_t config_entry32_size = 20;
// uefi_data_record: the configuration-table array address at data offset 0x10.
constexpr uint64_t uefi_data_tables_offset = sizeof(setup_data) + 0x10;

// ACPI layouts.
constexpr char root_pointer_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr uint64_t root_pointer_checksum_length = 20;
constexpr uint64_t root_pointer_extended_length = 36;
constexpr uint64_t root_pointer_revision = 15;
constexpr uint64_t root_pointer_rsdt = 16;
constexpr uint64_t root_pointer_xsdt = 24;
constexpr uint64_t table_length = 4;
constexpr uint64_t table_header_size = 36;
constexpr uint64_t srat_first_entry = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint64_t affinity_base = 8;
constexpr uint64_t affinity_length = 16;
constexpr uint64_t affinity_flags = 28;
constexpr uint32_t affinity_hot_pluggable = 1u << 1;

// BIOS areas of the root-pointer scan.
constexpr uint64_t ebda_segment_word = 0x40e;
constexpr uint16_t ebda_segment_floor = 0x40;
constexpr uint64_t ebda_scan_length = 1024;
constexpr uint64_t bios_rom_start = 0xe0000;
constexpr uint64_t bios_rom_end = 0x100000;
constexpr uint64_t root_pointer_alignment = 16;

// Option buffers: "acpi=rsdt"/"acpi=off", and a root pointer of at most
// "0x" and 16 hexadecimal digits.
constexpr int32_t acpi_value_size = 10;
constexpr int32_t rsdp_value_size = 19;
constexpr int rsdp_value_max_length = 18;

// Addresses followed through the identity mapping must lie in the lower
// canonical half (and below the largest physical address): any other one would
// raise a general-protection fault instead of a page fault.
constexpr unsigned physical_address_bits = 52;

// Half of what the top-level page table spans: 512 entries give pgdir_shift + 9 bits, and the
// lower half one bit less. A shift of 39 gives 2^47, while 48 would give 56 bits and is capped at
// 52.
uint64_t identity_reach() {
  unsigned bits = pgdir_shift + 8;
  if (bits > physical_address_bits) bits = physical_address_bits;
  return uint64_t(1) << bits;
}

// "<what>0x<value> is not a canonical address"; stops.
[[noreturn]] void refuse_address(const char* what, uint64_t address) {
  constexpr char tail[] = " is not a canonical address";
  char message[64 + sizeof tail];
  // At most 40 bytes of the prefix, 2 for "0x" and 16 digits make 58, so the 64 bytes ahead of the
  // tail suffice. Leading zero digits are skipped, but the skip ends at shift 0, so at least one
  // digit is printed.
  size_t at = 0;
  for (; what[at] != 0 && at < 40; ++at) message[at] = what[at];
  message[at++] = '0';
  message[at++] = 'x';
  int shift = 60;
  while (shift > 0 && (address >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) message[at++] = "0123456789abcdef"[(address >> shift) & 0xf];
  memcpy(message + at, tail, sizeof tail);
  fatal_error(message);
}

// [address, address + length) must be reachable before any byte of it is read.
uint64_t checked(const char* what, uint64_t address, uint64_t length) {
  uint64_t reach = identity_reach();
  // Comparing the length with the space left, rather than adding it to the address, keeps a huge
  // length from wrapping past the limit. The address comes back unchanged so that a check can be
  // nested inside a read.
  if (address >= reach || length > reach - address) refuse_address(what, address);
  return address;
}

uint8_t byte_sum(const uint8_t* bytes, uint64_t length) {
  uint8_t sum = 0;
  for (uint64_t i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
  return sum;
}

// The first 20 bytes must sum to 0 modulo 256. From revision 2 on the structure is 36 bytes long
// and must also sum to 0 as a whole. The signature is compared first, so most candidates cost no
// summing.
bool is_root_pointer(const uint8_t* candidate) {
  if (memcmp(candidate, root_pointer_signature, sizeof root_pointer_signature) != 0) return false;
  if (byte_sum(candidate, root_pointer_checksum_length) != 0) return false;
  if (candidate[root_pointer_revision] > 1 &&
      byte_sum(candidate, root_pointer_extended_length) != 0)
    return false;
  return true;
}

uint64_t scan_for_root_pointer(uint64_t start, uint64_t length) {
  for (uint64_t at = start; at < start + length; at += root_pointer_alignment)
    if (is_root_pointer(arch::low_memory(at))) return at;
  return 0;
}

uint64_t bios_root_pointer() {
  uint16_t segment = read_bytes<uint16_t>(arch::low_memory(ebda_segment_word));
  // The word is a real-mode segment, so 0x9fc0 means address 0x9fc00. Values up to 0x40 would
  // point at or below the BIOS data area itself and are taken as no EBDA; the ROM range is then
  // the only one scanned.
  if (segment > ebda_segment_floor) {
    uint64_t found = scan_for_root_pointer(uint64_t(segment) << 4, ebda_scan_length);
    if (found) return found;
  }
  return scan_for_root_pointer(bios_rom_start, bios_rom_end - bios_rom_start);
}

uint64_t uefi_root_pointer(const boot_params* block) {
  if (efi_systab_address(block) == 0)
    fatal_error("EFI support advertised, but unable to locate system table.");
  uint64_t tables = 0;
  uint32_t count = 0;
  if (efi_config_tables(block, &tables, &count) != 0 || tables == 0)
    fatal_error("EFI config table not found.");
  // The ACPI 2.0 entry is preferred because its root pointer can carry the XSDT. If neither GUID
  // is listed the result is 0 and acpi_find_rsdp goes on to the BIOS scan, whereas a missing
  // system table or table array is fatal.
  uint64_t found = efi_config_table_find(block, tables, count, EFI_ACPI_20_TABLE_GUID);
  if (found == 0) found = efi_config_table_find(block, tables, count, ACPI_TABLE_GUID);
  return found;
}

// The root pointer for the SRAT walk: a usable "acpi_rsdp" value, else the block's.
uint64_t srat_root_pointer() {
  char value[rsdp_value_size];
  int length = find_option_value("acpi_rsdp", value, rsdp_value_size);
  // The scanner reports the full length of the value even when it stored less, so a length above
  // 18 means the buffer holds a truncated number. That case, an unparsable value and a zero all
  // fall back to the block's pointer.
  if (length > rsdp_value_max_length) {
    warn("acpi_rsdp= value too long; ignoring");
  } else if (length > 0) {
    uint64_t address = 0;
    if (boot_kstrtoul(value, 16, &address) == 0 && address != 0)
      return checked("acpi_rsdp=", address, root_pointer_checksum_length);
  }
  uint64_t address = boot_params_pointer->acpi_root_pointer;
  return address == 0 ? 0 : checked("ACPI root pointer ", address, root_pointer_checksum_length);
}

// A table's length field, once its header is known to be reachable.
uint32_t header_length(const char* what, uint64_t table) {
  return read_physical<uint32_t>(checked(what, table, table_header_size) + table_length);
}

// The SRAT's address from the RSDT or XSDT; 0 when there is none.
uint64_t find_srat(uint64_t root_pointer, bool rsdt_requested) {
  // The caller has checked only the first 20 bytes, which cover the revision at 15 and the RSDT
  // address at 16 to 19. The XSDT field at 24 needs the longer check below.
  uint8_t revision = read_physical<uint8_t>(root_pointer + root_pointer_revision);
  uint64_t rsdt = read_physical<uint32_t>(root_pointer + root_pointer_rsdt);
  // Only from revision 2 on does the root pointer have the XSDT field.
  uint64_t xsdt = 0;
  if (revision > 1)
    xsdt = read_physical<uint64_t>(checked("ACPI root pointer ", root_pointer, root_pointer_extended_length) +
                                   root_pointer_xsdt);

  uint64_t list, entries, entry_size;
  if (!rsdt_requested && xsdt != 0) {
    // The length is read after checking the header alone, then the whole table is checked with
    // that length. A table without room for one entry is dropped, which also keeps the subtraction
    // from going below zero. An XSDT of 60 bytes has (60 - 36) / 8 = 3 entries.
    uint32_t length = header_length("XSDT ", xsdt);
    if (length < table_header_size + 8) return 0;
    list = checked("XSDT ", xsdt, length);
    entries = (length - table_header_size) / 8;
    entry_size = 8;
  } else {
    if (rsdt == 0) return 0;
    uint32_t length = header_length("RSDT ", rsdt);
    if (length < table_header_size + 4) return 0;
    list = checked("RSDT ", rsdt, length);
    // The 36-byte header is nine 4-byte words, so a length of 44 gives 11 - 9 = 2 entries.
    entries = length / 4 - 9;
    entry_size = 4;
  }

  for (uint64_t i = 0; i < entries; ++i) {
    uint64_t at = list + table_header_size + i * entry_size;
    uint64_t table = entry_size == 8 ? read_physical<uint64_t>(at) : read_physical<uint32_t>(at);
    if (table == 0) continue;
    checked("ACPI table ", table, table_header_size);
    if (memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(table)), "SRAT", 4) == 0) return table;
  }
  return 0;
}

}  // namespace

int efi_boot_kind(const boot_params* block) {
  const char* signature = block->uefi.uefi_loader_signature;
  if (memcmp(signature, "EL64", 4) == 0) return efi_64bit;
  if (memcmp(signature, "EL32", 4) == 0) return efi_32bit;
  return efi_none;
}

uint64_t efi_systab_address(const boot_params* block) {
  return block->uefi.uefi_systab_low | uint64_t(block->uefi.uefi_systab_high) << 32;
}

// Returns 0 on success and a negative value otherwise; the outputs are written only on success.
int efi_config_tables(const boot_params* block, uint64_t* address, uint32_t* count) {
  if (address == nullptr || count == nullptr) return invalid_argument;
  uint64_t systab = efi_systab_address(block);
  if (systab == 0) return invalid_argument;

  uint64_t tables;
  uint32_t entries;
  switch (efi_boot_kind(block)) {
    case efi_64bit: {
      checked("EFI system table ", systab, systab64_table_array + 8);
      tables = read_physical<uint64_t>(systab + systab64_table_array);
      entries = read_physical<uint32_t>(systab + systab64_table_count);
      // A boot loader may hand over a relocated copy of the array.
      for (uint64_t node = block->header_copy.setup_data_head; node != 0;
           node = read_physical<uint64_t>(node)) {
        checked("setup_data ", node, uefi_data_tables_offset + 8);
        if (read_physical<uint32_t>(node + offsetof(setup_data, type)) != uefi_data_record) continue;
        uint64_t relocated = read_physical<uint64_t>(node + uefi_data_tables_offset);
        if (relocated != 0) tables = relocated;
        // The first record of this type ends the walk even if its address is 0, in which case the
        // system table's own array stays in use. The entry count comes from the system table
        // either way.
        break;
      }
      break;
    }
    case efi_32bit:
      checked("EFI system table ", systab, systab32_table_array + 4);
      tables = read_physical<uint32_t>(systab + systab32_table_array);
      entries = read_physical<uint32_t>(systab + systab32_table_count);
      break;
    default:
      return invalid_argument;
  }
  *address = tables;
  *count = entries;
  return 0;
}

uint64_t efi_config_table_find(const boot_params* block, uint64_t tables, uint32_t count,
                               const efi_guid& guid) {
  uint64_t entry_size;
  int kind = efi_boot_kind(block);
  if (kind == efi_64bit) entry_size = config_entry64_size;
  else if (kind == efi_32bit) entry_size = config_entry32_size;
  else return 0;

  if (count != 0) checked("EFI config table ", tables, uint64_t(count) * entry_size);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t entry = tables + i * entry_size;
    if (memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(entry)), &guid, sizeof guid) != 0)
      continue;
    // The table address follows the 16-byte GUID and is as wide as the firmware's pointers, which
    // gives entries of 16 + 8 = 24 or 16 + 4 = 20 bytes.
    uint64_t table_at = entry + sizeof(efi_guid);
    return kind == efi_64bit ? read_physical<uint64_t>(table_at) : read_physical<uint32_t>(table_at);
  }
  return 0;
}

uint64_t acpi_find_rsdp() {
  const boot_params* block = boot_params_pointer;
  if (block->acpi_root_pointer != 0) return block->acpi_root_pointer;
  if (efi_boot_kind(block) != efi_none) {
    uint64_t found = uefi_root_pointer(block);
    if (found != 0) return found;
  }
  return bios_root_pointer();
}

// Returns the number of ranges stored, with 0 also standing for ACPI switched off, no SRAT found
// or a table that was given up on. A malformed entry discards the whole result instead of leaving
// a partial list.
int srat_collect_immovable() {
  char acpi[acpi_value_size];
  bool rsdt_requested = false;
  if (find_option_value("acpi", acpi, acpi_value_size) >= 0) {
    if (strcmp(acpi, "off") == 0) return 0;
    rsdt_requested = strcmp(acpi, "rsdt") == 0;
  }

  uint64_t root_pointer = srat_root_pointer();
  if (root_pointer == 0) return 0;
  uint64_t srat = find_srat(root_pointer, rsdt_requested);
  if (srat == 0) return 0;

  uint32_t srat_length = header_length("SRAT ", srat);
  uint64_t srat_end = checked("SRAT ", srat, srat_length) + srat_length;
  int count = 0;
  for (uint64_t entry = srat + srat_first_entry; entry + 2 < srat_end;) {
    uint8_t type = read_physical<uint8_t>(entry);
    uint8_t length = read_physical<uint8_t>(entry + 1);
    // An entry that does not fit in the table, or a memory-affinity entry too
    // short for its fields, is as untrustworthy as one of length 0.
    if (length == 0 || length > srat_end - entry) return 0;
    if (type == srat_memory_affinity) {
      if (length < affinity_flags + sizeof(uint32_t)) return 0;
      uint64_t base = read_physical<uint64_t>(entry + affinity_base);
      uint64_t size = read_physical<uint64_t>(entry + affinity_length);
      uint32_t flags = read_physical<uint32_t>(entry + affinity_flags);
      if (!(flags & affinity_hot_pluggable) && size != 0) immovable_regions[count++] = {base, size};
      // A full array counts as failure because further ranges could not be recorded, so at most
      // immovable_region_capacity - 1 ranges are ever reported. Returning here also keeps the next
      // store inside the array.
      if (count == immovable_region_capacity) return 0;
    }
    entry += length;
  }
  return count;
}

}  // namespace boot

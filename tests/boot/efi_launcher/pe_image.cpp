/*
 * Checks a PE32+ file, copies it to its memory layout and looks up the 32-bit entry in the copy.
 * read_pe_layout comes first: the other two index with the layout it fills and do no bounds checks
 * on the headers themselves. place_sections must then run before find_compat_entry, which reads
 * the section table and the records from the loaded copy, not from the file.
 */
#include "pe_image.h"

namespace launcher {

namespace {

constexpr uint32_t PE_SIGNATURE_OFFSET_FIELD = 0x3c;
constexpr uint16_t MACHINE_X86_64 = 0x8664;
constexpr uint16_t MACHINE_I386 = 0x14c;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20b;
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint8_t COMPAT_KIND_END = 0;
constexpr uint8_t COMPAT_KIND_ENTRY = 1;
constexpr uint8_t COMPAT_ENTRY_LENGTH = 8;

// Assembled byte by byte, so the little-endian fields may sit at any alignment.
uint16_t u16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
uint32_t u32(const uint8_t* at) { return u16(at) | uint32_t(u16(at + 2)) << 16; }

struct section {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t raw_size;
  uint32_t raw_offset;
};

section section_at(const uint8_t* table, uint32_t index) {
  const uint8_t* at = table + index * SECTION_HEADER_SIZE;
  section s;
  for (int i = 0; i < 8; ++i) s.name[i] = char(at[i]);
  s.virtual_size = u32(at + 8);
  s.virtual_address = u32(at + 12);
  s.raw_size = u32(at + 16);
  s.raw_offset = u32(at + 20);
  return s;
}

// Subtracts instead of adding because offset + size can wrap: 0xfffffff0 + 0x20 would give 0x10
// and pass a plain comparison.
bool fits(uint32_t offset, uint32_t size, uint32_t limit) { return offset <= limit && size <= limit - offset; }

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

// After a complaint, *layout may be untouched or partly filled, so use it only when null is
// returned.
const char* read_pe_layout(const uint8_t* file, uint32_t file_size, pe_layout* layout) {
  if (file_size < 0x40 || file[0] != 'M' || file[1] != 'Z') return "no MZ signature";
  uint32_t pe = u32(file + PE_SIGNATURE_OFFSET_FIELD);
  // The 24 bytes are the 4-byte signature and the 20-byte file header, which covers the reads at
  // +4, +6 and +20.
  if (!fits(pe, 24, file_size) || u32(file + pe) != 0x4550) return "no PE signature";
  if (u16(file + pe + 4) != MACHINE_X86_64) return "not an x86-64 image";
  uint32_t section_count = u16(file + pe + 6);
  uint32_t optional_size = u16(file + pe + 20);
  uint32_t optional = pe + 24;
  // 0x40 bytes are the least that hold SizeOfHeaders, the last field read here, at 60 to 63.
  if (optional_size < 0x40 || !fits(optional, optional_size, file_size)) return "optional header out of the file";
  if (u16(file + optional) != PE32_PLUS_MAGIC) return "not PE32+";
  layout->size_of_image = u32(file + optional + 56);
  layout->size_of_headers = u32(file + optional + 60);
  layout->section_table = optional + optional_size;
  layout->section_count = section_count;
  // The count is 16 bits wide, so the product is at most 65535 * 40 and cannot overflow.
  if (!fits(layout->section_table, section_count * SECTION_HEADER_SIZE, file_size))
    return "section table out of the file";
  if (layout->size_of_headers > layout->size_of_image || layout->size_of_headers > file_size)
    return "SizeOfHeaders out of the image";
  // The loaded copy's section table is read again to find .compat.
  if (!fits(layout->section_table, section_count * SECTION_HEADER_SIZE, layout->size_of_headers))
    return "section table beyond SizeOfHeaders";
  for (uint32_t i = 0; i < section_count; ++i) {
    section s = section_at(file + layout->section_table, i);
    if (!fits(s.raw_offset, s.raw_size, file_size)) return "a section's raw data lies outside the file";
    if (!fits(s.virtual_address, s.virtual_size, layout->size_of_image)) return "a section lies outside SizeOfImage";
  }
  return nullptr;
}

void place_sections(const uint8_t* file, const pe_layout& layout, uint8_t* base) {
  for (uint32_t i = 0; i < layout.size_of_headers; ++i) base[i] = file[i];
  for (uint32_t n = 0; n < layout.section_count; ++n) {
    section s = section_at(file + layout.section_table, n);
    // With raw size 0x200 and virtual size 0x1000, 0x200 bytes are copied and the rest keeps the
    // caller's zeros. With virtual size 0x123, the file padding after it is dropped.
    uint32_t copied = smaller(s.raw_size, s.virtual_size);
    for (uint32_t i = 0; i < copied; ++i) base[s.virtual_address + i] = file[s.raw_offset + i];
  }
}

uint32_t find_compat_entry(const uint8_t* base, const pe_layout& layout, const char** complaint) {
  for (uint32_t n = 0; n < layout.section_count; ++n) {
    section s = section_at(base + layout.section_table, n);
    const char* want = ".compat";
    int i = 0;
    while (i < 8 && want[i] && s.name[i] == want[i]) ++i;
    // The whole name must match: .compat2 agrees for seven characters but fails because its eighth
    // is not zero.
    if (want[i] != 0 || (i < 8 && s.name[i] != 0)) continue;
    const uint8_t* record = base + s.virtual_address;
    const uint8_t* end = record + s.virtual_size;
    while (record < end && record[0] != COMPAT_KIND_END) {
      // A lone last byte has no length byte and counts as length 0. Refusing lengths below 2 also
      // guarantees that the walk advances.
      uint8_t length = end - record >= 2 ? record[1] : 0;
      if (length < 2 || length > end - record) {
        *complaint = "a .compat record runs past its section";
        return 0;
      }
      // Eight bytes hold kind, length, machine and RVA. Other kinds, other machines and shorter
      // entries are skipped by their length.
      if (record[0] == COMPAT_KIND_ENTRY && length >= COMPAT_ENTRY_LENGTH && u16(record + 2) == MACHINE_I386) {
        uint32_t rva = u32(record + 4);
        // Zero is this function's failure value, so it cannot serve as an entry.
        if (rva == 0 || rva >= layout.size_of_image) {
          *complaint = "the .compat entry lies outside the image";
          return 0;
        }
        return rva;
      }
      record += length;
    }
    *complaint = "the .compat section has no entry for machine 0x14c";
    // The first .compat section decides; a later one of the same name is not searched.
    return 0;
  }
  *complaint = "the image has no .compat section";
  return 0;
}

}  // namespace launcher

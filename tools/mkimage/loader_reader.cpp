/*
 * Turns the linked loader ELF into a flat byte array and the offsets the image is built from,
 * refusing a loader whose pieces disagree. flat_part runs first: it demands a link address of 0,
 * so from then on a symbol's value is also an index into facts.part. read_loader then checks the
 * payload section, the boundary symbols and the entry points, and last unpacks the zstd frame and
 * compares the payload's lengths with the constants stored in the loader.
 */
#include "loader_reader.h"

#include <algorithm>
#include <cstring>

#include "elf_reader.h"
#include "fault.h"
#include "payload_command.h"

namespace mkimage {

namespace {

uint64_t symbol_value(const elf_file& loader, const std::string& name) {
  std::optional<GElf_Sym> symbol = find_symbol(loader, name);
  if (!symbol) fail(loader.path, "has no symbol " + name);
  return symbol->st_value;
}

// The caller makes sure that offset + width lies within bytes and that width is at most 8. The
// bytes 34 12 00 00 read as 0x1234.
uint64_t read_le(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(bytes[offset + i]) << (8 * i);
  return value;
}

// A u64 constant stored in the part's file bytes.
uint64_t constant_value(const elf_file& loader, const std::vector<uint8_t>& part, const std::string& name) {
  uint64_t at = symbol_value(loader, name);
  // An address equal to the part's size passes the first test and fails the second, with 0 bytes
  // left; testing at + 8 instead could wrap.
  if (at > part.size() || part.size() - at < 8) fail(loader.path, "constant " + name + " lies outside the file bytes");
  return read_le(part, at, 8);
}

// An entry point: it must lie in the code, which ends where .data starts.
uint64_t entry_offset(const elf_file& loader, const std::string& name, uint64_t code_end) {
  uint64_t at = symbol_value(loader, name);
  // code_end itself is the first byte of .data, so it is refused too.
  if (at >= code_end)
    fail(loader.path,
         name + " at " + hex(at) + " lies outside the code, which ends at _data_start (" + hex(code_end) + ")");
  return at;
}

// Empty sections are left out, so one of them can neither stand as the first section nor count as
// the one that follows the payload.
bool allocated(const elf_section& section) {
  return section.handle && (section.header.sh_flags & SHF_ALLOC) && section.header.sh_size > 0;
}

// The part is taken from the section headers; a section whose file bytes are not
// where the program headers load them has a mutated header, and an image made
// from it would run other bytes than the linker placed.
void check_against_segments(const elf_file& loader, const elf_section& section) {
  const GElf_Shdr& shdr = section.header;
  for (const GElf_Phdr& phdr : loader.program_headers) {
    // Skips segments that do not hold all of the section's file bytes; the first that does
    // decides. The subtractions run only once the offset is known to be large enough.
    if (phdr.p_type != PT_LOAD || shdr.sh_offset < phdr.p_offset || shdr.sh_offset - phdr.p_offset > phdr.p_filesz ||
        shdr.sh_size > phdr.p_filesz - (shdr.sh_offset - phdr.p_offset))
      continue;
    // Both distances from the segment's start must agree: in a segment with file offset 0x1000 and
    // address 0, a section at file offset 0x1200 must have address 0x200.
    if (shdr.sh_addr - phdr.p_vaddr != shdr.sh_offset - phdr.p_offset)
      fail(loader.path, "section " + section.name + " at " + hex(shdr.sh_addr) + " (file offset " +
                            hex(shdr.sh_offset) + ") is not where its PT_LOAD places those bytes");
    return;
  }
  fail(loader.path, "section " + section.name + " (file offset " + hex(shdr.sh_offset) + ", " + hex(shdr.sh_size) +
                        " bytes) lies in no PT_LOAD segment's file bytes");
}

std::vector<uint8_t> flat_part(const elf_file& loader) {
  std::vector<const elf_section*> file_backed;
  for (const elf_section& section : loader.sections)
    if (allocated(section) && section.header.sh_type != SHT_NOBITS) file_backed.push_back(&section);
  if (file_backed.empty()) fail(loader.path, "has no allocated sections");
  // The overlap test below looks only at the end of the section before, so it needs address order.
  std::sort(file_backed.begin(), file_backed.end(),
            [](const elf_section* a, const elf_section* b) { return a->header.sh_addr < b->header.sh_addr; });
  if (file_backed.front()->header.sh_addr != 0)
    fail(loader.path, "is not linked at address 0 (first section " + file_backed.front()->name + " at " +
                          hex(file_backed.front()->header.sh_addr) + ")");

  uint64_t end = 0;
  for (const elf_section* section : file_backed) {
    const GElf_Shdr& shdr = section->header;
    if (shdr.sh_addr < end) fail(loader.path, "section " + section->name + " overlaps the one before it");
    if (shdr.sh_offset > loader.bytes.size() || shdr.sh_size > loader.bytes.size() - shdr.sh_offset)
      fail(loader.path, "section " + section->name + " extends beyond the end of the file");
    // Catches a sum that wraps, and bounds the end before it becomes the size of the part.
    if (shdr.sh_addr + shdr.sh_size < shdr.sh_addr || shdr.sh_addr + shdr.sh_size > 0xffffffffull)
      fail(loader.path, "protected-mode part exceeds 4 GiB");
    check_against_segments(loader, *section);
    end = shdr.sh_addr + shdr.sh_size;
  }
  // The head clears zero-initialised data in its copy; none may hide file bytes.
  for (const elf_section& section : loader.sections)
    if (allocated(section) && section.header.sh_type == SHT_NOBITS && section.header.sh_addr < end)
      fail(loader.path, "zero-initialised section " + section.name + " lies inside the file-backed part");

  // Gaps between sections stay zero: sections at 0 (0x180 bytes) and 0x200 (0x40 bytes) give a
  // 0x240-byte part whose bytes 0x180 to 0x1ff are zero.
  std::vector<uint8_t> part(end, 0);
  for (const elf_section* section : file_backed)
    std::memcpy(part.data() + section->header.sh_addr, loader.bytes.data() + section->header.sh_offset,
                section->header.sh_size);
  return part;
}

// Takes the lowest address at or above offset, whatever the order of the sections;
// zero-initialised ones count as well. UINT64_MAX stands for none found.
uint64_t first_section_after(const elf_file& loader, uint64_t offset) {
  uint64_t first = UINT64_MAX;
  for (const elf_section& section : loader.sections)
    if (allocated(section) && section.header.sh_addr >= offset) first = std::min(first, section.header.sh_addr);
  if (first == UINT64_MAX) fail(loader.path, "has no section after .payload (the loader code must follow it)");
  return first;
}

}  // namespace

loader_facts read_loader(const std::string& path) {
  elf_file loader = open_elf64_x86_64(path);
  loader_facts facts{};
  facts.part = flat_part(loader);

  const elf_section* payload = find_section(loader, ".payload");
  if (!payload || payload->header.sh_type != SHT_PROGBITS) fail(path, "has no .payload section");
  facts.payload_offset = symbol_value(loader, "payload");
  facts.payload_size = payload->header.sh_size;
  if (facts.payload_offset != payload->header.sh_addr)
    fail(path, "symbol payload (" + hex(facts.payload_offset) + ") is not the start of .payload");
  if (facts.payload_size < 8) fail(path, ".payload is too small to hold a payload");
  facts.after_payload_offset = first_section_after(loader, facts.payload_offset + facts.payload_size);

  facts.info_record_offset = symbol_value(loader, "image_info");
  facts.loader_image_size = symbol_value(loader, "_loader_end");
  const uint64_t bss_start = symbol_value(loader, "_bss_start"), bss_end = symbol_value(loader, "_bss_end");
  // The size below is an unsigned difference, so reversed symbols would give a huge one.
  if (bss_end < bss_start) fail(path, "_bss_end " + hex(bss_end) + " lies below _bss_start " + hex(bss_start));
  facts.zero_initialised_size = bss_end - bss_start;
  if (facts.loader_image_size < facts.part.size() || facts.loader_image_size % 0x1000)
    fail(path, "_loader_end " + hex(facts.loader_image_size) + " is not a 4 KiB boundary above the file bytes");
  // entry64 may be absent, which only leaves has_entry64 false; where it exists, its place is
  // fixed.
  std::optional<GElf_Sym> entry64 = find_symbol(loader, "entry64");
  if (entry64 && entry64->st_value != 0x200)
    fail(path, "entry64 is at " + hex(entry64->st_value) + ", not at part offset 0x200");
  facts.has_entry64 = entry64.has_value();

  facts.data_start_offset = symbol_value(loader, "_data_start");
  facts.file_end_offset = symbol_value(loader, "_file_end");
  if (facts.data_start_offset % 0x1000 || facts.data_start_offset > facts.part.size())
    fail(path, "_data_start " + hex(facts.data_start_offset) + " is not a 4 KiB boundary inside the file bytes (" +
                   hex(facts.part.size()) + ")");
  if (bss_end > facts.loader_image_size)
    fail(path, "_bss_end " + hex(bss_end) + " lies beyond _loader_end " + hex(facts.loader_image_size));
  // _file_end may lie above the last section's bytes, for instance at 0x5200 when the part ends at
  // 0x51f0, but not below them.
  if (facts.file_end_offset < facts.data_start_offset || facts.file_end_offset < facts.part.size() ||
      facts.file_end_offset > facts.loader_image_size)
    fail(path, "_file_end " + hex(facts.file_end_offset) + " does not end the file bytes (" + hex(facts.part.size()) +
                   ") between _data_start and _loader_end");
  // The UEFI entries: every loader links them, so a missing one is a fault.
  facts.pe_entry_offset = entry_offset(loader, "pe_image_entry", facts.data_start_offset);
  facts.compat_entry_offset = entry_offset(loader, "compat_pe_entry32", facts.data_start_offset);
  facts.handover_entry_offset = entry_offset(loader, "handover_entry32", facts.data_start_offset);
  // entry_offset also keeps handover_entry64 inside the code. With the 32-bit entry at 0x1000 it
  // has to be at 0x1200.
  if (uint64_t entry64 = entry_offset(loader, "handover_entry64", facts.data_start_offset);
      entry64 != facts.handover_entry_offset + handover_entry64_distance)
    fail(path, "handover_entry64 is at " + hex(entry64) + ", not " + hex(handover_entry64_distance) +
                   " after handover_entry32 (" + hex(facts.handover_entry_offset) + ")");
  // Reached only when both entries were found, since symbol_value fails on a missing one.
  facts.has_handover_entries = true;

  const uint8_t* frame = facts.part.data() + facts.payload_offset;
  facts.frame = summarize_frame(frame, facts.payload_size, path);
  // A frame of 0x1000 bytes needs a .payload of 0x1004. This equality puts the length word
  // directly behind the frame, where the next read takes it.
  if (facts.frame.frame_size + 4 != facts.payload_size)
    fail(path, ".payload holds " + hex(facts.payload_size) + " bytes, not its zstd frame (" +
                   hex(facts.frame.frame_size) + " bytes) and a 4-byte length word");
  facts.decompressed_length = static_cast<uint32_t>(read_le(facts.part, facts.payload_offset + facts.frame.frame_size, 4));
  // The stream serves only the test of its first four bytes and is not kept in facts.
  std::vector<uint8_t> stream = decompress_frame(frame, facts.frame.frame_size, facts.decompressed_length, path);
  // A payload packed with the test-only --raw-kernel says so by a marker symbol.
  if ((stream.size() < 4 || std::memcmp(stream.data(), "\x7f" "ELF", 4) != 0) &&
      !find_symbol(loader, raw_kernel_marker))
    fail(path, "payload does not hold an ELF kernel");

  // The loader's constants must describe this payload, not an older one.
  facts.kernel_image_span = constant_value(loader, facts.part, "kernel_image_span");
  // payload_length counts the frame and its length word, as .payload does. kernel_image_span above
  // is taken as stored, since the kernel's segments are not measured here.
  if (uint64_t stored = constant_value(loader, facts.part, "payload_length"); stored != facts.payload_size)
    fail(path, "loader constant payload_length " + hex(stored) + " does not match .payload (" + hex(facts.payload_size) + ")");
  if (uint64_t stored = constant_value(loader, facts.part, "decompressed_length"); stored != facts.decompressed_length)
    fail(path, "loader constant decompressed_length " + hex(stored) + " does not match the payload (" +
                   hex(facts.decompressed_length) + ")");
  return facts;
}

}  // namespace mkimage

/*
 * Assembles the image in memory and, separately, checks a finished image byte by byte. The PE
 * headers and the .compat list are written from the same field tables they are checked against, so
 * further checks compare them with the loader's facts. The boot header is instead written through
 * a struct and checked against a table of literal offsets. Layout depends on write order, because
 * the setup program is copied first and the builder's own fields then replace parts of it.
 * Verification throws at the first mismatch.
 */
#include "image_layout.h"

#include <cstring>

#include "boot/boot_params.h"
#include "elf_reader.h"
#include "fault.h"
#include "required_memory.h"

namespace mkimage {

namespace {

constexpr uint32_t boot_sector_word = 0x818223cd;
constexpr uint32_t setup_signature = 0x5a5aaa55;
// Until the real-mode setup program exists: cli; hlt; jmp back to the hlt.
constexpr uint8_t setup_placeholder[] = {0xfa, 0xf4, 0xeb, 0xfd};
// Also the boundary between the two owners: bytes below it belong to the builder, and the setup
// program's own code begins here.
constexpr uint64_t setup_entry_file_offset = 0x26c;

// Fields not assigned here stay zero, and verify_image requires that. A constant changed here must
// be changed in expected_header as well, or every build fails its check.
boot::boot_header make_header(const header_values& values) {
  boot::boot_header h{};
  h.setup_sector_count = setup_sector_count;
  h.root_readonly = 1;
  h.pm_size_paragraphs = values.pm_size_paragraphs;
  h.requested_video_mode = 0xffff;
  h.boot_signature = 0xaa55;
  h.entry_jump[0] = 0xeb;  // jmp short to 0x26c
  // A short jump counts from the end of its two bytes, 0x202, so the displacement is 0x26c - 0x202
  // = 0x6a. expected_header sees the pair as the word 0x6aeb.
  h.entry_jump[1] = setup_entry_file_offset - 0x202;
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = 0x020f;
  h.legacy_load_segment = 0x1000;
  // Stored relative to file offset 0x200: text at 0x4500 gives 0x4300.
  h.version_text_offset = version_text_file_offset - 0x200;
  h.load_mode_flags = 0x01;
  h.setup_copy_size = 0x8000;
  h.pm_entry_address = 0x100000;
  h.heap_limit_offset = 0x5c00;
  h.initrd_ceiling = 0x7fffffff;
  h.load_alignment = 0x200000;
  h.is_relocatable = 1;
  // The same alignment as load_alignment written as a power of two: 1 << 21 is 0x200000.
  h.alignment_floor_log2 = 21;
  h.capability_flags = values.capability_flags;
  h.cmdline_max_length = 0x7ff;
  h.compressed_offset = values.compressed_offset;
  h.compressed_length = values.compressed_length;
  h.preferred_load_address = 0x1000000;
  h.required_memory = values.required_memory;
  h.handover_entry_offset = values.handover_entry_offset;
  h.info_record_offset = values.info_record_offset;
  return h;
}

// Writes the low byte first whatever the host's byte order: 0x4550 in width 4 becomes 50 45 00 00.
// Bits above the width are dropped, and the caller must keep offset + width inside the file.
void put_le(std::vector<uint8_t>& file, uint64_t offset, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const std::vector<uint8_t>& file, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  // The widening comes before the shift because a uint8_t promotes to int, and shifting that by 32
  // or more is undefined. Width may be at most 8.
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(file[offset + i]) << (8 * i);
  return value;
}

// One little-endian number at an absolute file offset. put_fields writes such rows and
// check_fields compares them, with the name used only in the fault text.
struct header_field {
  uint64_t offset;
  unsigned width;
  uint64_t value;
  std::string name;
};

constexpr uint64_t pe_signature_file_offset = 0x40;
// Follows from the parts before it: the signature at 0x40 takes 4 bytes, the COFF header 20 and
// the optional header 0xa0, which adds up to 0xf8.
constexpr uint64_t section_table_file_offset = 0xf8;
constexpr uint64_t section_header_size = 40;
// Four 40-byte rows from 0xf8 end at 0x198. Another section would move this end and also change
// NumberOfSections.
constexpr uint64_t pe_header_end = 0x198;  // the 0xff filler follows, up to the boot header

struct pe_section {
  const char* name;
  uint64_t virtual_size;
  uint64_t address;  // VirtualAddress and PointerToRawData alike
  uint64_t raw_size;
  uint32_t characteristics;
};

constexpr uint32_t discardable_data = 0x42000040;  // initialised data, discardable, readable
constexpr uint32_t executable_code = 0x60000020;   // code, executable, readable
constexpr uint32_t writable_data = 0xc0000040;     // initialised data, readable, writable

// .data's raw bytes end the file; the rest of it is zero-initialised memory that
// the firmware's loader provides up to SizeOfImage.
std::vector<pe_section> pe_sections(const header_values& v) {
  // .data begins right where .text's bytes stop, so code_size must be a whole number of
  // section-alignment units; otherwise check_pe_view finds a gap between the two.
  const uint64_t data_address = part_file_offset + v.code_size;
  return {
      {".setup", compat_record_file_offset - pe_headers_size, pe_headers_size,
       compat_record_file_offset - pe_headers_size, discardable_data},
      {".compat", part_file_offset - compat_record_file_offset, compat_record_file_offset,
       part_file_offset - compat_record_file_offset, discardable_data},
      {".text", v.code_size, part_file_offset, v.code_size, executable_code},
      {".data", v.data_virtual_size, data_address, v.data_raw_size, writable_data},
  };
}

// Packs a name so that put_le writes its characters in reading order: ".text" becomes
// 0x747865742e. Shorter names are padded with zeros, and a name of eight characters has no
// terminator.
uint64_t name_word(const char* name) {
  uint64_t word = 0;
  for (unsigned i = 0; i < 8 && name[i]; ++i) word |= uint64_t(uint8_t(name[i])) << (8 * i);
  return word;
}

// Every non-zero byte of file offsets 0-0x197 (the DOS header's marks, the PE32+
// headers and the section table); all others must be zero.
std::vector<header_field> expected_pe_header(const header_values& v) {
  // Offsets are absolute, so the optional header's fields start at 0x58. Its size of 0xa0 is the
  // 112 fixed bytes of PE32+ plus 6 directory entries of 8 bytes, which are left zero.
  std::vector<header_field> fields = {
      {0x00, 2, 0x5a4d, "DOS signature MZ"},
      {0x38, 4, boot_sector_word, "word at 0x38"},
      {0x3c, 4, pe_signature_file_offset, "PE signature offset"},
      {0x40, 4, 0x4550, "PE signature"},
      {0x44, 2, 0x8664, "Machine"},
      {0x46, 2, 4, "NumberOfSections"},
      {0x50, 4, 1, "NumberOfSymbols"},
      {0x54, 2, 0xa0, "SizeOfOptionalHeader"},
      {0x56, 2, 0x206, "Characteristics"},
      {0x58, 2, 0x20b, "Magic"},
      {0x5a, 1, 2, "MajorLinkerVersion"},
      {0x5b, 1, 0x14, "MinorLinkerVersion"},
      {0x5c, 4, v.code_size, "SizeOfCode"},
      {0x60, 4, v.data_virtual_size, "SizeOfInitializedData"},
      {0x68, 4, v.entry_point_rva, "AddressOfEntryPoint"},
      {0x6c, 4, part_file_offset, "BaseOfCode"},
      {0x78, 4, pe_section_alignment, "SectionAlignment"},
      {0x7c, 4, pe_file_alignment, "FileAlignment"},
      {0x84, 2, 3, "MajorImageVersion"},
      {0x90, 4, v.image_size, "SizeOfImage"},
      {0x94, 4, pe_headers_size, "SizeOfHeaders"},
      {0x9c, 2, 10, "Subsystem"},
      {0x9e, 2, 0x100, "DllCharacteristics"},
      {0xc4, 4, 6, "NumberOfRvaAndSizes"},
  };
  // The rows start at 0xf8, 0x120, 0x148 and 0x170. Bytes 24 to 35 of each, the relocation and
  // line-number fields, get no entry here and so must be zero.
  uint64_t row = section_table_file_offset;
  for (const pe_section& section : pe_sections(v)) {
    const std::string name = section.name;
    fields.push_back({row, 8, name_word(section.name), "section name " + name});
    fields.push_back({row + 8, 4, section.virtual_size, name + " VirtualSize"});
    fields.push_back({row + 12, 4, section.address, name + " VirtualAddress"});
    fields.push_back({row + 16, 4, section.raw_size, name + " SizeOfRawData"});
    fields.push_back({row + 20, 4, section.address, name + " PointerToRawData"});
    fields.push_back({row + 36, 4, section.characteristics, name + " Characteristics"});
    row += section_header_size;
  }
  return fields;
}

// The .compat list: one record naming the entry for 32-bit x86 firmware, then the
// kind-0 byte that ends it (the setup program's data follows from 0x4020).
std::vector<header_field> expected_compat_list(const header_values& v) {
  // The length of 8 covers the whole record: kind 1, length 1, machine 2 and entry 4. A reader
  // that steps by it lands on the ending byte at +8.
  const uint64_t at = compat_record_file_offset;
  return {
      {at, 1, 1, ".compat record kind"},
      {at + 1, 1, 8, ".compat record length"},
      {at + 2, 2, 0x014c, ".compat record machine"},
      {at + 4, 4, v.compat_entry_rva, ".compat record entry"},
      {at + 8, 1, 0, ".compat list end"},
  };
}

// Every non-zero header byte as a file offset; all others must be zero.
std::vector<header_field> expected_header(const header_values& v) {
  // The literals do not depend on the struct's layout, so a field that shifts in boot_header shows
  // up as a mismatch. The magic 0x53726448 is "HdrS" read as a little-endian word.
  return {
      {0x1f1, 1, setup_sector_count, "setup_sector_count"},
      {0x1f2, 2, 1, "root_readonly"},
      {0x1f4, 4, v.pm_size_paragraphs, "pm_size_paragraphs"},
      {0x1fa, 2, 0xffff, "requested_video_mode"},
      {0x1fe, 2, 0xaa55, "boot_signature"},
      {0x200, 2, 0x6aeb, "entry_jump"},
      {0x202, 4, 0x53726448, "header_magic"},
      {0x206, 2, 0x020f, "protocol_version"},
      {0x20c, 2, 0x1000, "legacy_load_segment"},
      {0x20e, 2, 0x4300, "version_text_offset"},
      {0x211, 1, 0x01, "load_mode_flags"},
      {0x212, 2, 0x8000, "setup_copy_size"},
      {0x214, 4, 0x100000, "pm_entry_address"},
      {0x224, 2, 0x5c00, "heap_limit_offset"},
      {0x22c, 4, 0x7fffffff, "initrd_ceiling"},
      {0x230, 4, 0x200000, "load_alignment"},
      {0x234, 1, 1, "is_relocatable"},
      {0x235, 1, 0x15, "alignment_floor_log2"},
      {0x236, 2, v.capability_flags, "capability_flags"},
      {0x238, 4, 0x7ff, "cmdline_max_length"},
      {0x248, 4, v.compressed_offset, "compressed_offset"},
      {0x24c, 4, v.compressed_length, "compressed_length"},
      {0x258, 8, 0x1000000, "preferred_load_address"},
      {0x260, 4, v.required_memory, "required_memory"},
      {0x264, 4, v.handover_entry_offset, "handover_entry_offset"},
      {0x268, 4, v.info_record_offset, "info_record_offset"},
  };
}

void require(bool holds, const std::string& path, const std::string& what) {
  if (!holds) fail(path, "written image is wrong: " + what);
}

// The range excludes TO, and an empty range counts as a match. TO must not exceed the file size.
bool all_bytes(const std::vector<uint8_t>& file, uint64_t from, uint64_t to, uint8_t value) {
  for (uint64_t i = from; i < to; ++i)
    if (file[i] != value) return false;
  return true;
}

void put_fields(std::vector<uint8_t>& file, const std::vector<header_field>& fields) {
  for (const header_field& field : fields) put_le(file, field.offset, field.value, field.width);
}

// Each of FIELDS holds its value, and every other byte of [FROM, TO) is zero.
void check_fields(const std::vector<uint8_t>& file, const std::vector<header_field>& fields, uint64_t from,
                  uint64_t to, const std::string& path) {
  // One flag for each byte of the range. Each field must lie wholly inside it, since the index is
  // the field's offset less FROM: with FROM 0x1f1, a 4-byte field at 0x1f4 marks flags 3 to 6.
  std::vector<bool> covered(to - from, false);
  for (const header_field& field : fields) {
    const uint64_t found = get_le(file, field.offset, field.width);
    require(found == field.value, path, field.name + " is " + hex(found) + ", want " + hex(field.value));
    for (unsigned i = 0; i < field.width; ++i) covered[field.offset + i - from] = true;
  }
  for (uint64_t at = from; at < to; ++at)
    require(covered[at - from] || file[at] == 0, path, "header byte " + hex(at) + " should be zero");
}

// The setup program's own bytes: all of them but the header, the .compat list
// and the version text area up to the signature, which the builder writes.
bool builder_owned(uint64_t at) {
  // The end signature is not listed, so it is compared with the setup program's copy too; the two
  // agree because read_setup has required that value.
  return at < setup_entry_file_offset ||
         (at >= compat_record_file_offset && at < compat_record_file_offset + compat_list_size) ||
         (at >= version_text_file_offset && at < setup_signature_file_offset);
}

// The PE/COFF view read back through raw offsets: the sections tile the image
// from the headers to SizeOfImage in order, each at its file offset, .data's raw
// bytes end the file, and the entry point and sizes are the loader's.
void check_pe_view(const std::vector<uint8_t>& file, const loader_facts& loader, const std::string& path) {
  const uint64_t part = part_file_offset;
  const uint64_t image_size = get_le(file, 0x90, 4), code_size = get_le(file, 0x5c, 4);
  // The first section must start at SizeOfHeaders, and each later one where its predecessor ends
  // after rounding up to the section alignment.
  uint64_t next_address = get_le(file, 0x94, 4), raw_end = 0;
  for (uint64_t i = 0, sections = get_le(file, 0x46, 2); i < sections; ++i) {
    const uint64_t row = section_table_file_offset + i * section_header_size;
    const uint64_t virtual_size = get_le(file, row + 8, 4), address = get_le(file, row + 12, 4);
    const uint64_t raw_size = get_le(file, row + 16, 4), raw_offset = get_le(file, row + 20, 4);
    const std::string which = "section " + std::to_string(i);
    require(address == next_address && raw_offset == address, path,
            which + " does not start where the one before it ends, at its own file offset");
    // Raw data may be shorter than the section, as in .data, or may run past its virtual size into
    // the rounding. With a section alignment of 0x1000, a virtual size of 0x1234 allows up to
    // 0x2000 raw bytes.
    require(raw_size % pe_file_alignment == 0 && raw_size <= round_up(virtual_size, pe_section_alignment), path,
            which + " has raw data that is not whole file-alignment units inside the section");
    next_address = address + round_up(virtual_size, pe_section_alignment);
    raw_end = raw_offset + raw_size;
  }
  require(next_address == image_size, path, "sections do not end at SizeOfImage");
  require(image_size == part + loader.loader_image_size, path, "SizeOfImage is not the loaded image's end");
  require(raw_end == file.size(), path, "file does not end with the last section's raw data");
  require(code_size == loader.data_start_offset, path, ".text does not end at _data_start");
  // The raw end may pass the loader's last file byte by less than one unit. If the unit is 0x200
  // and that byte range ends at 0x9c34, then 0x9e00 passes and 0xa000 does not.
  require(raw_end >= part + loader.file_end_offset && raw_end - (part + loader.file_end_offset) < pe_file_alignment,
          path, ".data's raw data does not end in the file-alignment unit that holds _file_end");
  const uint64_t entry = get_le(file, 0x68, 4);
  // The second test catches an entry that matches the loader's fact but lies in .data, which is
  // not executable.
  require(entry == part + loader.pe_entry_offset && entry < part + code_size, path,
          "AddressOfEntryPoint is not pe_image_entry in .text");
}

}  // namespace

std::vector<uint8_t> read_setup(const std::string& path) {
  std::vector<uint8_t> setup = read_file(path);
  // The size comes first because the reads below use fixed positions. They subtract
  // setup_file_offset since the vector's byte 0 is file offset 0x200; with the part at 0x5000 the
  // size must be 0x4e00.
  if (setup.size() != part_file_offset - setup_file_offset)
    fail(path, "setup program is " + hex(setup.size()) + " bytes, want " + hex(part_file_offset - setup_file_offset));
  if (get_le(setup, setup_signature_file_offset - setup_file_offset, 4) != setup_signature)
    fail(path, "no setup end signature at file offset " + hex(setup_signature_file_offset));
  // lay_out_image overwrites these bytes, so anything the setup program kept here would be lost;
  // it has to leave them zero.
  if (!all_bytes(setup, compat_record_file_offset - setup_file_offset,
                 compat_record_file_offset - setup_file_offset + compat_list_size, 0))
    fail(path, "setup program's bytes at the .compat list (file offsets " + hex(compat_record_file_offset) + "-" +
                   hex(compat_record_file_offset + compat_list_size - 1) + ") are not zero");
  return setup;
}

std::vector<uint8_t> lay_out_image(const loader_facts& loader, const header_values& values, const std::string& version,
                                   const std::vector<uint8_t>* setup) {
  // A boot loader reads pm_size_paragraphs * 16 bytes, so the file is padded to them.
  std::vector<uint8_t> file(part_file_offset + uint64_t(values.pm_size_paragraphs) * 16, 0);
  put_fields(file, expected_pe_header(values));
  std::memset(file.data() + pe_header_end, 0xff, boot::header_offset - pe_header_end);
  // The setup program first: the header fields (with the entry jump at 0x200),
  // the .compat record and the version text then go over its placeholders.
  if (setup) std::memcpy(file.data() + setup_file_offset, setup->data(), setup->size());
  // The struct's memory is copied as it stands, so its packing and the host's byte order are the
  // file format. verify_image reads the same bytes back by offset.
  boot::boot_header header = make_header(values);
  std::memcpy(file.data() + boot::header_offset, &header, sizeof header);
  // Goes in after the header so that the copy above cannot cover it. The last two bytes jump back
  // 3 from 0x270 to the hlt at 0x26d, so an interrupt that wakes the processor leads to another
  // halt.
  if (!setup) std::memcpy(file.data() + setup_entry_file_offset, setup_placeholder, sizeof setup_placeholder);
  put_fields(file, expected_compat_list(values));
  // Clearing the whole area first removes setup bytes that would otherwise remain behind a short
  // version text.
  std::memset(file.data() + version_text_file_offset, 0, setup_signature_file_offset - version_text_file_offset);
  // Copies the terminating NUL as well. The length must already be known to fit, which build_image
  // checks before calling.
  std::memcpy(file.data() + version_text_file_offset, version.c_str(), version.size() + 1);
  // The placeholder has no signature of its own, so it is written here; with a setup program this
  // repeats the value it already holds.
  put_le(file, setup_signature_file_offset, setup_signature, 4);
  // The part must fit in pm_size_paragraphs * 16 bytes. What it does not fill stays zero and pads
  // .data to its raw size.
  std::memcpy(file.data() + part_file_offset, loader.part.data(), loader.part.size());
  return file;
}

void verify_image(const std::vector<uint8_t>& file, const loader_facts& loader, const header_values& values,
                  const std::string& version, const std::vector<uint8_t>* setup, const std::string& path) {
  // The size test must stay first: it guards the read at 0x1f4 and the fixed-offset reads that
  // follow.
  require(file.size() >= part_file_offset + loader.part.size() &&
              file.size() == part_file_offset + uint64_t(get_le(file, 0x1f4, 4)) * 16,
          path, "file size does not match pm_size_paragraphs");
  check_fields(file, expected_pe_header(values), 0, pe_header_end, path);
  require(all_bytes(file, pe_header_end, boot::header_offset, 0xff), path, "bytes 0x198-0x1f0 are not 0xff");
  check_fields(file, expected_header(values), boot::header_offset, setup_entry_file_offset, path);
  check_pe_view(file, loader, path);

  // A given setup program must survive byte for byte outside the builder's areas. Without one,
  // only the placeholder and the zero bytes after the signature are checked.
  if (setup) {
    for (uint64_t at = setup_entry_file_offset; at < part_file_offset; ++at)
      require(builder_owned(at) || file[at] == (*setup)[at - setup_file_offset], path,
              "setup program byte " + hex(at) + " differs");
  } else {
    require(std::memcmp(file.data() + setup_entry_file_offset, setup_placeholder, sizeof setup_placeholder) == 0, path,
            "setup entry at 0x26c");
    require(all_bytes(file, setup_signature_file_offset + 4, part_file_offset, 0), path, "setup area after 0x467c");
  }
  check_fields(file, expected_compat_list(values), compat_record_file_offset,
               compat_record_file_offset + compat_list_size, path);
  // The table above compares this field with the computed header value; here it is compared with
  // the loader's own offset, which catches a wrong derivation too. The hand-over offset below is
  // treated the same way.
  require(get_le(file, compat_record_file_offset + 4, 4) == part_file_offset + loader.compat_entry_offset, path,
          ".compat record does not name compat_pe_entry32");
  require(get_le(file, 0x264, 4) == loader.handover_entry_offset, path,
          "handover_entry_offset does not name handover_entry32");
  // Comparing with 0x0c demands both bits: flags with 0x04 alone would pass a plain non-zero test.
  // A loader without these entries skips the check.
  require(!loader.has_handover_entries || (get_le(file, 0x236, 2) & 0x0c) == 0x0c, path,
          "capability_flags do not advertise the hand-over entries");
  // The comparison includes the NUL, so a longer text that merely begins with the version is
  // refused.
  require(version.size() + 1 <= setup_signature_file_offset - version_text_file_offset &&
              std::memcmp(file.data() + version_text_file_offset, version.c_str(), version.size() + 1) == 0,
          path, "version text at 0x4500");
  require(get_le(file, setup_signature_file_offset, 4) == setup_signature, path, "setup signature at 0x4678");
  require(std::memcmp(file.data() + part_file_offset, loader.part.data(), loader.part.size()) == 0, path,
          "protected-mode part differs from the loader");
  require(all_bytes(file, part_file_offset + loader.part.size(), file.size(), 0), path,
          "padding after the protected-mode part is not zero");

  const uint64_t part = part_file_offset;
  const uint64_t compressed_offset = get_le(file, 0x248, 4), compressed_length = get_le(file, 0x24c, 4);
  // Both numbers come from 32-bit fields but are added in 64 bits, so the sum cannot wrap past the
  // limit.
  require(compressed_offset + compressed_length <= loader.part.size(), path, "payload lies outside the part");
  require(get_le(file, part + compressed_offset, 4) == 0xfd2fb528, path, "no zstd magic at compressed_offset");
  // The payload's last four bytes hold the decompressed length. With compressed_offset 0x4000 and
  // compressed_length 0x1004, the word is at 0x5000 in the part, just after the frame.
  require(get_le(file, part + compressed_offset + compressed_length - 4, 4) == loader.decompressed_length, path,
          "payload length word");
  const uint64_t info = get_le(file, 0x268, 4);
  // The bound is tested before the comparison, so an offset near the end of the part gives a fault
  // instead of a read beyond it.
  require(info + 4 <= loader.part.size() && std::memcmp(file.data() + part + info, "ZiNf", 4) == 0, path,
          "no ZiNf record at info_record_offset");

  // Uses the payload's end as the written header states it, less the length word, and takes the
  // other sizes from the loader. The stored required_memory is then tested against them, and an
  // empty string means the relations hold.
  unpack_geometry geometry{loader.loader_image_size, compressed_offset + compressed_length - 4,
                           loader.after_payload_offset, loader.decompressed_length, loader.frame.block_count,
                           loader.kernel_image_span, loader.zero_initialised_size};
  std::string broken = broken_memory_relation(geometry, get_le(file, 0x260, 4));
  require(broken.empty(), path, broken);
}

}  // namespace mkimage

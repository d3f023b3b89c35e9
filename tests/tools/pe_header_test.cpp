// The built zemri.img read as a PE32+ EFI application by a reader of this test's
// own, which follows the file's pointers (e_lfanew, SizeOfOptionalHeader) rather
// than the builder's fixed offsets, and checked against the loader ELF; and the
// builder's faults for a loader whose UEFI entries are missing or misplaced.
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "built_image.h"
#include "test_support.h"

namespace {

constexpr uint64_t part_rva = 0x5000;  // the part's file offset, equal to its address

// Integer division does the rounding, so the alignment need not be a power of two but must not be
// zero. round_up(0x1201, 0x200) is 0x1400 / 0x200 * 0x200 = 0x1400; an exact multiple such as
// 0x1400 stays as it is.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// One row of the section table. The fields are 16 or 32 bits wide in the file and held in 64 here,
// so that sums such as end() cannot wrap.
struct section_header {
  std::string name;
  uint64_t virtual_size, virtual_address, raw_size, raw_offset;
  // The last field holds two 16-bit counts read as one word, which is enough to check that both
  // are zero.
  uint64_t relocations_offset, line_numbers_offset, relocation_and_line_counts;
  uint64_t characteristics;
  // One past the last byte in memory, from the unrounded virtual size; the padding up to the next
  // page is not included.
  uint64_t end() const { return virtual_address + virtual_size; }
};

// The header fields as parse_pe finds them, without judgement: a wrong value is kept here and
// reported by the test that compares it.
struct pe_image {
  uint64_t signature_offset, signature;
  // COFF file header
  uint64_t machine, section_count, time_stamp, symbol_table_offset, symbol_count, optional_header_size,
      characteristics;
  // PE32+ optional header
  uint64_t magic, linker_major, linker_minor, code_size, initialised_data_size, uninitialised_data_size,
      entry_point, base_of_code, image_base, section_alignment, file_alignment, os_version, image_version,
      subsystem_version, win32_version, image_size, headers_size, checksum, subsystem, dll_characteristics,
      stack_and_heap_sizes, loader_flags, directory_count;
  std::vector<std::pair<uint64_t, uint64_t>> directories;  // {RVA, size}
  std::vector<section_header> sections;

  // The first section of that name, or null if there is none. The pointer leads into `sections`
  // and holds only as long as that vector is unchanged.
  const section_header* section(const std::string& name) const {
    for (const section_header& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
};

// Each header's place is computed from the one before it. All reads but those of the section names
// go through test::le, and those use at(), so a truncated file or a wild pointer ends in
// std::out_of_range, not in values from outside the file.
pe_image parse_pe(const std::vector<uint8_t>& file) {
  auto at = [&](uint64_t offset, unsigned width) { return test::le(file, offset, width); };
  pe_image pe{};
  pe.signature_offset = at(0x3c, 4);
  pe.signature = at(pe.signature_offset, 4);
  // The COFF header follows the four signature bytes: with the signature at 0x40 it starts at
  // 0x44.
  const uint64_t coff = pe.signature_offset + 4;
  pe.machine = at(coff, 2);
  pe.section_count = at(coff + 2, 2);
  pe.time_stamp = at(coff + 4, 4);
  pe.symbol_table_offset = at(coff + 8, 4);
  pe.symbol_count = at(coff + 12, 4);
  pe.optional_header_size = at(coff + 16, 2);
  pe.characteristics = at(coff + 18, 2);
  // The COFF header is 20 bytes long, so here the optional header starts at 0x44 + 0x14 = 0x58.
  const uint64_t optional = coff + 20;
  pe.magic = at(optional, 2);
  pe.linker_major = at(optional + 2, 1);
  pe.linker_minor = at(optional + 3, 1);
  pe.code_size = at(optional + 4, 4);
  pe.initialised_data_size = at(optional + 8, 4);
  pe.uninitialised_data_size = at(optional + 12, 4);
  pe.entry_point = at(optional + 16, 4);
  pe.base_of_code = at(optional + 20, 4);
  // PE32+ has an eight-byte ImageBase here, where PE32 has BaseOfData and a four-byte ImageBase;
  // the offsets in this function therefore hold only for the magic 0x20b.
  pe.image_base = at(optional + 24, 8);
  pe.section_alignment = at(optional + 32, 4);
  pe.file_alignment = at(optional + 36, 4);
  // The version fields are pairs of 16-bit numbers, major first, each pair read as one
  // little-endian word: version 3.0 reads as 3.
  pe.os_version = at(optional + 40, 4);
  pe.image_version = at(optional + 44, 4);  // major in the low half
  pe.subsystem_version = at(optional + 48, 4);
  pe.win32_version = at(optional + 52, 4);
  pe.image_size = at(optional + 56, 4);
  pe.headers_size = at(optional + 60, 4);
  pe.checksum = at(optional + 64, 4);
  pe.subsystem = at(optional + 68, 2);
  pe.dll_characteristics = at(optional + 70, 2);
  // Four eight-byte sizes (stack reserve and commit, heap reserve and commit) are ORed together:
  // the result is zero only if all four are.
  for (unsigned i = 0; i < 4; ++i) pe.stack_and_heap_sizes |= at(optional + 72 + 8 * i, 8);
  pe.loader_flags = at(optional + 104, 4);
  pe.directory_count = at(optional + 108, 4);
  // The count comes from the file. Six directories of 8 bytes after the 112 fixed bytes make 160 =
  // 0xa0, the SizeOfOptionalHeader that the header test expects.
  for (uint64_t i = 0; i < pe.directory_count; ++i)
    pe.directories.push_back({at(optional + 112 + 8 * i, 4), at(optional + 116 + 8 * i, 4)});
  // The table is found through SizeOfOptionalHeader, as firmware finds it, so a wrong size there
  // shows up as garbled sections. With 0x58 + 0xa0 the rows start at 0xf8, and four rows of 40
  // bytes end at 0x198.
  for (uint64_t i = 0, row = optional + pe.optional_header_size; i < pe.section_count; ++i, row += 40) {
    section_header s{};
    // A name of eight characters fills its field and has no terminating zero, so the loop needs
    // both conditions to stop.
    for (unsigned c = 0; c < 8 && file.at(row + c); ++c) s.name += char(file[row + c]);
    s.virtual_size = at(row + 8, 4);
    s.virtual_address = at(row + 12, 4);
    s.raw_size = at(row + 16, 4);
    s.raw_offset = at(row + 20, 4);
    s.relocations_offset = at(row + 24, 4);
    s.line_numbers_offset = at(row + 28, 4);
    s.relocation_and_line_counts = at(row + 32, 4);
    s.characteristics = at(row + 36, 4);
    pe.sections.push_back(s);
  }
  return pe;
}

// The records of a .compat list up to its kind-0 end: {machine, entry RVA} of each
// kind-1 record, and the offset of the end byte.
struct compat_list {
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  uint64_t end_offset;
};

// Each record starts with a kind byte and a length byte that counts the whole record; a kind-1
// record goes on with a 16-bit machine and a 32-bit entry RVA, 8 bytes in all.
compat_list read_compat_list(const std::vector<uint8_t>& file, const section_header& compat) {
  compat_list list{};
  uint64_t at = compat.raw_offset;
  // Staying within the raw data bounds the walk if the end byte is missing.
  while (at < compat.raw_offset + compat.raw_size && file[at] != 0) {
    const uint64_t length = file[at + 1];
    // A zero length would keep the walk on the same record for ever. Leaving here puts end_offset
    // on a nonzero byte, which the caller's check of the end byte then reports.
    if (length == 0) break;
    // Records of another kind are stepped over by their length and leave no entry.
    if (file[at] == 1) list.entries.push_back({test::le(file, at + 2, 2), test::le(file, at + 4, 4)});
    at += length;
  }
  // A file offset, not one relative to the section: a single 8-byte record at 0x4000 gives 0x4008.
  list.end_offset = at;
  return list;
}

// Parses the headers once for the whole suite; the tests only read the result.
class PeImage : public test::BuiltImage {
 protected:
  static void SetUpTestSuite() {
    // The base's setup has to come first, since it provides the `image` parsed on the next line.
    BuiltImage::SetUpTestSuite();
    pe = parse_pe(image);
  }

  static inline pe_image pe;
};

struct expected_value {
  const char* name;
  uint64_t found;
  uint64_t want;
};

// The failures are non-fatal, so one run reports every wrong field. They all point at this line of
// the source, and only the name tells them apart.
void expect_values(std::initializer_list<expected_value> values) {
  for (const expected_value& v : values) EXPECT_EQ(v.found, v.want) << v.name;
}

// The DOS header leads to the PE headers of an x86-64 EFI application made from
// the loader.
TEST_F(PeImage, HeadersDescribeAnEfiApplicationOfTheLoader) {
  // The loader's symbols count from the start of the part, so a size up to a symbol is the
  // symbol's value and an RVA is part_rva plus that value.
  const uint64_t data_start = symbol("_data_start"), loader_end = symbol("_loader_end");
  expect_values({
      {"MZ", test::le(image, 0, 2), 0x5a4d},
      {"PE signature offset", pe.signature_offset, 0x40},
      {"PE\\0\\0", pe.signature, 0x4550},
      {"Machine", pe.machine, 0x8664},
      {"NumberOfSections", pe.section_count, 4},
      {"TimeDateStamp", pe.time_stamp, 0},
      {"PointerToSymbolTable", pe.symbol_table_offset, 0},
      {"NumberOfSymbols", pe.symbol_count, 1},
      {"SizeOfOptionalHeader", pe.optional_header_size, 0xa0},
      {"Characteristics: executable, line numbers and debug information stripped", pe.characteristics, 0x206},
      // The section table ends where the boot sector's 0xff filler begins.
      {"end of the section table", pe.signature_offset + 24 + pe.optional_header_size + 40 * pe.section_count, 0x198},
      {"Magic PE32+", pe.magic, 0x20b},
      {"MajorLinkerVersion", pe.linker_major, 2},
      {"MinorLinkerVersion", pe.linker_minor, 0x14},
      {"SizeOfCode", pe.code_size, data_start},
      {"SizeOfInitializedData", pe.initialised_data_size, loader_end - data_start},
      {"SizeOfUninitializedData", pe.uninitialised_data_size, 0},
      {"BaseOfCode", pe.base_of_code, part_rva},
      {"ImageBase (position-independent, no relocations)", pe.image_base, 0},
      {"SectionAlignment", pe.section_alignment, 0x1000},
      {"FileAlignment", pe.file_alignment, 0x200},
      {"operating-system version", pe.os_version, 0},
      {"image version 3.0", pe.image_version, 3},
      {"subsystem version", pe.subsystem_version, 0},
      {"Win32VersionValue", pe.win32_version, 0},
      {"SizeOfImage, covering zero-initialised data and page tables", pe.image_size, part_rva + loader_end},
      {"SizeOfHeaders", pe.headers_size, 0x1000},
      {"CheckSum", pe.checksum, 0},
      {"Subsystem: EFI application", pe.subsystem, 10},
      {"DllCharacteristics: NX compatible", pe.dll_characteristics, 0x100},
      {"stack and heap sizes", pe.stack_and_heap_sizes, 0},
      {"LoaderFlags", pe.loader_flags, 0},
  });
  // The count has to be right before the loop means anything: with no directories at all it would
  // pass without a check.
  ASSERT_EQ(pe.directory_count, 6u);
  for (const auto& [rva, size] : pe.directories) EXPECT_TRUE(rva == 0 && size == 0) << "no imports, no relocations";
}

// Each section lies in memory at its file offset, and together they tile the
// image from the headers to SizeOfImage: .text the part up to .data, .data its
// file bytes and then the zero-initialised memory the firmware's loader provides.
TEST_F(PeImage, SectionsTileTheImageEachAtItsFileOffset) {
  struct expected_section {
    const char* name;
    uint64_t characteristics;
  };
  // The flags give each section no more than it needs: .setup and .compat are readable,
  // discardable data, .text is code to read and execute, .data can be read and written. None is
  // both writable and executable, in keeping with the NX-compatible flag.
  const expected_section expected[] = {{".setup", 0x42000040}, {".compat", 0x42000040},
                                       {".text", 0x60000020}, {".data", 0xc0000040}};
  // Fatal, because the loop indexes `expected` by section and the checks after it use sections 2
  // and 3 directly.
  ASSERT_EQ(pe.sections.size(), std::size(expected));
  // Where the next section must begin; the headers take the first page.
  uint64_t next = pe.headers_size;
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const section_header& s = pe.sections[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name, expected[i].name);
    EXPECT_EQ(s.characteristics, expected[i].characteristics);
    EXPECT_EQ(s.virtual_address, s.raw_offset);
    EXPECT_EQ(s.virtual_address, next) << "in order, without gap or overlap";
    EXPECT_EQ(s.virtual_address % pe.section_alignment, 0u);
    EXPECT_EQ(s.raw_size % pe.file_alignment, 0u);
    // Raw data may exceed the virtual size by its padding to 0x200, but must not reach past the
    // section's last page, where the next section begins.
    EXPECT_LE(s.raw_size, round_up(s.virtual_size, pe.section_alignment));
    EXPECT_EQ(s.relocations_offset | s.line_numbers_offset | s.relocation_and_line_counts, 0u);
    // Sections start on page boundaries, so the unused rest of the last page counts as covered:
    // .setup at 0x1000 must round to 0x3000 bytes for .compat to start at 0x4000.
    next = s.virtual_address + round_up(s.virtual_size, pe.section_alignment);
  }
  EXPECT_EQ(next, pe.image_size);

  const section_header& text = pe.sections[2];
  const section_header& data = pe.sections[3];
  const uint64_t data_start = symbol("_data_start");
  EXPECT_EQ(pe.sections[0].virtual_address, 0x1000u);
  EXPECT_EQ(pe.sections[1].virtual_address, 0x4000u);
  EXPECT_EQ(text.virtual_address, part_rva);
  EXPECT_EQ(text.virtual_size, data_start);
  // Equal raw and virtual sizes leave .text no zero-filled tail. Together with the alignment
  // checks above this needs _data_start to lie on a page boundary.
  EXPECT_EQ(text.raw_size, data_start);
  EXPECT_EQ(data.virtual_address, part_rva + data_start);
  // The raw data stops at _file_end, rounded up to the file alignment; the memory from there to
  // the virtual size has no bytes in the file.
  EXPECT_EQ(data.raw_size, round_up(symbol("_file_end") - data_start, 0x200));
  EXPECT_EQ(image.size(), data.raw_offset + data.raw_size) << "the file ends with .data's raw data";

  // The loader's code lies in .text, its initialised data in .data's raw bytes.
  for (const auto& [name, header] : loader->sections()) {
    // Sections that are not loaded have no address to check, and an empty one may sit on a
    // boundary without belonging to either side.
    if (!(header.sh_flags & SHF_ALLOC) || header.sh_size == 0) continue;
    const uint64_t start = part_rva + header.sh_addr, end = start + header.sh_size;
    if (header.sh_flags & SHF_EXECINSTR) {
      EXPECT_LE(end, text.end()) << name;
    } else if ((header.sh_flags & SHF_WRITE) && header.sh_type != SHT_NOBITS) {
      // The upper bound is where the raw data ends, not data.end(), so that no initialised byte
      // falls into the zero-filled memory. SHT_NOBITS sections are left out above because they
      // have no file bytes; read-only data is not checked here.
      EXPECT_TRUE(start >= data.virtual_address && end <= data.raw_offset + data.raw_size) << name;
    }
  }
}

TEST_F(PeImage, EntryPointIsPeImageEntryInText) {
  const section_header* text = pe.section(".text");
  ASSERT_TRUE(text);
  // The loader ELF gives the expected address, so the test keeps up when the entry moves within
  // the code.
  EXPECT_EQ(pe.entry_point, part_rva + symbol("pe_image_entry"));
  EXPECT_GE(pe.entry_point, text->virtual_address);
  EXPECT_LT(pe.entry_point, text->end());
}

// 32-bit firmware finds its entry through the .compat list, a reader stops at the
// kind-0 byte (the setup program's data follows later in the section).
TEST_F(PeImage, CompatListNamesTheThirtyTwoBitEntry) {
  const section_header* compat = pe.section(".compat");
  const section_header* text = pe.section(".text");
  ASSERT_TRUE(compat && text);
  compat_list list = read_compat_list(image, *compat);
  // Fatal, since the lines below read entry 0; a second entry would fail as well.
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].first, 0x014cu) << "32-bit x86";
  EXPECT_EQ(list.entries[0].second, part_rva + symbol("compat_pe_entry32"));
  EXPECT_GE(list.entries[0].second, text->virtual_address);
  EXPECT_LT(list.entries[0].second, text->end());
  // The section starts at 0x4000 and its one record is 8 bytes long.
  EXPECT_EQ(list.end_offset, 0x4008u);
  EXPECT_EQ(image.at(list.end_offset), 0) << "the list ends with a kind-0 byte";
}

// A loader whose UEFI entries are missing or misplaced is refused, naming the
// symbol, and nothing is written.
TEST(ImageCommand, LoaderUefiEntriesAreChecked) {
  // Each case changes only symbol names in a copy of the loader, leaving its code and data as they
  // were. Exchanging two names moves an entry to the other symbol's address: handover_entry64 to
  // that of pe_image_entry, or compat_pe_entry32 to that of firmware_is_64bit, which lies outside
  // the code.
  struct entry_case {
    const char* name;
    const char* objcopy_options;
    // The expected message is split in two because the addresses printed between the parts change
    // with each build of the loader.
    const char* complaint;  // right after the file name
    const char* detail;     // further on in the line
  } cases[] = {
      {"missing", "--redefine-sym handover_entry64=renamed_entry", "has no symbol handover_entry64", ""},
      {"handover_apart",
       "--redefine-sym handover_entry64=pe_image_entry --redefine-sym pe_image_entry=handover_entry64",
       "handover_entry64 is at", ", not 0x200 after handover_entry32 ("},
      {"entry_in_data",
       "--redefine-sym compat_pe_entry32=firmware_is_64bit --redefine-sym firmware_is_64bit=compat_pe_entry32",
       "compat_pe_entry32 at", "lies outside the code, which ends at _data_start ("},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied for each case, so an image found at the end can only come from this
    // run.
    std::filesystem::path out = test::fresh_directory("image_entries");
    std::filesystem::path loader_path = out / "loader.elf", image_path = out / "zemri.img";
    test::command_result edit = test::run_command(test::quoted(OBJCOPY_PATH) + " " + c.objcopy_options + " " +
                                                  test::quoted(LOADER_PATH) + " " + test::quoted(loader_path.string()));
    // Without an edited loader mkimage would fail for another reason, so a failed edit ends the
    // test here.
    ASSERT_EQ(edit.exit_status, 0) << edit.output;
    test::command_result result =
        test::run_command(test::quoted(MKIMAGE_PATH) + " image --loader " + test::quoted(loader_path.string()) +
                          " --version v --out " + test::quoted(image_path.string()));
    // Status 1 is a refused input; a wrong command line gives 2.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.output.find("mkimage: " + loader_path.string() + ": " + c.complaint), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(c.detail), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(image_path));
  }
}

}  // namespace

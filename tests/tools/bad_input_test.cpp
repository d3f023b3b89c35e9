// `mkimage payload` on bad kernels made from the good fixture by editing a few
// header bytes: each is refused with one line naming the file and the fault, and
// leaves no output (not even a stale one).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "test_support.h"

namespace {

// Damages copies of a known good kernel and checks that `mkimage payload` refuses them. A table
// row pairs an edit with a regular expression for the expected fault; the parameterised test loads
// the fixture, applies the edit in memory, saves the result and runs the tool against an output
// directory seeded with old files. A last test takes the accepting path instead: it appends an
// empty segment to the same fixture and compares constants in the generated assembly with those of
// the unedited kernel.
const std::filesystem::path good_kernel = std::string(FIXTURE_DIR) + "/good.elf";

// Byte positions inside one section header, added to the position section_header() returns.
// sh_info is 4 bytes wide and the other three are 8; the width given to put() must agree, or
// neighbouring fields change too.
constexpr uint64_t sh_size = 32, sh_info = 44, sh_entsize = 56, sh_offset = 24;
constexpr uint64_t e_phentsize = 0x36, e_phnum = 0x38, e_shoff = 0x28;

// An empty PT_LOAD at 2 MiB-aligned physical address ADDRESS.
Elf64_Phdr empty_segment(uint64_t address) {
  // Both sizes, p_filesz and p_memsz, are 0. The virtual address is the physical one plus the
  // kernel base, modulo 2^64: for 0x80000000 the sum wraps to 0, which is still a multiple of the
  // 0x200000 alignment.
  return {PT_LOAD, PF_R, 0, 0xffffffff80000000ull + address, address, 0, 0, 0x200000};
}

// NAME becomes both a directory name and a test name, so it must be unique in the table and hold
// only letters, digits and underscores.
struct bad_kernel {
  const char* name;
  std::function<void(test::elf_edit&)> edit;  // empty: the path is a directory
  const char* fault;                          // regular expression
};

// The texts depend on the layout of good.elf. Its .rela.data holds 0x30 bytes, two 24-byte
// entries, so a size of 40 is one entry and 16 bytes over. Its section table is 0x280 bytes, ten
// headers of 64, so index 300 names none. Two program headers plus 3509 give 3511, while 0x30000 /
// 56 rounds down to 3510.
const bad_kernel bad_kernels[] = {
    {"rela_entsize_zero", [](test::elf_edit& k) { k.put(k.section_header(".rela.data") + sh_entsize, 8, 0); },
     "relocation section \\.rela\\.data has sh_entsize 0, not 24"},
    {"rela_entsize_not_rela", [](test::elf_edit& k) { k.put(k.section_header(".rela.data") + sh_entsize, 8, 48); },
     "relocation section \\.rela\\.data has sh_entsize 48, not 24"},
    {"rela_size_partial", [](test::elf_edit& k) { k.put(k.section_header(".rela.data") + sh_size, 8, 40); },
     "relocation section \\.rela\\.data has sh_size 0x28, not a whole number of entries"},
    {"rela_info_zero", [](test::elf_edit& k) { k.put(k.section_header(".rela.text") + sh_info, 4, 0); },
     "relocation section \\.rela\\.text has sh_info 0, which names no section"},
    {"rela_info_out_of_range", [](test::elf_edit& k) { k.put(k.section_header(".rela.text") + sh_info, 4, 300); },
     "relocation section \\.rela\\.text has sh_info 300, which names no section"},
    {"rela_beyond_file", [](test::elf_edit& k) { k.put(k.section_header(".rela.data") + sh_offset, 8, 0x7fffffff); },
     "section \\.rela\\.data at 0x7fffffff \\(0x30 bytes\\) lies past the end of the file"},
    {"extended_phnum",
     [](test::elf_edit& k) {
       // With e_phnum set to PN_XNUM, ELF keeps the real count in sh_info of section header 0,
       // which starts at e_shoff. The count is copied first because the next line overwrites it.
       k.put(k.le_at(e_shoff) + sh_info, 4, k.le_at(e_phnum, 2));
       k.put(e_phnum, 2, PN_XNUM);
     },
     "extended program-header numbering"},
    {"more_phdrs_than_the_loader_heap_holds",
     [](test::elf_edit& k) { k.append_program_headers(std::vector<Elf64_Phdr>(3509, Elf64_Phdr{})); },
     "has 3511 program headers; the loader copies them into its 0x30000-byte heap, which holds at most 3510"},
    {"phentsize", [](test::elf_edit& k) { k.put(e_phentsize, 2, 32); }, "e_phentsize is 32, not 56"},
    {"last_bytes_missing", [](test::elf_edit& k) { k.bytes.resize(k.bytes.size() - 10); },
     "truncated: section headers at 0x[0-9a-f]+ \\(0x280 bytes\\) lies past the end of the file"},
    {"first_100_bytes", [](test::elf_edit& k) { k.bytes.resize(100); },
     "truncated: program headers at 0x40 \\(0x70 bytes\\) lies past the end of the file \\(0x64 bytes\\)"},
    {"part_of_elf_header", [](test::elf_edit& k) { k.bytes.resize(30); },
     "truncated: 30 bytes, shorter than the ELF header"},
    {"empty", [](test::elf_edit& k) { k.bytes.clear(); }, "is empty, not an ELF file"},
    {"text", [](test::elf_edit& k) { k.bytes.assign(100, 'x'); }, "not an ELF file\n"},
    {"directory", nullptr, "is a directory, not a file"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// bad_kernel. Without it a failing parameter prints as raw bytes.
void PrintTo(const bad_kernel& c, std::ostream* out) { *out << c.name; }

class BadKernel : public testing::TestWithParam<bad_kernel> {};

TEST_P(BadKernel, IsRefusedByNameAndLeavesNoOutput) {
  const bad_kernel& c = GetParam();
  std::filesystem::path dir = test::fresh_directory(std::string("bad_kernel_") + c.name);
  std::filesystem::path kernel = dir / "kernel.elf";
  if (c.edit) {
    test::elf_edit edit = test::edit_elf(good_kernel);
    c.edit(edit);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the tool opens it.
    std::ofstream(kernel, std::ios::binary)
        .write(reinterpret_cast<const char*>(edit.bytes.data()), static_cast<std::streamsize>(edit.bytes.size()));
  } else {
    std::filesystem::create_directory(kernel);
  }
  std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  // Planted so that an early exit which merely writes nothing still fails the test: the tool has
  // to delete both.
  std::ofstream(out / "payload.bin") << "stale";
  std::ofstream(out / "payload.S") << "stale";

  test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " payload --kernel " +
                                                  test::quoted(kernel.string()) + " --out-dir " +
                                                  test::quoted(out.string()));
  test::expect_one_fault(result, kernel.string(), c.fault);
  EXPECT_TRUE(test::directory_entries(out).empty())
      << "left behind: " << testing::PrintToString(test::directory_entries(out));
}

INSTANTIATE_TEST_SUITE_P(Edits, BadKernel, testing::ValuesIn(bad_kernels),
                         [](const testing::TestParamInfo<bad_kernel>& info) { return std::string(info.param.name); });

// Returns the text of payload.S, or an empty string if the run failed. EXPECT is used because
// ASSERT needs a function returning void.
std::string payload_assembly_for(const std::filesystem::path& kernel, const std::string& name) {
  std::filesystem::path out = test::fresh_directory(name);
  test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " payload --kernel " +
                                                  test::quoted(kernel.string()) + " --out-dir " +
                                                  test::quoted(out.string()));
  EXPECT_EQ(result.exit_status, 0) << result.output;
  return result.exit_status == 0 ? test::read_text(out / "payload.S") : "";
}

// Matches a label line followed by a tab and a .quad, so "kernel_text_size:\n\t.quad 0x2000" gives
// "0x2000". After a failed search match is empty, and the word "missing" is returned.
std::string loader_constant(const std::string& assembly, const std::string& name) {
  std::smatch match;
  std::regex_search(assembly, match, std::regex(name + ":\n\t\\.quad (0x[0-9a-f]+)"));
  return match.size() > 1 ? match[1].str() : "missing";
}

// An empty segment occupies no memory: one far above the kernel changes none of
// the sizes the loader is given.
TEST(EmptySegment, DoesNotCountInTheKernelsSpan) {
  std::string good = payload_assembly_for(good_kernel, "empty_segment_good");
  test::elf_edit edit = test::edit_elf(good_kernel);
  // The segment sits at 2 GiB, so a span that counted it would differ plainly from the good one.
  edit.append_program_headers({empty_segment(0x80000000)});
  std::filesystem::path kernel = test::fresh_directory("empty_segment") / "kernel.elf";
  std::ofstream(kernel, std::ios::binary)
      .write(reinterpret_cast<const char*>(edit.bytes.data()), static_cast<std::streamsize>(edit.bytes.size()));
  std::string with_empty = payload_assembly_for(kernel, "empty_segment_out");
  for (const char* name : {"kernel_image_span", "kernel_text_size", "relocation_bound"})
    EXPECT_EQ(loader_constant(with_empty, name), loader_constant(good, name)) << name;
}

}  // namespace

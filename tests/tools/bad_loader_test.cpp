// `mkimage image` on loader files with edited headers: the section headers must
// agree with the file and with the program headers, or no image is made (and an
// existing one is removed, so nothing stale looks current).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "test_support.h"

namespace {

// Corrupts the section headers of the real loader ELF and checks that `mkimage image` turns the
// result down. As each table row is run, the loader is edited in memory, saved to a new directory
// next to an old image, and passed to the tool; afterwards the directory may hold the loader
// alone. A separate test covers an output path that is itself a directory, which has to be refused
// but not removed.
constexpr uint64_t sh_addr = 16, sh_offset = 24;

struct bad_loader {
  const char* name;
  std::function<void(test::elf_edit&)> edit;  // empty: the path is a directory
  const char* fault;                          // regular expression
};

// FIELD must be an 8-byte one. BY is converted to unsigned before the addition, which wraps modulo
// 2^64, so -8 lowers the stored value by 8.
void move_section(test::elf_edit& loader, const char* section, uint64_t field, int64_t by) {
  uint64_t at = loader.section_header(section) + field;
  loader.put(at, 8, loader.le_at(at) + by);
}

// The first two rows change an offset or an address but not both, so the section no longer fits
// the address-to-offset mapping of its PT_LOAD. The .data row borrows the offset of .symtab, a
// table no segment loads. Cutting a single byte is enough for the truncation row, since the fault
// names the section headers, which that byte belongs to.
const bad_loader bad_loaders[] = {
    {"text_offset_moved", [](test::elf_edit& l) { move_section(l, ".text", sh_offset, 0x40); },
     "section \\.text at 0x[0-9a-f]+ \\(file offset 0x[0-9a-f]+\\) is not where its PT_LOAD places those bytes"},
    {"rodata_address_moved", [](test::elf_edit& l) { move_section(l, ".rodata", sh_addr, -8); },
     "section \\.rodata at 0x[0-9a-f]+ \\(file offset 0x[0-9a-f]+\\) is not where its PT_LOAD places those bytes"},
    {"data_outside_segments",
     [](test::elf_edit& l) { l.put(l.section_header(".data") + sh_offset, 8, l.le_at(l.section_header(".symtab") + sh_offset)); },
     "section \\.data \\(file offset 0x[0-9a-f]+, 0x[0-9a-f]+ bytes\\) lies in no PT_LOAD segment's file bytes"},
    {"payload_beyond_file", [](test::elf_edit& l) { l.put(l.section_header(".payload") + sh_offset, 8, 0xffffff00); },
     "section \\.payload at 0xffffff00 \\(0x[0-9a-f]+ bytes\\) lies past the end of the file"},
    {"last_bytes_missing", [](test::elf_edit& l) { l.bytes.resize(l.bytes.size() - 1); },
     "truncated: section headers"},
    {"directory", nullptr, "is a directory, not a file"},
};

void PrintTo(const bad_loader& c, std::ostream* out) { *out << c.name; }

class BadLoader : public testing::TestWithParam<bad_loader> {};

TEST_P(BadLoader, IsRefusedByNameAndLeavesNoImage) {
  const bad_loader& c = GetParam();
  std::filesystem::path dir = test::fresh_directory(std::string("bad_loader_") + c.name);
  std::filesystem::path loader = dir / "loader.elf";
  // A row with nullptr holds an empty function, which tests false; the loader path is then made a
  // directory.
  if (c.edit) {
    test::elf_edit edit = test::edit_elf(LOADER_PATH);
    c.edit(edit);
    std::ofstream(loader, std::ios::binary)
        .write(reinterpret_cast<const char*>(edit.bytes.data()), static_cast<std::streamsize>(edit.bytes.size()));
  } else {
    std::filesystem::create_directory(loader);
  }
  // The image shares the loader's directory, so one listing at the end shows leftovers of either
  // kind, the old image or a temporary file.
  std::filesystem::path image = dir / "out.img";
  std::ofstream(image) << "stale";

  test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " image --loader " +
                                                  test::quoted(loader.string()) + " --version v --out " +
                                                  test::quoted(image.string()));
  test::expect_one_fault(result, loader.string(), c.fault);
  // An exact list also proves that the refused input was not deleted along with the stale image.
  EXPECT_EQ(test::directory_entries(dir), std::vector<std::string>{"loader.elf"});
}

// The generator puts the row's name into the test name in place of an index, so adding a row does
// not rename the others.
INSTANTIATE_TEST_SUITE_P(Edits, BadLoader, testing::ValuesIn(bad_loaders),
                         [](const testing::TestParamInfo<bad_loader>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Clearing a stale output must stop at plain files: a directory at that path could hold other
// work.
TEST(ImageOutput, ThatIsADirectoryIsRefusedAndKept) {
  std::filesystem::path out = test::fresh_directory("image_out_directory") / "out.img";
  std::filesystem::create_directory(out);
  test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " image --loader " +
                                                  test::quoted(LOADER_PATH) + " --version v --out " +
                                                  test::quoted(out.string()));
  // The loader is good here, so the fault line has to name the output path.
  test::expect_one_fault(result, out.string(), "is a directory, not a file");
  EXPECT_TRUE(std::filesystem::is_directory(out));
}

}  // namespace

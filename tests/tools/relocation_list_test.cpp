// `mkimage payload` on the test kernel, decoded and checked against the kernel's
// relocations as read here independently: stream = ELF file + relocation list,
// the list's layout, and the loader constants in payload.S.
#include <gtest/gtest.h>
#include <zstd.h>

#include <map>
#include <regex>
#include <set>

#include "test_support.h"

namespace {

// The physical address of the kernel's first byte. Subtracting it from a p_paddr gives an offset
// into the kernel image.
constexpr uint64_t load_address = 0x1000000;
// Added to a sign-extended site word this gives an offset into the image: the link address
// 0xffffffff81000000 has the low word 0x81000000, which is -0x7f000000 as a signed number.
constexpr int64_t relocation_bias = 0x7f000000;

uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The cast to int32_t has to come before the widening, or the word would count as a large positive
// number. 0x81000010 becomes -0x7efffff0, and with the bias 0x10.
int64_t site_offset(uint32_t word) { return static_cast<int64_t>(static_cast<int32_t>(word)) + relocation_bias; }

// The low 32 bits of each site's virtual address, ascending within each group.
struct site_words {
  std::vector<uint32_t> sites64, sites32;
};

// Absolute 64- and 32-bit fields in allocated sections that refer to symbols in
// sections, straight from the relocation sections.
site_words relocations_of(const test::elf_image& kernel) {
  // The sets give ascending order and drop duplicates, which is also the form demanded of the list
  // in the payload.
  std::set<uint32_t> sites64, sites32;
  // sections() has a placeholder at index 0, so an ELF section number such as sh_info can be used
  // as an index directly.
  auto sections = kernel.sections();
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(kernel.elf.get(), scn));) {
    GElf_Shdr rela;
    gelf_getshdr(scn, &rela);
    // For relocations sh_info is the section they apply to. Those for sections that are not
    // loaded, such as debug information, have no site in memory.
    if (rela.sh_type != SHT_RELA || !(sections.at(rela.sh_info).second.sh_flags & SHF_ALLOC)) continue;
    Elf_Data* entries = elf_getdata(scn, nullptr);
    // sh_link names the symbol table that the entries' symbol numbers refer to.
    Elf_Data* symbols = elf_getdata(elf_getscn(kernel.elf.get(), rela.sh_link), nullptr);
    for (size_t i = 0; i < rela.sh_size / rela.sh_entsize; ++i) {
      GElf_Rela entry;
      GElf_Sym symbol;
      gelf_getrela(entries, static_cast<int>(i), &entry);
      gelf_getsym(symbols, static_cast<int>(GELF_R_SYM(entry.r_info)), &symbol);
      // An absolute symbol keeps its value wherever the kernel is loaded, and an undefined one has
      // no address to adjust.
      if (symbol.st_shndx == SHN_ABS || symbol.st_shndx == SHN_UNDEF) continue;
      uint32_t type = GELF_R_TYPE(entry.r_info);
      // Other types, such as PC-relative ones, are passed over: their value stays right when the
      // site and its target move together.
      if (type == R_X86_64_64) sites64.insert(static_cast<uint32_t>(entry.r_offset));
      // Signed and unsigned 32-bit fields need the same addition and share a group.
      if (type == R_X86_64_32 || type == R_X86_64_32S) sites32.insert(static_cast<uint32_t>(entry.r_offset));
    }
  }
  return {{sites64.begin(), sites64.end()}, {sites32.begin(), sites32.end()}};
}

// Runs mkimage once and decodes its payload for all the tests, which only read the shared members.
class TestKernelPayload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_dir = test::fresh_directory("test_kernel_payload");
    test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " payload --kernel " +
                                                    test::quoted(TEST_KERNEL_PATH) + " --out-dir " +
                                                    test::quoted(out_dir.string()));
    ASSERT_EQ(result.exit_status, 0) << result.output;
    payload = test::read_bytes(out_dir / "payload.bin");
    kernel_file = test::read_bytes(TEST_KERNEL_PATH);

    // The payload has a length word after the frame, and ZSTD_decompress needs the exact size of
    // the frame without it.
    frame_size = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    ASSERT_FALSE(ZSTD_isError(frame_size));
    // The frame itself does not record its content size, so the buffer is sized by the payload's
    // last four bytes.
    decompressed_length = test::le(payload, payload.size() - 4, 4);
    stream.resize(decompressed_length);
    size_t decoded = ZSTD_decompress(stream.data(), stream.size(), payload.data(), frame_size);
    ASSERT_FALSE(ZSTD_isError(decoded)) << ZSTD_getErrorName(decoded);
    // A stream longer than the length word is a decoding error above; a shorter one is caught
    // here.
    ASSERT_EQ(decoded, decompressed_length);
  }

  static inline std::filesystem::path out_dir;
  static inline std::vector<uint8_t> payload, kernel_file, stream;
  static inline size_t frame_size;
  static inline uint64_t decompressed_length;
};

TEST_F(TestKernelPayload, IsOneFrameOfTheAgreedShapeAndALengthWord) {
  EXPECT_EQ(test::le(payload, 0, 4), 0xfd2fb528u);
  EXPECT_EQ(payload[4], 0x04) << "frame header descriptor: checksum, no content size, no dictionary id";
  // The upper five bits are 17 and the exponent is 10 more, 27; the lower three bits are zero and
  // add nothing to 2^27.
  EXPECT_EQ(payload[5], 0x88) << "window descriptor: 2^27";
  EXPECT_EQ(frame_size + 4, payload.size()) << "nothing but the length word after the frame";
}

TEST_F(TestKernelPayload, StreamIsTheKernelFileFollowedByItsRelocationList) {
  ASSERT_GT(stream.size(), kernel_file.size());
  ASSERT_TRUE(std::equal(kernel_file.begin(), kernel_file.end(), stream.begin()));
  // Whole words only, so the loop below ends exactly at the end of the stream.
  ASSERT_EQ((stream.size() - kernel_file.size()) % 4, 0u);

  std::vector<uint32_t> words;
  for (size_t at = kernel_file.size(); at < stream.size(); at += 4) words.push_back(test::le(stream, at, 4));
  ASSERT_EQ(words.at(0), 0u) << "the list starts with the 0 word that ends the loader's backward walk";
  // The search skips word 0, which is itself 0. From [0, a, b, 0, c] the groups are {a, b} and
  // {c}.
  auto separator = std::find(words.begin() + 1, words.end(), 0u);
  ASSERT_NE(separator, words.end()) << "no 0 word between the groups";
  site_words list{{words.begin() + 1, separator}, {separator + 1, words.end()}};
  EXPECT_TRUE(std::is_sorted(list.sites64.begin(), list.sites64.end()));
  EXPECT_TRUE(std::is_sorted(list.sites32.begin(), list.sites32.end()));

  test::elf_image kernel = test::open_elf(TEST_KERNEL_PATH);
  site_words expected = relocations_of(kernel);
  // The expected words come from sets, so equality also rules out a site listed twice, which would
  // be relocated twice.
  EXPECT_EQ(list.sites64, expected.sites64);
  EXPECT_EQ(list.sites32, expected.sites32);

  // The test kernel has both kinds of site in both segments, one at its first
  // byte and one in its last four bytes.
  uint64_t image_end = 0;
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  for (const GElf_Phdr& phdr : kernel.program_headers())
    if (phdr.p_type == PT_LOAD) {
      segments.emplace_back(phdr.p_paddr - load_address, phdr.p_paddr - load_address + phdr.p_memsz);
      image_end = std::max(image_end, phdr.p_paddr - load_address + phdr.p_memsz);
    }
  ASSERT_GE(segments.size(), 2u);
  for (const auto& [start, end] : segments) {
    // A site outside the image can have a negative offset, so the bounds are cast to signed;
    // compared as unsigned, it would count as a huge offset.
    auto inside = [start = start, end = end](uint32_t word) {
      return site_offset(word) >= int64_t(start) && site_offset(word) < int64_t(end);
    };
    EXPECT_TRUE(std::any_of(list.sites64.begin(), list.sites64.end(), inside)) << "segment at " << start;
    EXPECT_TRUE(std::any_of(list.sites32.begin(), list.sites32.end(), inside)) << "segment at " << start;
  }
  // front() and back() below need a site in each group.
  ASSERT_FALSE(list.sites64.empty());
  ASSERT_FALSE(list.sites32.empty());
  EXPECT_EQ(site_offset(list.sites64.front()), 0);
  // A 32-bit field in the last four bytes is the highest one that fits, exactly at the
  // relocation_bound that payload.S gives the loader.
  EXPECT_EQ(site_offset(list.sites32.back()), int64_t(image_end - 4));
}

TEST_F(TestKernelPayload, AssemblyCarriesThePayloadAndMatchingLoaderConstants) {
  std::string text = test::read_text(out_dir / "payload.S");
  std::smatch match;
  // The lazy group lets other directives stand between the section's start and the label; the
  // capture is the path given to .incbin.
  ASSERT_TRUE(std::regex_search(text, match, std::regex("\\.section \\.payload, *\"a\"\n\t\\.globl payload\n\t\\.hidden payload\n(?:.*\n)*?payload:\n\t\\.incbin \"([^\"]+)\"")))
      << text;
  EXPECT_EQ(match[1].str(), (out_dir / "payload.bin").string());
  EXPECT_NE(text.find(".section .rodata.loader_constants"), std::string::npos);
  EXPECT_NE(text.find(".section .note.GNU-stack, \"\", @progbits"), std::string::npos);

  std::map<std::string, uint64_t> constants;
  // A match takes the newline before the label and the one after the value, so another line has to
  // stand between two constants for both to be found.
  std::regex constant("\n([a-z_0-9]+):\n\t\\.quad (0x[0-9a-f]+)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
    std::string name = (*it)[1];
    constants[name] = std::stoull((*it)[2], nullptr, 16);
    EXPECT_NE(text.find("\t.globl " + name + "\n\t.hidden " + name + "\n"), std::string::npos) << name;
  }

  test::elf_image kernel = test::open_elf(TEST_KERNEL_PATH);
  // Both are ends relative to the load address: the first over all PT_LOAD segments, the second
  // over the executable ones. They use p_memsz, so zero-initialised memory counts.
  uint64_t image_end = 0, text_end = 0;
  for (const GElf_Phdr& phdr : kernel.program_headers()) {
    if (phdr.p_type != PT_LOAD) continue;
    image_end = std::max(image_end, phdr.p_paddr + phdr.p_memsz - load_address);
    if (phdr.p_flags & PF_X) text_end = std::max(text_end, phdr.p_paddr + phdr.p_memsz - load_address);
  }
  std::optional<GElf_Shdr> init_text = kernel.section(".init.text");
  ASSERT_TRUE(init_text);
  // The image span is rounded to 4 KiB pages and the text size to 2 MiB: a text_end of 0x234567
  // gives 0x400000. The .init.text offset counts from the link address of the kernel's first byte.
  std::map<std::string, uint64_t> expected = {
      {"payload_length", payload.size()},
      {"decompressed_length", decompressed_length},
      {"kernel_image_span", round_up(image_end, 0x1000)},
      {"kernel_text_size", round_up(text_end, 0x200000)},
      {"kernel_inittext_offset", init_text->sh_addr - 0xffffffff81000000ull},
      {"kernel_inittext_size", round_up(init_text->sh_size, 0x1000)},
      {"relocation_bound", image_end - 4},
  };
  // Comparing whole maps also fails on a constant that is missing, or on an additional one.
  EXPECT_EQ(constants, expected);
  EXPECT_GT(image_end, 0x200000u) << "the test kernel's first segment is to be larger than 2 MiB";
}

}  // namespace

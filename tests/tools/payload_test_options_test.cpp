// The test-only switches of `mkimage payload`: each lets one kind of kernel
// through that the loader must then refuse by its own checks, and nothing more.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>

#include "test_support.h"

namespace {

struct packed {
  test::command_result result;
  std::vector<uint8_t> stream;  // the decoded payload; empty after a refusal
  std::string assembly;         // payload.S
};

// payload.S of a --raw-kernel payload marks it, so that `mkimage image` lets it by.
bool marked_raw(const packed& p) {
  return p.assembly.find(".set mkimage_raw_kernel_payload, 1") != std::string::npos;
}

packed pack(const std::string& kernel, const std::string& switches, const std::string& name) {
  std::filesystem::path out = test::fresh_directory(name);
  packed p{test::run_command(test::quoted(MKIMAGE_PATH) + " payload --kernel " + test::quoted(kernel) + " " +
                             switches + " --out-dir " + test::quoted(out.string())),
           {}};
  if (p.result.exit_status != 0) return p;
  p.assembly = test::read_text(out / "payload.S");
  std::vector<uint8_t> payload = test::read_bytes(out / "payload.bin");
  p.stream.resize(test::le(payload, payload.size() - 4, 4));
  size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  size_t decoded = ZSTD_decompress(p.stream.data(), p.stream.size(), payload.data(), frame);
  EXPECT_EQ(decoded, p.stream.size()) << ZSTD_getErrorName(decoded);
  return p;
}

TEST(PayloadTestOptions, AllowUnalignedSegmentsSkipsOnlyTheAlignmentCheck) {
  const std::string aligned_4k = std::string(FIXTURE_DIR) + "/aligned_4k.elf";
  packed p = pack(aligned_4k, "--allow-unaligned-segments", "unaligned_allowed");
  ASSERT_EQ(p.result.exit_status, 0) << p.result.output;
  // The kernel file is packed unchanged, its 4 KiB alignment included.
  std::vector<uint8_t> kernel = test::read_bytes(aligned_4k);
  ASSERT_GT(p.stream.size(), kernel.size());
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), p.stream.begin()));
  EXPECT_EQ(test::open_elf(aligned_4k).program_headers().at(0).p_align, 0x1000u);
  EXPECT_FALSE(marked_raw(p));

  // Every other check still holds.
  packed refused = pack(std::string(FIXTURE_DIR) + "/zero_filled_tail.elf", "--allow-unaligned-segments",
                        "unaligned_allowed_other_fault");
  EXPECT_EQ(refused.result.exit_status, 1);
  EXPECT_NE(refused.result.output.find("p_filesz 0xc != p_memsz 0x4c"), std::string::npos) << refused.result.output;
}

TEST(PayloadTestOptions, RawKernelPacksTheFileAsItIsWithAnEmptyRelocationList) {
  std::filesystem::path file = test::fresh_directory("raw_kernel_input") / "not_elf.txt";
  const std::string text = "no ELF header here, only text\n";
  std::ofstream(file) << text;

  packed p = pack(file.string(), "--raw-kernel", "raw_kernel");
  ASSERT_EQ(p.result.exit_status, 0) << p.result.output;
  std::vector<uint8_t> expected(text.begin(), text.end());
  expected.resize(expected.size() + 8, 0);  // [0][no 64-bit sites][0][no 32-bit sites]
  EXPECT_EQ(p.stream, expected);
  EXPECT_TRUE(marked_raw(p));
}

TEST(PayloadTestOptions, SwitchesTakeNoValueAndMayNotRepeat) {
  for (const char* arguments : {"payload --kernel x --out-dir y --raw-kernel --raw-kernel",
                                "payload --kernel x --out-dir y --allow-unaligned-segments yes",
                                "image --loader x --version v --out y --raw-kernel"}) {
    test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " " + arguments);
    EXPECT_EQ(result.exit_status, 2) << arguments;
  }
}

}  // namespace

// `mkimage payload` on fixture kernels: every fault ends in one line naming the
// file and the fault, a non-zero exit and no output file (not even a stale one).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "test_support.h"

namespace {

// Runs `mkimage payload` on prebuilt fixture kernels, each with a fault that comes from how it was
// built, and checks the tool's behaviour as a command. A table row joins a fixture file with a
// pattern for its fault; the parameterised test expects exit status 1, a single line and an
// emptied output directory. Two plain tests complete the contract: a good kernel gives silence and
// exactly two files, and wrong arguments give status 2 with a usage text.
struct rejection_case {
  const char* fixture;
  const char* fault;  // regular expression
};

// The patterns are searched for within the line, so they quote just its telling part. A distance
// from moving code to an absolute symbol changes when the kernel moves, which is why the
// PC-relative row is a fault. In the zero-filled row, 0x4c - 0xc leaves 64 bytes of memory with no
// file bytes behind them. In the reordered row, copying the earlier segment would overwrite a
// later one before it is read.
const rejection_case rejection_cases[] = {
    {"elf32.elf", "not an ELF64 file"},
    {"kernel.o", "not an executable \\(e_type 1"},
    {"aligned_4k.elf", "PT_LOAD \\(program header 0\\) has p_align 0x1000, not a multiple of 2 MiB"},
    {"no_relocations.elf", "no relocation sections .*--emit-relocs"},
    {"narrow_field.elf", "R_X86_64_16 at 0x[0-9a-f]+ \\(in \\.data\\) against fixture_entry cannot be expressed"},
    {"pc_relative_to_absolute.elf",
     "R_X86_64_PC32 at 0x[0-9a-f]+ \\(in \\.text\\) against fixture_absolute cannot be expressed"},
    {"zero_filled_tail.elf", "p_filesz 0xc != p_memsz 0x4c"},
    {"reordered.elf", "program header 1\\)'s file bytes lie inside the destination of the earlier PT_LOAD"},
    {"virtual_entry.elf", "entry point 0xffffffff81000000 is not a physical address"},
};

void PrintTo(const rejection_case& c, std::ostream* out) { *out << c.fixture; }

class PayloadRejection : public testing::TestWithParam<rejection_case> {};

TEST_P(PayloadRejection, FailsWithOneLineAndLeavesNoOutput) {
  const rejection_case& c = GetParam();
  std::string fixture = std::string(FIXTURE_DIR) + "/" + c.fixture;
  std::filesystem::path out = test::fresh_directory(std::string("rejects_") + c.fixture);
  // Outputs of an earlier good run must not survive a failed one.
  std::ofstream(out / "payload.bin") << "stale";
  std::ofstream(out / "payload.S") << "stale";

  test::command_result result =
      test::run_command(test::quoted(MKIMAGE_PATH) + " payload --kernel " + test::quoted(fixture) + " --out-dir " +
                        test::quoted(out.string()));
  EXPECT_EQ(result.exit_status, 1) << result.output;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(result.output.rfind("mkimage: " + fixture + ": ", 0), 0u) << result.output;
  EXPECT_TRUE(std::regex_search(result.output, std::regex(c.fault))) << result.output;
  // Counts line ends, so a second message fails the test, and so does a line without its newline.
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
  EXPECT_TRUE(test::directory_entries(out).empty()) << "left behind: " << testing::PrintToString(test::directory_entries(out));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PayloadRejection, testing::ValuesIn(rejection_cases),
                         [](const testing::TestParamInfo<rejection_case>& info) {
                           std::string name = info.param.fixture;
                           // Test names may not contain dots, so "elf32.elf" becomes "elf32_elf".
                           // The cast matters because isalnum is undefined for negative char
                           // values.
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(PayloadCommand, MinimalKernelGivesBothOutputsAndNoTemporaries) {
  std::filesystem::path out = test::fresh_directory("accepts_minimal");
  test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " payload --kernel " +
                                                  test::quoted(std::string(FIXTURE_DIR) + "/good.elf") +
                                                  " --out-dir " + test::quoted(out.string()));
  ASSERT_EQ(result.exit_status, 0) << result.output;
  // Success prints nothing, so any output at all counts as a failure.
  EXPECT_EQ(result.output, "");
  // The exact list rules out temporary files. Capital S sorts before b, hence the order.
  EXPECT_EQ(test::directory_entries(out), (std::vector<std::string>{"payload.S", "payload.bin"}));
}

TEST(PayloadCommand, UsageErrorsExitWithStatus2) {
  // Covers no command, absent options, an unknown option, an image call without --version and an
  // unknown command. The file x need not exist, as the arguments are refused with status 2 and not
  // the 1 of a bad input.
  for (const char* arguments : {"", "payload", "payload --kernel x", "payload --kernel x --out-dir y --extra z",
                                "image --loader x --out y", "frobnicate --kernel x --out-dir y"}) {
    test::command_result result = test::run_command(test::quoted(MKIMAGE_PATH) + " " + arguments);
    EXPECT_EQ(result.exit_status, 2) << arguments;
    EXPECT_NE(result.output.find("usage:"), std::string::npos) << arguments;
  }
}

}  // namespace

/*
 * Checks the command-line scanners at two levels: the scan functions, which take a raw address,
 * and the find functions, which take the address from the boot block that a global pointer names.
 * Tables cover matching rules, and the remaining tests cover memory limits by placing text against
 * an inaccessible page, so an overrun crashes instead of passing unnoticed. The two lookups differ
 * on purpose: a value comes from the last occurrence and yields its length, a word from the first
 * and yields its position. Tests that use the block set the global pointer themselves.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "boot/boot_params.h"
#include "command_line_memory.h"
#include "decompressor/command_line.h"

namespace {

using test::address_of;

// Fill byte for buffers before a call. No expected value contains it, so finding it afterwards
// shows that nothing was written there.
constexpr char untouched = '#';

struct value_case {
  const char* name;
  std::string command_line;
  const char* option;
  // Signed like the scanner's parameter, so that the table can pass negative sizes.
  int32_t size;
  // Full length of the value found, even if less was copied; -1 when the option is absent.
  int result;
  std::string buffer;  // the bytes up to the NUL; unchecked for size <= 0
};

// An option matches only at the start of a word and directly before '='. Bytes up to 0x20 separate
// words, while 0xa0 and 0xff belong to them. The result shows callers that a value was cut: forty
// bytes into a 19-byte buffer give 40, with 18 bytes and the NUL stored.
TEST(ScanOptionValue, Table) {
  const std::string forty(40, 'v');
  const value_case cases[] = {
      {"last occurrence wins", "a=first b=2 a=second", "a", 16, 6, "second"},
      {"shorter later value", "a=12345 a=9", "a", 16, 1, "9"},
      {"value cut to the buffer", "opt=" + forty, "opt", 19, 40, forty.substr(0, 18)},
      {"value fits exactly", "opt=abc", "opt", 4, 3, "abc"},
      {"one-byte buffer", "opt=abc", "opt", 1, 3, ""},
      {"empty value", "opt= x", "opt", 8, 0, ""},
      {"absent option", "quiet", "opt", 8, -1, ""},
      {"empty command line", "", "opt", 8, -1, ""},
      {"longer word", "optx=1", "opt", 8, -1, ""},
      {"name without '='", "opt", "opt", 8, -1, ""},
      {"name as a word of its own", "opt =1", "opt", 8, -1, ""},
      {"name later in a word", "xopt=1 no-opt=2", "opt", 8, -1, ""},
      {"option text longer than the word", "op=1", "opt", 8, -1, ""},
      {"quote is part of the value", "console=\"a b\"", "console", 16, 2, "\"a"},
      {"control bytes separate words", "a=1\tb=2\x01" "c=3\x1f" "d", "c", 8, 1, "3"},
      {"'=' inside the option text", "a=b=c", "a=b", 8, 1, "c"},
      {"second '=' belongs to the value", "a=b=c", "a", 8, 3, "b=c"},
      {"high bytes are word bytes", "a=\xa0\xff", "a", 8, 2, "\xa0\xff"},
      {"leading separators", "  \t\n a=1", "a", 8, 1, "1"},
      {"size 0", "a=123", "a", 0, 3, ""},
      {"negative size", "a=123", "a", -5, 3, ""},
  };
  for (const value_case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    std::memset(buffer, untouched, sizeof buffer);
    EXPECT_EQ(boot::scan_option_value(address_of(c.command_line.c_str()), c.option, buffer, c.size), c.result);
    if (c.size > 0) {
      // Also checks the terminator: without a NUL the string would run on into the fill bytes. An
      // absent option must leave an empty string here.
      EXPECT_EQ(std::string(buffer), c.buffer);
    } else {
      EXPECT_EQ(buffer[0], untouched);  // no room even for the NUL
    }
  }
}

// Address 0 means no command line. The result is -1 as for an absent option, but the buffer is not
// even emptied.
TEST(ScanOptionValue, NoCommandLineLeavesBufferUntouched) {
  char buffer[8];
  std::memset(buffer, untouched, sizeof buffer);
  EXPECT_EQ(boot::scan_option_value(0, "a", buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], untouched);
}

// The repeated option makes the scanner handle one value and then replace it, which must happen in
// the caller's buffer only.
TEST(ScanOptionValue, NeverWritesTheCommandLine) {
  std::string line = "a=1 a=2 b=3";
  const std::string copy = line;
  char buffer[8];
  boot::scan_option_value(address_of(line.c_str()), "a", buffer, sizeof buffer);
  EXPECT_EQ(line, copy);
}

struct word_case {
  const char* name;
  std::string command_line;
  const char* word;
  // Position of the word's first byte counted from 1, so that 0 can mean "not found".
  int result;
};

// Only a whole word counts, and '=' is an ordinary byte of it. In "mem_encrypt=off mem_encrypt=on"
// the first word takes bytes 1 to 15 and the space byte 16, so the second is found at 17.
TEST(ScanOptionWord, Table) {
  const word_case cases[] = {
      {"only word", "nokaslr", "nokaslr", 1},
      {"only with a value", "nokaslr=1", "nokaslr", 0},
      {"first of two", "a nokaslr nokaslr", "nokaslr", 3},
      {"after separators", "  \t quiet", "quiet", 5},
      {"control byte separates", "a\x01quiet", "quiet", 3},
      {"prefix of a word", "nokaslrx", "nokaslr", 0},
      {"suffix of a word", "xnokaslr", "nokaslr", 0},
      {"word with '='", "mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
      {"name of an option=value word", "mem_encrypt=on", "mem_encrypt", 0},
      {"quotes are word bytes", "\"quiet\"", "quiet", 0},
      {"word longer than the line", "no", "nokaslr", 0},
      {"empty command line", "", "quiet", 0},
      {"empty word", "a b", "", 0},
      {"word holding a separator", "a b", "a b", 0},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boot::scan_option_word(address_of(c.command_line.c_str()), c.word), c.result);
  }
}

// -1 sets a missing command line apart from 0, the answer for a word that is not in the line.
TEST(ScanOptionWord, NoCommandLine) { EXPECT_EQ(boot::scan_option_word(0, "quiet"), -1); }

// The scan window ends 64 KiB past the start rounded down to 16 bytes. The
// command lines below run, without a NUL, right up to an inaccessible page at
// that end: a scanner that reads one byte too far faults.
struct ScanWindow : ::testing::Test {
  // The guard is page-aligned, so one window before it is a 16-byte boundary. Starts up to 15
  // bytes past that boundary round down to it, which puts the window's end exactly on the guard.
  test::guarded_region region{2 * boot::command_line_scan_window};

  // The region leaves its base null if the mapping fails; a fatal failure here keeps the test body
  // from running on it.
  void SetUp() override { ASSERT_NE(region.base, nullptr); }

  // A start k bytes past a 16-byte boundary whose window ends at the guard.
  char* window_start(size_t k) const { return region.guard() - boot::command_line_scan_window + k; }

  // Fills from the start to the guard, then lays head over the first bytes and tail over the last.
  // No NUL is added, so only the window's end can stop a scan.
  char* fill_window(size_t k, const std::string& head, const std::string& tail, char filler) {
    char* start = window_start(k);
    size_t length = size_t(region.guard() - start);
    std::memset(start, filler, length);
    std::memcpy(start, head.data(), head.size());
    std::memcpy(region.guard() - tail.size(), tail.data(), tail.size());
    return start;
  }
};

TEST_F(ScanWindow, ValueIsCountedUpToTheWindowEnd) {
  // An aligned start, then the smallest and the largest misalignment.
  for (size_t k : {size_t(0), size_t(1), size_t(15)}) {
    SCOPED_TRACE(k);
    char* start = fill_window(k, "opt=", "", 'v');
    char buffer[64];
    int expected = int(boot::command_line_scan_window - k - 4);  // 65,521 to 65,536 bytes scanned
    EXPECT_EQ(boot::scan_option_value(address_of(start), "opt", buffer, sizeof buffer), expected);
    EXPECT_EQ(std::string(buffer), std::string(63, 'v'));
    // A name that never matches forces the scan through the whole window.
    EXPECT_EQ(boot::scan_option_value(address_of(start), "other", buffer, sizeof buffer), -1);
  }
}

// A word counts only once a separator or NUL after it has been seen. Here that byte would lie past
// the window, so the scanner must give up rather than read it.
TEST_F(ScanWindow, WordEndingAtTheWindowEndDoesNotMatch) {
  for (size_t k : {size_t(0), size_t(15)}) {
    SCOPED_TRACE(k);
    char* start = fill_window(k, "", " nokaslr", ' ');
    EXPECT_EQ(boot::scan_option_word(address_of(start), "nokaslr"), 0);
    EXPECT_EQ(boot::scan_option_word(address_of(start), "nokaslrx"), 0);
  }
}

TEST_F(ScanWindow, WordFollowedBySeparatorInsideTheWindowMatches) {
  char* start = fill_window(3, "", " nokaslr ", 'x');
  // The word's seven letters and the space after it are the last 8 bytes; the final 1 makes the
  // position count from 1. This gives 65536 - 3 - 8 + 1 = 65526.
  int expected = int(boot::command_line_scan_window - 3 - 8 + 1);
  EXPECT_EQ(boot::scan_option_word(address_of(start), "nokaslr"), expected);
}

// A NUL as the last readable byte, with the window reaching far beyond it.
TEST(ScanEnd, NothingIsReadPastTheNul) {
  test::guarded_region region{4096};
  ASSERT_NE(region.base, nullptr);
  // The explicit length 10 takes in the literal's NUL after its nine characters.
  const char* start = region.place_at_end(std::string("a=1 quiet", 10));  // with its NUL
  uint64_t address = address_of(start);
  char buffer[8];
  EXPECT_EQ(boot::scan_option_value(address, "a", buffer, sizeof buffer), 1);
  EXPECT_EQ(boot::scan_option_value(address, "quiet", buffer, sizeof buffer), -1);
  EXPECT_EQ(boot::scan_option_word(address, "quiet"), 5);
  EXPECT_EQ(boot::scan_option_word(address, "qui"), 0);
  // One letter longer than the last word, so the comparison must stop at the NUL instead of going
  // on to the guard page.
  EXPECT_EQ(boot::scan_option_word(address, "quiet2"), 0);
  EXPECT_EQ(boot::scan_option_word(address, "nokaslr"), 0);
}

TEST(ScanEnd, NulRightAfterValueOrSeparator) {
  test::guarded_region region{4096};
  ASSERT_NE(region.base, nullptr);
  for (const char* text : {"a=12", "a=12 ", "x a=12"}) {
    SCOPED_TRACE(text);
    const char* start = region.place_at_end(std::string(text, std::strlen(text) + 1));
    char buffer[8];
    EXPECT_EQ(boot::scan_option_value(address_of(start), "a", buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer), "12");
  }
}

// The block's command line is found through both halves of its address.
struct FindOption : ::testing::Test {
  // Zeroed, so both address halves are 0 until a test sets them, which is the "no command line"
  // state.
  boot::boot_params block{};
  void SetUp() override { boot::boot_params_pointer = &block; }
  void TearDown() override { boot::boot_params_pointer = nullptr; }
};

TEST_F(FindOption, AddressJoinsBothHalves) {
  block.header_copy.cmdline_address = 0x89abcdef;
  block.cmdline_address_high = 0x1234;
  EXPECT_EQ(boot::command_line_address(), 0x0000123489abcdefull);
}

TEST_F(FindOption, ReadsTheBlocksCommandLine) {
  test::guarded_region region{4096};
  ASSERT_NE(region.base, nullptr);
  const char* start = region.place_at_end(std::string("earlyprintk=ttyS1 nokaslr earlyprintk=serial\0", 45));
  // With a mapping below 4 GiB, a reader that dropped the high half would still pass.
  ASSERT_NE(address_of(start) >> 32, 0u) << "the high half of the address is not exercised";
  test::set_command_line(block, address_of(start));

  char buffer[32];
  EXPECT_EQ(boot::find_option_value("earlyprintk", buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer), "serial");
  // "earlyprintk=ttyS1 " takes 18 bytes, so the word begins at position 19.
  EXPECT_EQ(boot::find_option_word("nokaslr"), 19);
  EXPECT_EQ(boot::find_option_word("earlyprintk"), 0);
}

TEST_F(FindOption, NoCommandLine) {
  char buffer[8];
  std::memset(buffer, untouched, sizeof buffer);
  EXPECT_EQ(boot::find_option_value("a", buffer, sizeof buffer), -1);
  EXPECT_EQ(boot::find_option_word("nokaslr"), -1);
  EXPECT_EQ(buffer[0], untouched);
}

// A null block pointer must be noticed before the block is read; the address then counts as 0.
TEST(FindOptionWithoutBlock, CountsAsNoCommandLine) {
  boot::boot_params_pointer = nullptr;
  EXPECT_EQ(boot::command_line_address(), 0u);
  EXPECT_EQ(boot::find_option_word("nokaslr"), -1);
}

}  // namespace

/*
 * Checks the text helpers that take options apart: argument splitting, space skipping, number and
 * size parsing, integer lists, membership in comma lists and the character class table. Most tests
 * are tables that compare both the result and how far the parser moved, since callers continue
 * from that position. Outputs start with values that cannot be mistaken for results, which shows
 * whether a function wrote them or left them alone. The character table is compared entry by entry
 * with ranges listed here.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/char_class.h"
#include "decompressor/option_parse.h"

namespace {

struct next_arg_case {
  const char* name;
  std::string text;
  const char* param;
  const char* value;  // nullptr: no value expected
  const char* rest;   // text at the returned position
};

// The first '=' splits name from value, except as the first byte, where it belongs to the name:
// "=a=b" gives "=a" and "b". Quotes are removed only if they open the argument or the value, and
// spaces inside them do not end it. White space after the argument is skipped, so the returned
// position is the next argument or the NUL.
TEST(NextArg, Table) {
  const next_arg_case cases[] = {
      {"param and value", "a=1 b", "a", "1", "b"},
      {"no '='", "flag next", "flag", nullptr, "next"},
      {"last argument", "flag", "flag", nullptr, ""},
      {"'=' first is part of the name", "=x", "=x", nullptr, ""},
      {"later '=' belongs to the value", "a=b=c", "a", "b=c", ""},
      {"'=' first, then a split", "=a=b", "=a", "b", ""},
      {"empty value", "a= b", "a", "", "b"},
      {"quoted value with a space", "a=\"x y\" next", "a", "x y", "next"},
      {"quoted argument", "\"a=x y\" next", "a", "x y", "next"},
      {"quoted argument without value", "\"x y\"", "x y", nullptr, ""},
      {"empty quoted value", "a=\"\"", "a", "", ""},
      {"unterminated quote runs to the end", "a=\"x y", "a", "x y", ""},
      {"quotes inside an unquoted argument stay", "a\"b\"", "a\"b\"", nullptr, ""},
      {"closing quote of an unquoted value stays", "a=b\"", "a", "b\"", ""},
      {"lone quote", "\"", "", nullptr, ""},
      {"two quotes", "\"\" b", "", nullptr, "b"},
      {"runs of white space skipped", "a \t\n\v\f\r b", "a", nullptr, "b"},
      {"0xa0 is white space", "a\xa0" "b", "a", nullptr, "b"},
      {"control byte is no white space", "a\x01" "b c", "a\x01" "b", nullptr, "c"},
  };
  for (const next_arg_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A writable copy for each case, because name and value come back as NUL-ended strings inside
    // the text.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char* param = nullptr;
    // A non-null start value, so that a null result proves the function stored it.
    char* value = reinterpret_cast<char*>(1);
    char* rest = boot::next_arg(text.data(), &param, &value);
    ASSERT_NE(param, nullptr);
    EXPECT_STREQ(param, c.param);
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_EQ(value, nullptr);
    }
    EXPECT_STREQ(rest, c.rest);
    EXPECT_GE(rest, text.data());
    // The position may reach the NUL but not pass it: for "flag", five bytes with the NUL, the
    // highest allowed index is 4.
    EXPECT_LT(rest, text.data() + text.size());
  }
}

TEST(NextArg, EmptyTextIsReturnedUnchanged) {
  char text[] = "";
  char* param = nullptr;
  // Starts non-null for the same reason: even empty text must clear the value.
  char* value = text;
  EXPECT_EQ(boot::next_arg(text, &param, &value), text);
  EXPECT_EQ(param, text);
  EXPECT_EQ(value, nullptr);
}

// How callers walk a whole line: every argument in turn, the last ending at the NUL.
TEST(NextArg, WalksALine) {
  char text[] = "root=/dev/sda1 quiet  efi=\"debug,nochunk\" mem=4G";
  std::vector<std::string> seen;
  // Works without skipping spaces between calls, as each call returns at the next argument, even
  // after the two spaces behind "quiet".
  for (char* p = boot::skip_spaces(text); *p != '\0';) {
    char* param;
    char* value;
    p = boot::next_arg(p, &param, &value);
    // The bar is added only for a non-null value, so "quiet" without a value would differ from
    // "quiet=".
    seen.push_back(std::string(param) + (value ? "|" + std::string(value) : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"root|/dev/sda1", "quiet", "efi|debug,nochunk", "mem|4G"}));
}

TEST(SkipSpaces, StopsAtFirstNonSpace) {
  const char* texts[] = {"x", "\t\n\v\f\r \xa0x", ""};
  EXPECT_EQ(boot::skip_spaces(texts[0]), texts[0]);
  // All seven leading bytes are white space, including the final 0xa0.
  EXPECT_EQ(boot::skip_spaces(texts[1]), texts[1] + 7);
  EXPECT_EQ(boot::skip_spaces(texts[2]), texts[2]);  // the NUL is no space
  // Byte 0x01 separates words for the command-line scanners but is no space here, so the pointer
  // does not move.
  const char control[] = "\x01 x";
  EXPECT_EQ(boot::skip_spaces(control), control);
}

struct memparse_case {
  const char* text;
  uint64_t value;
  size_t consumed;
};

// A suffix in either case multiplies by a power of 1024, and results that do not fit become
// UINT64_MAX: 15E still fits, 16E would be 2^64. The prefix picks the base, so "010M" is octal, 8
// MiB. Only one suffix letter directly after the digits is taken: "10KB" stops before the B after
// 3 bytes.
TEST(Memparse, Table) {
  const memparse_case cases[] = {
      {"12", 12, 2},
      {"4k", 4096, 2},
      {"4K", 4096, 2},
      {"1m", 1ull << 20, 2},
      {"2G", 2ull << 30, 2},
      {"3t", 3ull << 40, 2},
      {"5P", 5ull << 50, 2},
      {"15E", 15ull << 60, 3},
      {"16E", UINT64_MAX, 3},
      {"17e", UINT64_MAX, 3},
      {"0xffffffffffffffffK", UINT64_MAX, 19},
      {"0x10K", 0x4000, 5},
      {"010M", 8ull << 20, 4},
      {"0K", 0, 2},
      {"10KB", 10240, 3},
      {"K", 0, 0},
      {"", 0, 0},
      {"1x", 1, 1},
      {"7 K", 7, 1},
  };
  for (const memparse_case& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(boot::memparse(c.text, &end), c.value);
    EXPECT_EQ(size_t(end - c.text), c.consumed);
    // The end pointer is optional.
    EXPECT_EQ(boot::memparse(c.text, nullptr), c.value);
  }
}

struct get_option_case {
  const char* text;
  // 0: no number; 1: a number alone; 2: a number whose comma was consumed too; 3: a number before
  // a '-', which is left unread for the caller to treat as a range.
  int result;
  int32_t value;
  size_t consumed;
};

// Values wrap to 32 bits without an error: 4294967295 gives -1 and 4294967296 gives 0. A lone '-'
// is consumed although no number follows, so "-x" returns 0 but moves the position by 1.
TEST(GetOption, Table) {
  const get_option_case cases[] = {
      {"5", 1, 5, 1},
      {"5 x", 1, 5, 1},
      {"5,6", 2, 5, 2},
      {"5-9", 3, 5, 1},
      {"-7", 1, -7, 2},
      {"-7,", 2, -7, 3},
      {"0x10,", 2, 16, 5},
      {"4294967295", 1, -1, 10},
      {"4294967296", 1, 0, 10},
      {"-0x80000000", 1, INT32_MIN, 11},
      {"-x", 0, 0, 1},
      {"x", 0, 0, 0},
      {",", 0, 0, 0},
  };
  for (const get_option_case& c : cases) {
    SCOPED_TRACE(c.text);
    char* position = const_cast<char*>(c.text);
    // Text without a number still stores 0, which this start value makes visible.
    int32_t value = 12345;
    EXPECT_EQ(boot::get_option(&position, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(size_t(position - c.text), c.consumed);

    position = const_cast<char*>(c.text);
    // Without a place for the value, the result and the movement must stay the same.
    EXPECT_EQ(boot::get_option(&position, nullptr), c.result);
    EXPECT_EQ(size_t(position - c.text), c.consumed);
  }
}

// Unlike "x", which stores 0, empty text or a null pointer at either level returns before the
// value is touched.
TEST(GetOption, NothingToReadChangesNothing) {
  char empty[] = "";
  char* position = empty;
  int32_t value = 99;
  EXPECT_EQ(boot::get_option(&position, &value), 0);
  EXPECT_EQ(position, empty);
  EXPECT_EQ(value, 99);

  position = nullptr;
  EXPECT_EQ(boot::get_option(&position, &value), 0);
  EXPECT_EQ(position, nullptr);
  EXPECT_EQ(boot::get_option(nullptr, &value), 0);
  EXPECT_EQ(value, 99);
}

struct get_options_case {
  const char* text;
  // Size of the whole array including ints[0], so at most count - 1 values fit.
  int32_t count;
  std::vector<int32_t> ints;  // ints[0] (how many) and the values
  size_t consumed;
};

// A range is expanded in place: "1-4,7" stores 1, 2, 3, 4, 7 and the number 5. The consumed length
// tells where parsing stopped: with room for two values, "1,2,3" ends after the second comma, at
// 4. The last row's range would hold 2^32 values, so only its first number is kept and the
// position stays at the '-'.
TEST(GetOptions, Table) {
  const get_options_case cases[] = {
      {"1,2,3", 10, {3, 1, 2, 3}, 5},
      {"1-4", 10, {4, 1, 2, 3, 4}, 3},
      {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, 5},
      {"7-5,1", 10, {3, 7, 5, 1}, 5},           // a backward range keeps only its ends
      {"1,x", 10, {1, 1}, 2},
      {"1 2", 10, {1, 1}, 1},
      {"x", 10, {0}, 0},
      {"1,2,3", 3, {2, 1, 2}, 4},               // the array holds count - 1 values
      {"1-100", 4, {3, 1, 2, 3}, 2},            // a range that does not fit fills the array
      {"5", 1, {0}, 0},
      {"-2147483648-2147483647", 10, {1, INT32_MIN}, 11},  // the count would overflow
  };
  for (const get_options_case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    // Two entries more than the largest count, so the slot checked after the values exists in each
    // case.
    std::vector<int32_t> ints(12, 0x5a5a5a5a);
    char* end = boot::get_options(text.data(), c.count, ints.data());
    EXPECT_EQ(size_t(end - text.data()), c.consumed);
    EXPECT_EQ(std::vector<int32_t>(ints.begin(), ints.begin() + c.ints.size()), c.ints);
    EXPECT_EQ(ints[c.ints.size()], 0x5a5a5a5a) << "wrote past the values";
  }
}

TEST(GetOptions, CountZeroOnlyCounts) {
  char text[] = "1-4,7";
  // With count 0 only the total may be stored: four values from the range and the 7 make 5, and
  // the other two slots must keep their pattern.
  int32_t ints[3] = {0, 0x5a5a5a5a, 0x5a5a5a5a};
  boot::get_options(text, 0, ints);
  EXPECT_EQ(ints[0], 5);
  EXPECT_EQ(ints[1], 0x5a5a5a5a);
  EXPECT_EQ(ints[2], 0x5a5a5a5a);
}

// Counting only, a range up to the largest count must neither overflow the
// count nor step through every value.
TEST(GetOptions, CountZeroStopsBeforeTheCountOverflows) {
  // A range holds last - first + 1 values. From 0 to 2147483647 that is one more than INT32_MAX,
  // so only the 0 is counted; from 0 to 2147483646 it is exactly INT32_MAX. In the last row the
  // comma is consumed, giving 13, but the number after it is not.
  struct {
    const char* text;
    int32_t counted;
    size_t consumed;
  } const cases[] = {
      {"0-2147483647", 1, 1},                  // 2^31 values: the range is refused at its '-'
      {"1-2147483647", INT32_MAX, 12},         // exactly INT32_MAX values
      {"0-2147483646,5", INT32_MAX, 13},       // full count: the 5 is not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    int32_t ints[2] = {0, 0x5a5a5a5a};
    char* end = boot::get_options(text.data(), 0, ints);
    EXPECT_EQ(ints[0], c.counted);
    EXPECT_EQ(size_t(end - text.data()), c.consumed);
    EXPECT_EQ(ints[1], 0x5a5a5a5a);
  }
}

struct list_case {
  const char* list;
  const char* item;
  bool contained;
};

// Items must match in full, so neither a prefix nor a suffix counts. An empty item is found only
// where a comma ends it: ",a" and "a,,b" contain one, while "a," and the empty list do not.
TEST(OptionListContains, Table) {
  const list_case cases[] = {
      {"a,,b", "a", true},
      {"a,,b", "b", true},
      {"a,,b", "", true},
      {",a", "", true},
      {"a,", "", false},
      {"a,", "a", true},
      {"ab", "a", false},
      {"a", "ab", false},
      {"", "", false},
      {"", "a", false},
      {"nochunk,debug", "debug", true},
      {"nochunk,debug", "deb", false},
      {"nochunk,debug", "nochunk", true},
      {"debugx", "debug", false},
      {"xdebug", "debug", false},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.item);
    EXPECT_EQ(boot::option_list_contains(c.list, c.item), c.contained);
  }
}

// Every class bit against the ISO 8859-1 ranges it stands for.
TEST(CharClass, TableMatchesIso8859_1) {
  // Both ends are included.
  struct range {
    int first, last;
  };
  struct char_class {
    uint8_t bit;
    std::vector<range> ranges;
  };
  // Classes overlap, so an entry can carry several bits: 0x41 is both upper case and a hex letter,
  // and 0x20 is both space and hard space. Bytes 0x80 to 0x9f are in no range and must have no
  // bits.
  const char_class classes[] = {
      {boot::char_class_upper, {{0x41, 0x5a}, {0xc0, 0xd6}, {0xd8, 0xde}}},
      {boot::char_class_lower, {{0x61, 0x7a}, {0xdf, 0xf6}, {0xf8, 0xff}}},
      {boot::char_class_digit, {{0x30, 0x39}}},
      {boot::char_class_control, {{0x00, 0x1f}, {0x7f, 0x7f}}},
      {boot::char_class_punctuation,
       {{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}, {0xa1, 0xbf}, {0xd7, 0xd7}, {0xf7, 0xf7}}},
      {boot::char_class_space, {{0x09, 0x0d}, {0x20, 0x20}, {0xa0, 0xa0}}},
      {boot::char_class_hex_letter, {{0x41, 0x46}, {0x61, 0x66}}},
      {boot::char_class_hard_space, {{0x20, 0x20}, {0xa0, 0xa0}}},
  };
  for (int c = 0; c < 256; ++c) {
    uint8_t expected = 0;
    for (const char_class& cls : classes)
      for (const range& r : cls.ranges)
        if (c >= r.first && c <= r.last) expected |= cls.bit;
    // Comparing the whole byte catches a surplus bit as well as a missing one.
    EXPECT_EQ(boot::_ctype[c], expected) << "character 0x" << std::hex << c;
  }
  // Where char is signed both arguments are negative, so the lookup must go by the byte values
  // 0xa0 and 0x85.
  EXPECT_TRUE(boot::is_space('\xa0'));
  EXPECT_FALSE(boot::is_space('\x85'));
}

}  // namespace

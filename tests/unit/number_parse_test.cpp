#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "decompressor/number_parse.h"

namespace {

struct unsigned_case {
  const char* text;
  uint32_t base;
  uint64_t value;
  size_t consumed;  // characters up to the end pointer
};

TEST(SimpleStrtoull, PrefixesDigitSetsAndEndPointer) {
  const unsigned_case cases[] = {
      // base 0 picks the base from the prefix
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0x", 0, 0, 1},  // no hex digit after "0x": octal, stops at the 'x'
      {"0xg", 0, 0, 1},
      {"0778", 0, 63, 3},
      {"1z", 0, 1, 1},
      {"123", 0, 123, 3},
      {"0", 0, 0, 1},
      // base 16 skips "0x" whatever follows
      {"ff", 16, 255, 2},
      {"0xff", 16, 255, 4},
      {"0x", 16, 0, 2},
      {"0Xzz", 16, 0, 2},
      // other bases: no prefix
      {"0x10", 10, 0, 1},
      {"19", 8, 1, 1},
      {"101", 2, 5, 3},
      // only 0-9, a-f and A-F are digits, and only below the base
      {"10", 36, 36, 2},
      {"fz", 36, 15, 1},
      {"g", 36, 0, 0},
      {"a", 10, 0, 0},
      // no white space, no sign
      {" 1", 10, 0, 0},
      {"-1", 10, 0, 0},
      {"+1", 10, 0, 0},
      {"", 10, 0, 0},
      // arithmetic is modulo 2^64
      {"ffffffffffffffff", 16, UINT64_MAX, 16},
      {"18446744073709551617", 10, 1, 20},
  };
  for (const unsigned_case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
    char* end = nullptr;
    EXPECT_EQ(boot::simple_strtoull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.consumed);
  }
  EXPECT_EQ(boot::simple_strtoull("42", nullptr, 10), 42u);
}

TEST(SimpleStrtol, LeadingMinusNegates) {
  struct {
    const char* text;
    uint32_t base;
    int64_t value;
    size_t consumed;
  } cases[] = {
      {"-5", 10, -5, 2},
      {"5", 10, 5, 1},
      {"-0x10", 0, -16, 5},
      {"-9223372036854775808", 10, INT64_MIN, 20},
      {"-", 10, 0, 1},
      {"--5", 10, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    char* end = nullptr;
    EXPECT_EQ(boot::simple_strtol(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.consumed);
  }
}

struct strict_case {
  const char* text;
  uint32_t base;
  int result;
  uint64_t value;  // checked only on success
};

TEST(BootKstrtoul, AcceptsOnlyWholeNumbers) {
  const strict_case cases[] = {
      {"12", 10, 0, 12},
      {"12\n", 10, 0, 12},
      {"+7", 10, 0, 7},
      {"12 ", 10, -22, 0},
      {"12\n\n", 10, -22, 0},
      {"\n", 10, -22, 0},
      {"+", 10, -22, 0},
      {"", 10, -22, 0},
      {"-1", 10, -22, 0},
      {"++1", 10, -22, 0},
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, -34, 0},
      {"99999999999999999999x", 10, -34, 0},  // overflow wins over the trailing byte
      // base 0
      {"0x1f", 0, 0, 31},
      {"+0x10", 0, 0, 16},
      {"010", 0, 0, 8},
      {"0", 0, 0, 0},
      {"0x", 0, -22, 0},  // octal "0" followed by 'x'
      {"08", 0, -22, 0},
      // base 16
      {"0x1f", 16, 0, 31},
      {"1F", 16, 0, 31},
      {"0x", 16, -22, 0},
      {"ffffffffffffffff", 16, 0, UINT64_MAX},
      {"10000000000000000", 16, -34, 0},
      // bases above 16 overflow below 2^60 already
      {"3000000000000", 36, 0, 14215144014964850688ull},  // 3 x 36^12
      {"4000000000000", 36, -34, 0},
  };
  for (const strict_case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
    constexpr uint64_t untouched = 0x5eed;
    uint64_t result = untouched;
    EXPECT_EQ(boot::boot_kstrtoul(c.text, c.base, &result), c.result);
    EXPECT_EQ(result, c.result == 0 ? c.value : untouched);
  }
}

}  // namespace

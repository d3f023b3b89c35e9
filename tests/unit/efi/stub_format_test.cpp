/*
 * Checks the stub's printf-like formatter byte by byte, mostly from a table that pairs a stored
 * call with its expected output. Each entry runs once into a large buffer and, if its output is
 * plain ASCII, again into every smaller size, which shows that the returned length does not depend
 * on the space. Separate tests cover what the table cannot: a size of 0, multi-byte characters at
 * the cut, lengths beyond 32 bits and decimal output compared with the standard library. The last
 * ones call the digit and width helpers directly.
 */
#include "efi/stub_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using boot::efi::stub_format;

// One formatting call into a buffer of a given size.
using format_call = std::function<int32_t(char* buffer, uint64_t size)>;

struct format_case {
  // Labels the case in failure output and, with other characters replaced, in the test's name.
  const char* name;
  // Holds the whole call, format and arguments included, so entries with different argument types
  // fit one table and can be repeated with another buffer size.
  format_call call;
  // Output in bytes without the NUL; its size is also the length the call must return.
  std::string expected;
};

// Found by googletest through the type's namespace. It prints the label in place of a dump of the
// object's bytes.
void PrintTo(const format_case& c, std::ostream* out) { *out << c.name; }

// The buffer is filled with a non-zero byte, so a NUL that ends the returned string was written by
// the call and not left there beforehand. 512 bytes hold every table output uncut.
std::string format_whole(const format_call& call, int32_t* length) {
  std::vector<char> buffer(512, '\x7f');
  *length = call(buffer.data(), buffer.size());
  return std::string(buffer.data());
}

const char16_t e_acute_euro[] = {0x00e9, 0x20ac, 0};
const char16_t lone_low[] = {0xdc00, 0};
const char16_t lone_high_then_a[] = {0xd83d, u'a', 0};
const char16_t lone_high_at_end[] = {u'x', 0xd83d, 0};
const char16_t a_then_pair[] = {u'a', 0xd83d, 0xde00, 0};  // U+1F600
// A low unit followed by a high one forms no pair, so each becomes U+FFFD, three bytes apiece.
const char16_t reversed_pair[] = {0xde00, 0xd83d, 0};

// The variable arguments start with the format string. The lambda captures nothing: the arguments
// are evaluated anew at each call.
#define CASE(name, expected, ...) \
  format_case { name, [](char* b, uint64_t n) { return stub_format(b, n, __VA_ARGS__); }, expected }

// Some results worth tracing: %hd of 0x18000 keeps 0x8000, which is -32768 when sign-extended. In
// %#08x the prefix counts towards the width, so 0xff gets four zeros. "(null)" is printed whole or
// not at all: a precision of 6 shows it, 3 shows nothing. Precision and width of UTF-16 text count
// UTF-8 bytes. A conversion that is not supported ends the output there, and the returned length
// covers only the text before it.
const format_case cases[] = {
    // Signed decimal, sign characters and fills.
    CASE("width pads left", "  -42", "%5d", -42),
    CASE("left justification pads right", "42   |", "%-5d|", 42),
    CASE("zero fill after the sign", "-0042", "%05d", -42),
    CASE("plus sign", "+7", "%+d", 7),
    CASE("space sign", " 7", "% d", 7),
    CASE("plus wins over space", "+7", "%+ d", 7),
    CASE("i is d", "-3", "%i", -3),
    CASE("alternate form ignored for d", "7", "%#d", 7),
    CASE("smallest int", "-2147483648", "%d", INT32_MIN),
    CASE("smallest long long", "-9223372036854775808", "%lld", INT64_MIN),
    CASE("l is 64-bit", "-1", "%ld", -1L),
    CASE("h takes 16 bits, sign-extended", "-32768", "%hd", 0x18000),
    CASE("hh takes 8 bits, sign-extended", "-1", "%hhd", 0x1ff),
    CASE("left justification cancels zero fill", "42   |", "%-05d|", 42),
    CASE("precision cancels zero fill", "  007", "%05.3d", 7),
    CASE("precision pads with zeros after the sign", "-007", "%.3d", -7),
    CASE("precision 0 prints nothing for 0", "[]", "[%.0d]", 0),
    CASE("precision 0 keeps the width", "[   ]", "[%3.0d]", 0),
    CASE("'.' without digits is precision 0", "[]", "[%.d]", 0),
    // Unsigned.
    CASE("u ignores plus, space and alternate form", "7 7 7", "%+u % u %#u", 7u, 7u, 7u),
    CASE("u of -1", "4294967295", "%u", -1),
    CASE("hu takes 16 bits", "9029", "%hu", 0x12345),
    CASE("hhu takes 8 bits", "255", "%hhu", 0x1ff),
    CASE("%.0hhu of 0", "[]", "[%.0hhu]", 0),
    CASE("%.0hhu of 5", "5", "%.0hhu", 5),
    CASE("largest 64-bit value", "18446744073709551615", "%llu", UINT64_MAX),
    CASE("zero", "0", "%u", 0u),
    // Octal and hexadecimal.
    CASE("octal", "10", "%o", 8u),
    CASE("largest 64-bit value in octal", "1777777777777777777777", "%llo", UINT64_MAX),
    CASE("lower-case hexadecimal", "deadbeef", "%x", 0xdeadbeefu),
    CASE("upper-case hexadecimal", "DEADBEEF", "%X", 0xdeadbeefu),
    CASE("64-bit hexadecimal", "123456789abcdef0", "%lx", 0x123456789abcdef0ul),
    CASE("%#x of 255", "0xff", "%#x", 255u),
    CASE("%#X of 255", "0XFF", "%#X", 255u),
    CASE("%#o of 8", "010", "%#o", 8u),
    CASE("%#o of 0", "0", "%#o", 0u),
    CASE("%#o with room in the precision adds no 0", "010", "%#.3o", 8u),
    CASE("%#o in a width", "  010", "%#5o", 8u),
    CASE("%#x of 0", "0x0", "%#x", 0u),
    CASE("%#.0x of 0", "[]", "[%#.0x]", 0u),
    CASE("%#8x of 255", "    0xff", "%#8x", 255u),
    CASE("%#08x of 255", "0x0000ff", "%#08x", 255u),
    CASE("%#-8x of 255", "0xff    |", "%#-8x|", 255u),
    CASE("pointer", "0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
    CASE("pointer with prefix", "0x0000000000001234", "%#p", reinterpret_cast<void*>(0x1234)),
    CASE("pointer with a precision", "1234", "%.4p", reinterpret_cast<void*>(0x1234)),
    CASE("pointer ignores the qualifier", "ffffffffffffffff", "%hhp", reinterpret_cast<void*>(UINTPTR_MAX)),
    // Width and precision from '*'.
    CASE("'*' width", "   7", "%*d", 4, 7),
    CASE("negative '*' width justifies left", "7   |", "%*d|", -4, 7),
    CASE("negative '*' width cancels zero fill", "7   |", "%0*d|", -4, 7),
    CASE("negative '*' precision counts as absent", "0042", "%0*.*d", 4, -1, 42),
    CASE("'*' precision for text", "ab", "%.*s", 2, "abcdef"),
    CASE("a wrapped width of 2^32 is 0", "5|", "%4294967296d|", 5),
    // Characters and byte text.
    CASE("character takes the low byte", "A", "%c", 0x141),
    CASE("character in a width", "  A|A  |", "%3c|%-3c|", 'A', 'A'),
    CASE("text ignores zero fill and sign flags", "   ab", "%+ #05s", "ab"),
    CASE("text", "abc", "%s", "abc"),
    CASE("%.2s of abc", "ab", "%.2s", "abc"),
    CASE("text in a width", "  abc|abc  |", "%5s|%-5s|", "abc", "abc"),
    CASE("%s of NULL", "(null)", "%s", static_cast<const char*>(nullptr)),
    CASE("%.6s of NULL", "(null)", "%.6s", static_cast<const char*>(nullptr)),
    CASE("%.3s of NULL", "[]", "[%.3s]", static_cast<const char*>(nullptr)),
    CASE("%8s of NULL", "  (null)", "%8s", static_cast<const char*>(nullptr)),
    CASE("%ls of NULL", "(null)", "%ls", static_cast<const char16_t*>(nullptr)),
    // UTF-16 text.
    CASE("%ls of U+00E9 U+20AC", "\xc3\xa9\xe2\x82\xac", "%ls", e_acute_euro),
    CASE("surrogate pair", "a\xf0\x9f\x98\x80", "%ls", a_then_pair),
    CASE("lone low surrogate", "\xef\xbf\xbd", "%ls", lone_low),
    CASE("lone high surrogate before a letter", "\xef\xbf\xbd" "a", "%ls", lone_high_then_a),
    CASE("lone high surrogate at the end", "x\xef\xbf\xbd", "%ls", lone_high_at_end),
    CASE("pair in the wrong order", "\xef\xbf\xbd\xef\xbf\xbd", "%ls", reversed_pair),
    CASE("%.4ls stops before a pair", "a", "%.4ls", a_then_pair),
    CASE("%.5ls takes the pair", "a\xf0\x9f\x98\x80", "%.5ls", a_then_pair),
    CASE("precision stops before a character that does not fit", "\xc3\xa9", "%.4ls", e_acute_euro),
    CASE("%.3ls of a lone high surrogate", "[]", "[%.3ls]", lone_high_then_a),
    CASE("'*' precision for UTF-16", "ab", "%.*ls", 2, u"abcdef"),
    CASE("UTF-16 width counts bytes", "  \xc3\xa9|", "%4ls|", u"\u00e9"),
    CASE("%lc of U+20AC", "\xe2\x82\xac", "%lc", 0x20ac),
    CASE("%lc of a surrogate", "\xef\xbf\xbd", "%lc", 0xd800),
    CASE("%lc takes the low 16 bits", "A", "%lc", 0x10041),
    // Percent signs and the stop.
    CASE("%% is one percent sign", "100%", "100%%"),
    CASE("%zu stops", "a", "a%zub", size_t(1)),
    CASE("%f stops", "a", "a%fb", 1.0),
    CASE("%n stops", "a", "a%nb", static_cast<int*>(nullptr)),
    CASE("%L stops", "a", "a%Lfb", 1.0),
    CASE("%% with a width between stops", "x", "x%5%y"),
    CASE("trailing percent sign", "abc", "abc%"),
    CASE("flags at the end", "abc", "abc%-0"),
};

#undef CASE

class StubFormatTable : public ::testing::TestWithParam<format_case> {};

TEST_P(StubFormatTable, FormatsAndReturnsTheLength) {
  const format_case& c = GetParam();
  int32_t length = 0;
  EXPECT_EQ(format_whole(c.call, &length), c.expected);
  EXPECT_EQ(length, int32_t(c.expected.size()));
}

// Any smaller buffer holds a prefix and a NUL, and the length stays the whole
// output's. (Outputs with multi-byte characters are cut before the character,
// which the cases below check.)
TEST_P(StubFormatTable, SmallerBuffersHoldAPrefix) {
  const format_case& c = GetParam();
  // A cut at a multi-byte character can store fewer than size - 1 bytes, so the plain substr()
  // below would be the wrong expectation.
  if (std::any_of(c.expected.begin(), c.expected.end(), [](char ch) { return uint8_t(ch) >= 0x80; })) return;
  // The last size is the first that holds everything: the text plus its NUL. An empty output is
  // still tried with size 1, where only the NUL fits.
  for (uint64_t size = 1; size <= c.expected.size() + 1; ++size) {
    // The eight extra bytes belong to the vector but not to the size passed on, so a write past
    // the end changes a byte that can be checked.
    std::vector<char> buffer(size + 8, '\x7f');
    ASSERT_EQ(c.call(buffer.data(), size), int32_t(c.expected.size())) << "size " << size;
    EXPECT_EQ(std::string(buffer.data()), c.expected.substr(0, size - 1)) << "size " << size;
    EXPECT_EQ(buffer[size], '\x7f') << "wrote past size " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StubFormatTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<format_case>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique. Different labels can turn into the same name once their signs
                           // are replaced, so the index is appended.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(uint8_t(*p)) ? *p : '_';
                           return name + "_" + std::to_string(info.index);
                         });

TEST(StubFormat, Size4KeepsThreeBytesAndReturnsTheWholeLength) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(stub_format(buffer, 4, "abcdef"), 6);
  // Five bytes are compared, to see both the NUL in the fourth and the untouched 'x' behind it.
  EXPECT_EQ(std::string(buffer, 5), std::string("abc\0x", 5));
}

TEST(StubFormat, Size0WritesNothing) {
  char buffer = 'x';
  EXPECT_EQ(stub_format(&buffer, 0, "abc%d", 12), 5);
  EXPECT_EQ(buffer, 'x');
  // With size 0 not even a NUL is stored, so a null buffer serves to measure a text.
  EXPECT_EQ(stub_format(nullptr, 0, "%s", "text"), 4);
}

// A character from UTF-16 text is stored whole or not at all: the cut output
// never ends inside one, also where its last byte would take the terminator's
// place.
TEST(StubFormat, CutNeverSplitsACharacterFromUtf16) {
  struct cut_case {
    uint64_t size;
    const char* stored;
  };
  const cut_case cuts[] = {
      {3, "ab"},            // no room for any of its bytes
      {4, "ab"},            // both bytes fit, but the second is the terminator's place
      {5, "ab\xc3\xa9"},    // fits with its terminator
      {6, "ab\xc3\xa9z"},
  };
  for (const cut_case& cut : cuts) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // The length is 5 for each size: two letters, two bytes for the character and 'z'. It counts
    // what was left out too.
    EXPECT_EQ(stub_format(buffer, cut.size, "ab%lsz", u"\u00e9"), 5) << "size " << cut.size;
    EXPECT_EQ(std::string(buffer), cut.stored) << "size " << cut.size;
    EXPECT_EQ(buffer[cut.size], 'x') << "wrote past size " << cut.size;
  }
  // A four-byte character behind the cut leaves later ASCII out as well.
  char buffer[8];
  // The pair takes positions 3 to 6 and needs a size of 8 with its terminator. Positions go on
  // counting over it, so 'c' and 'd' fall on 7 and 8, beyond the size, and do not move up; 2 + 1 +
  // 4 + 2 = 9.
  EXPECT_EQ(stub_format(buffer, 6, "ab%lscd", a_then_pair), 9);
  EXPECT_EQ(std::string(buffer), "aba");
}

TEST(StubFormat, HugeWidthsCostNoLoopAndNeverReturnANegativeLength) {
  char buffer[16];
  EXPECT_EQ(stub_format(buffer, sizeof buffer, "%2147483647d", 1), INT32_MAX);
  EXPECT_EQ(std::string(buffer), std::string(15, ' '));
  // Longer than the 32-bit range: reported as the largest length, not as a
  // negative one that would look like a short text.
  EXPECT_EQ(stub_format(buffer, sizeof buffer, "%2147483647d%2147483647d", 1, 2), INT32_MAX);
  // One character more than INT32_MAX is enough to need the limit. Here the digit comes first and
  // the padding fills the 14 places left before the NUL.
  EXPECT_EQ(stub_format(buffer, sizeof buffer, "%-2147483647d|", 1), INT32_MAX);
  EXPECT_EQ(std::string(buffer), "1" + std::string(14, ' '));
}

TEST(StubFormat, DecimalAgreesWithAReferenceOverManyValues) {
  std::vector<uint64_t> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
                                  UINT32_MAX, uint64_t(UINT32_MAX) + 1, UINT64_MAX, UINT64_MAX - 1};
  // The bound keeps the multiplication from wrapping: the last power stored is 10^18, and 10^19
  // still fits in 64 bits and ends the loop. Each power and its predecessor sit on either side of
  // a change in the number of digits.
  for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10) {
    values.push_back(power - 1);
    values.push_back(power);
  }
  // Sets one 16-bit part of the value at a time to its largest value or to 1, with the other parts
  // zero.
  for (int shift = 0; shift < 64; shift += 16) {
    values.push_back(0xffffull << shift);
    values.push_back(1ull << shift);
  }
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    uint64_t value = random();
    // Unshifted values would nearly all have 19 or 20 digits; a shift of 0 to 63 bits brings in
    // the short ones.
    values.push_back(value >> (random() % 64));  // every magnitude
  }
  // The longest output is 20 characters, either 20 digits or a sign and 19, plus the NUL.
  char buffer[32];
  for (uint64_t value : values) {
    stub_format(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    ASSERT_EQ(std::string(buffer), std::to_string(value)) << value;
    // The same bits read as signed make the upper half of the range negative: UINT64_MAX is
    // checked as -1.
    stub_format(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    ASSERT_EQ(std::string(buffer), std::to_string(static_cast<long long>(value))) << value;
  }
}

TEST(StubFormatDigits, FourDigitGroups) {
  char digits[8] = "xxxxxxx";
  // The pointer marks the end of the group: the digits go into the four places before it, and the
  // value divided by 10000 is returned for the next group. 123456789 leaves 6789 in the buffer and
  // gives 12345.
  EXPECT_EQ(boot::efi::emit_low_four_digits(digits + 4, 123456789u), 12345u);
  EXPECT_EQ(std::string(digits, 4), "6789");
  boot::efi::emit_four_digits(digits + 4, 42);
  // Leading zeros are written as well, since a group inside a longer number needs all four places.
  EXPECT_EQ(std::string(digits, 4), "0042");
  EXPECT_EQ(boot::efi::emit_low_four_digits(digits + 4, UINT32_MAX), 429496u);
  // The fifth byte shows that nothing is written at the pointer itself.
  EXPECT_EQ(std::string(digits, 5), "7295x");
}

// Builds the argument list that the helper needs from ordinary call arguments. The helper gets the
// list's address, so it can take an argument from it, and moves the caller's position past what it
// read.
int32_t read_width(const char** position, ...) {
  va_list arguments;
  va_start(arguments, position);
  int32_t width = boot::efi::read_field_width(position, &arguments);
  va_end(arguments);
  return width;
}

TEST(StubFormatWidth, ReadsDigitsOrAStarAndLeavesAnythingElse) {
  const char* digits = "120x";
  EXPECT_EQ(read_width(&digits), 120);
  EXPECT_STREQ(digits, "x");

  const char* star = "*d";
  // The negative value comes back unchanged; turning it into left justification is not this
  // helper's work, though the table shows that stub_format does it.
  EXPECT_EQ(read_width(&star, -7), -7);
  EXPECT_STREQ(star, "d");

  const char* other = "d";
  // Neither a digit nor a star: the result is 0 and not the 99 on offer, and the position stays on
  // the conversion letter.
  EXPECT_EQ(read_width(&other, 99), 0);
  EXPECT_STREQ(other, "d");

  const char* wrapping = "4294967297d";  // 2^32 + 1: wraps without overflowing
  EXPECT_EQ(read_width(&wrapping), 1);
  EXPECT_STREQ(wrapping, "d");
}

}  // namespace

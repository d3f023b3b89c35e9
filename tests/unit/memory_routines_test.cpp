/*
 * Checks the loader's own memory and string routines by calling them through the boot namespace,
 * so the host library's versions can serve as the independent model. Copies and fills run on
 * patterned buffers and are compared over the whole buffer, which exposes stray writes as well as
 * wrong bytes. Comparisons and searches are checked against literal answers, and the copy tests
 * also read the fake serial port for memcpy's overlap warning.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_harness.h"
#include "decompressor/memory.h"

namespace {

constexpr char overlap_warning_on_serial[] =
    "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

using copy_routine = void* (*)(void*, const void*, size_t);

// Because 37 is odd, any 256 consecutive bytes are all different (11, 48, 85, ...), so a byte
// copied from a slightly wrong place cannot match by chance.
std::vector<uint8_t> patterned(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 37 + 11);
  return bytes;
}

// Every destination from 9 bytes below to 9 bytes above the source, every
// length from 0 to 17, at an aligned and an unaligned source, against a copy
// through a temporary. memcpy must warn exactly when the destination starts
// inside the source.
void check_all_overlaps(copy_routine copy, bool warns) {
  for (size_t source_misalignment : {0u, 3u})
    for (int overlap = -9; overlap <= 9; ++overlap)
      for (size_t length = 0; length <= 17; ++length) {
        SCOPED_TRACE("source misalignment " + std::to_string(source_misalignment) + ", dst - src " +
                     std::to_string(overlap) + ", length " + std::to_string(length));
        // A fresh console for each copy keeps the transmitted text to what this one call printed.
        test::console_harness console;
        console.use_serial();
        std::vector<uint8_t> buffer = patterned(64);
        // Destinations span offsets 15 to 52 of the 64 bytes (24 - 9 up to 24 + 3 + 9 + 16),
        // leaving patterned bytes on both sides to reveal an overrun.
        uint8_t* src = buffer.data() + 24 + source_misalignment;
        uint8_t* dst = src + overlap;

        // The model must be built before the routine runs, since an overlapping copy changes the
        // source bytes in the buffer.
        std::vector<uint8_t> expected = buffer;
        std::vector<uint8_t> source_bytes(src, src + length);
        std::copy(source_bytes.begin(), source_bytes.end(), expected.begin() + (dst - buffer.data()));

        EXPECT_EQ(copy(dst, src, length), dst);
        EXPECT_EQ(buffer, expected);
        // With overlap 3 and length 5 the destination starts inside the source and a warning is
        // due; with length 3 the ranges only touch, and at overlap 0 nothing can be lost, so both
        // stay silent.
        bool backward = overlap > 0 && size_t(overlap) < length;
        EXPECT_EQ(console.uart.transmitted, warns && backward ? overlap_warning_on_serial : "");
      }
}

TEST(MemoryCopy, MemmoveMatchesModelForEveryOverlap) { check_all_overlaps(boot::memmove, false); }

TEST(MemoryCopy, MemcpyMatchesMemmoveAndWarnsOnlyWhenCopyingBackwards) {
  check_all_overlaps(boot::memcpy, true);
}

TEST(MemoryCopy, LargeCopiesMoveEveryByte) {
  // Long enough for the word loop to dominate, at odd offsets on both sides.
  std::vector<uint8_t> source = patterned(4099);
  // Zeros around the target act as guards: the bytes at 4 and 5 + 4097 must still be 0 after the
  // copy.
  std::vector<uint8_t> target(4200, 0);
  boot::memmove(target.data() + 5, source.data() + 1, 4097);
  EXPECT_TRUE(std::equal(source.begin() + 1, source.begin() + 4098, target.begin() + 5));
  EXPECT_EQ(target[4], 0);
  EXPECT_EQ(target[5 + 4097], 0);
}

TEST(MemoryCopy, LongForwardMovesOverTheirOwnSourceKeepItsBytes) {
  // Lengths on both sides of where the copy changes method, destinations 1 to
  // 17 bytes below the source: every word must be read before it is overwritten.
  for (size_t length : {120u, 127u, 128u, 129u, 135u, 1001u})
    for (size_t gap = 1; gap <= 17; ++gap) {
      SCOPED_TRACE("length " + std::to_string(length) + ", src - dst " + std::to_string(gap));
      std::vector<uint8_t> buffer = patterned(length + 64);
      uint8_t* dst = buffer.data() + 5;
      std::vector<uint8_t> expected = buffer;
      // Source and model are separate vectors here, so this std::copy has no overlap to handle.
      std::copy(buffer.begin() + 5 + gap, buffer.begin() + 5 + gap + length, expected.begin() + 5);
      EXPECT_EQ(boot::memmove(dst, dst + gap, length), dst);
      EXPECT_EQ(buffer, expected);
    }
}

TEST(MemorySet, LongFillsStopAtTheirEnd) {
  for (size_t length : {127u, 128u, 129u, 135u, 4097u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    // The fill starts at 3, leaving 3 patterned bytes before it and 13 after it that must survive.
    std::vector<uint8_t> buffer = patterned(length + 16);
    std::vector<uint8_t> expected = buffer;
    std::fill_n(expected.begin() + 3, length, 0x5c);
    EXPECT_EQ(boot::memset(buffer.data() + 3, 0x5c, length), buffer.data() + 3);
    EXPECT_EQ(buffer, expected);
  }
}

TEST(MemorySet, FillsExactlyTheRangeWithTheLowByte) {
  for (size_t offset : {0u, 1u, 7u})
    for (size_t length = 0; length <= 17; ++length) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
      std::vector<uint8_t> buffer = patterned(40);
      std::vector<uint8_t> expected = buffer;
      std::fill_n(expected.begin() + 8 + offset, length, 0xab);
      // The fill value is converted to a byte, so 0x12ab must write 0xab and drop the 0x12.
      EXPECT_EQ(boot::memset(buffer.data() + 8 + offset, 0x12ab, length), buffer.data() + 8 + offset);
      EXPECT_EQ(buffer, expected);
    }
}

// Shared by the three comparison tables; the strcmp table leaves n at 0 because that routine takes
// no bound.
struct compare_case {
  const char* a;
  const char* b;
  size_t n;
  int result;
};

// Unlike the standard memcmp, the result carries no order: "a" against "b" and "b" against "a"
// both give 1, so it cannot be used for sorting. A length of 0 compares equal whatever the bytes
// are.
TEST(MemoryCompare, AnswersOnlyEqualOrNot) {
  const compare_case cases[] = {
      {"b", "a", 1, 1},       {"a", "b", 1, 1},     {"ab", "ab", 2, 0},
      {"abc", "abd", 2, 0},   {"abc", "abd", 3, 1}, {"x", "y", 0, 0},
      {"\x80", "\x01", 1, 1}, {"\x01", "\x80", 1, 1},
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + ", n " + std::to_string(c.n));
    EXPECT_EQ(boot::memcmp(c.a, c.b, c.n), c.result);
    EXPECT_EQ(boot::bcmp(c.a, c.b, c.n), c.result);
  }
}

// The result is the difference itself, not just its sign. A shorter string ends in 0, so "ab"
// against "abc" gives 0 - 'c'; bytes count as unsigned, so 0x80 against 0x01 gives 128 - 1 = 0x7f,
// where signed chars would give a negative number.
TEST(StringCompare, StrcmpReturnsUnsignedByteDifference) {
  const compare_case cases[] = {
      {"abc", "abc", 0, 0}, {"abc", "abd", 0, 'c' - 'd'}, {"abd", "abc", 0, 'd' - 'c'},
      {"ab", "abc", 0, -'c'}, {"", "", 0, 0},             {"\x80", "\x01", 0, 0x7f},
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(boot::strcmp(c.a, c.b), c.result);
  }
}

// Here the result is cut down to -1, 0 or 1, unlike strcmp's. The bound is an upper limit only:
// "a" against "a" with n 5 ends at the terminator.
TEST(StringCompare, StrncmpReturnsSignOfFirstDifference) {
  const compare_case cases[] = {
      {"abc", "abd", 2, 0},      {"abc", "abd", 3, -1},    {"abd", "abc", 3, 1},
      {"a", "a", 5, 0},          {"ab", "abc", 5, -1},     {"abc", "ab", 5, 1},
      {"x", "y", 0, 0},          {"\x80", "\x01", 1, 1},   {"zzz", "zzz", 3, 0},
      {"ab\0x", "ab\0y", 4, 0},  // both end together before the bound
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + ", n " + std::to_string(c.n));
    EXPECT_EQ(boot::strncmp(c.a, c.b, c.n), c.result);
  }
}

TEST(StringLength, StrlenAndStrnlen) {
  EXPECT_EQ(boot::strlen(""), 0u);
  EXPECT_EQ(boot::strlen("abc"), 3u);
  // The smaller of the string's length and max is due: "abc" gives 2 for max 2 and 3 for max 10.
  struct {
    const char* s;
    size_t max;
    size_t length;
  } cases[] = {{"abc", 0, 0}, {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 10, 3}, {"", 5, 0}, {"", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s) + ", max " + std::to_string(c.max));
    EXPECT_EQ(boot::strnlen(c.s, c.max), c.length);
  }
}

// Bounded routines must not look past their bound: the bytes end right at an
// inaccessible page.
TEST(StringLength, BoundedRoutinesStopAtTheBound) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* area = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  // The 16 bytes fill the first page to its end with no terminator, so reading a 17th would fault
  // on the protected page.
  char* tail = reinterpret_cast<char*>(area + page - 16);
  std::fill_n(tail, 16, 'a');
  EXPECT_EQ(boot::strnlen(tail, 16), 16u);
  EXPECT_EQ(boot::strncmp(tail, "aaaaaaaaaaaaaaaa", 16), 0);
  EXPECT_EQ(boot::memcmp(tail, "aaaaaaaaaaaaaaaa", 16), 0);
  munmap(area, 2 * page);
}

// "bcd" needs a restart after a partial match: "bc" matches at 1, but 'a' follows, and the full
// match is at 4. An empty needle matches at the start, even in an empty haystack.
TEST(StringSearch, StrstrFindsFirstOccurrence) {
  const char* haystack = "abcabcd";
  EXPECT_EQ(boot::strstr(haystack, "abc"), haystack);
  EXPECT_EQ(boot::strstr(haystack, "bcd"), haystack + 4);
  EXPECT_EQ(boot::strstr(haystack, "cab"), haystack + 2);
  EXPECT_EQ(boot::strstr(haystack, ""), haystack);
  EXPECT_EQ(boot::strstr(haystack, "abcabcde"), nullptr);
  EXPECT_EQ(boot::strstr(haystack, "x"), nullptr);
  const char* empty = "";
  EXPECT_EQ(boot::strstr(empty, ""), empty);
  EXPECT_EQ(boot::strstr(empty, "a"), nullptr);
}

// The searched value is reduced to a byte: 0x100 + 'a' finds 'a', and -1 becomes 0xff, found at
// index 2. Searching for 0 gives the terminator's position, 3, rather than null.
TEST(StringSearch, StrchrUsesTheLowByteAndFindsTheTerminator) {
  const char* s = "ab\xff";
  EXPECT_EQ(boot::strchr(s, 'b'), s + 1);
  EXPECT_EQ(boot::strchr(s, 0x100 + 'a'), s);
  EXPECT_EQ(boot::strchr(s, -1), s + 2);
  EXPECT_EQ(boot::strchr(s, 0), s + 3);
  EXPECT_EQ(boot::strchr(s, 'z'), nullptr);
}

}  // namespace

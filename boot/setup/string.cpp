/*
 * Provides the C string and memory routines the setup program needs, copies to and from other
 * segments, and number parsing. The parsers share resolve_base for the prefix and digit_value for
 * the digits, and stop at the first character that is no digit of the base. simple_strtoull and
 * simple_strtol accept trailing text and report where they stopped, while boot_kstrtoul insists on
 * a complete number that fits 32 bits.
 */
#include "setup/string.h"

#include "setup/machine.h"

namespace boot::setup {

namespace {
int digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  // 16 is no digit in any base up to 16, so the parsing loops stop on it, also at the NUL.
  return 16;
}

// The base after the prefix rules; *s moves past a skipped "0x".
uint32_t resolve_base(const char** s, uint32_t base) {
  const char* p = *s;
  if (base == 0) {
    base = 10;
    if (p[0] == '0') {
      base = 8;
      // Without a hex digit after the x, base 0 stays octal: "0xg" parses as 0 and stops at the x.
      if ((p[1] == 'x' || p[1] == 'X') && is_hex_digit(p[2])) {
        base = 16;
        p += 2;
      }
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    // Here the prefix goes even if no digit follows, so boot_kstrtoul finds "0x" empty and returns
    // -22.
    p += 2;
  }
  *s = p;
  return base;
}
}  // namespace

// Copies upward, dwords first and then up to 3 bytes. A destination that overlaps the source from
// above would read bytes already overwritten.
void* memcpy(void* dst, const void* src, size_t n) {
  uint32_t* d = static_cast<uint32_t*>(dst);
  const uint32_t* s = static_cast<const uint32_t*>(src);
  for (size_t i = 0; i < n / 4; ++i) *d++ = *s++;
  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n % 4; ++i) *db++ = *sb++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  // Repeats the byte four times: 0xab becomes 0xabababab.
  uint32_t pattern = 0x01010101u * static_cast<uint8_t>(c);
  uint32_t* d = static_cast<uint32_t*>(dst);
  for (size_t i = 0; i < n / 4; ++i) *d++ = pattern;
  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  for (size_t i = 0; i < n % 4; ++i) *db++ = static_cast<uint8_t>(c);
  return dst;
}

void copy_from_far(void* dst, uint16_t src_segment, uint16_t src_offset, size_t n) {
  uint32_t* d = static_cast<uint32_t*>(dst);
  size_t at = 0;
  // The offset wraps at 64 KiB within the segment: after 0xfffc comes 0x0000.
  for (; at + 4 <= n; at += 4) *d++ = far_read32(src_segment, static_cast<uint16_t>(src_offset + at));
  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  for (; at < n; ++at) *db++ = far_read8(src_segment, static_cast<uint16_t>(src_offset + at));
}

void copy_to_far(uint16_t dst_segment, uint16_t dst_offset, const void* src, size_t n) {
  const uint32_t* s = static_cast<const uint32_t*>(src);
  size_t at = 0;
  for (; at + 4 <= n; at += 4) far_write32(dst_segment, static_cast<uint16_t>(dst_offset + at), *s++);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
  for (; at < n; ++at) far_write8(dst_segment, static_cast<uint16_t>(dst_offset + at), *sb++);
}

bool is_hex_digit(char ch) { return digit_value(ch) < 16; }

// Reports only equal (0) or different (1), so the result cannot be used for sorting.
int memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return 1;
  return 0;
}

int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

int strcmp(const char* a, const char* b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  while (*x && *x == *y) ++x, ++y;
  return int(*x) - int(*y);
}

int strncmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) break;
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  // The first byte is looked at even for max = 0, as the contract allows.
  while (s[n] && n < max) ++n;
  return n;
}

// strncmp stops at the haystack's NUL, so a needle longer than the rest is not read past it. An
// empty needle matches at the start.
char* strstr(const char* haystack, const char* needle) {
  size_t needle_length = strlen(needle);
  for (const char* p = haystack;; ++p) {
    if (strncmp(p, needle, needle_length) == 0) return const_cast<char*>(p);
    if (*p == '\0') return nullptr;
  }
}

char* strchr(const char* s, int c) {
  char wanted = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the end check, so searching for 0 finds the terminator.
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

// Without digits the result is 0; a value too large wraps modulo 2^64.
uint64_t simple_strtoull(const char* s, char** end, uint32_t base) {
  base = resolve_base(&s, base);
  uint64_t value = 0;
  for (;; ++s) {
    uint32_t digit = static_cast<uint32_t>(digit_value(*s));
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (end) *end = const_cast<char*>(s);
  return value;
}

int32_t simple_strtol(const char* s, char** end, uint32_t base) {
  if (*s == '-') return -static_cast<int32_t>(static_cast<uint32_t>(simple_strtoull(s + 1, end, base)));
  return static_cast<int32_t>(static_cast<uint32_t>(simple_strtoull(s, end, base)));
}

// Returns 0 and sets *result only on success; on failure *result is left untouched.
int boot_kstrtoul(const char* s, uint32_t base, uint32_t* result) {
  if (*s == '+') ++s;
  base = resolve_base(&s, base);
  uint32_t value = 0;
  bool overflow = false;
  const char* digits = s;
  for (;; ++s) {
    uint32_t digit = static_cast<uint32_t>(digit_value(*s));
    if (digit >= base) break;
    // Tests before multiplying, since the product would wrap. For 4294967296 in base 10, 429496729
    // exceeds (4294967295 - 6) / 10 = 429496728 at the last digit.
    if (value > (0xffffffffu - digit) / base) overflow = true;
    value = value * base + digit;
  }
  // Checked first, so an overflowing number followed by other text gives -34, not -22.
  if (overflow) return -34;
  if (s == digits) return -22;
  // One closing newline is accepted.
  if (*s == '\n') ++s;
  if (*s != '\0') return -22;
  *result = value;
  return 0;
}

}  // namespace boot::setup

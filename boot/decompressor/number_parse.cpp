// Number parsers of the loader. Digits are 0-9, A-F and a-f only, so bases above
// 16 accept no further letters; no white space or sign is skipped.
#include "decompressor/number_parse.h"

namespace boot {

namespace {

constexpr uint32_t not_a_digit = 0xff;

uint32_t digit_value(char c) {
  if (c >= '0' && c <= '9') return uint32_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint32_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint32_t(c - 'A' + 10);
  return not_a_digit;
}

bool is_hex_digit(char c) { return digit_value(c) != not_a_digit; }

bool has_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Settles the base and skips a "0x" prefix where it belongs: base 0 means hex
// when "0x" is followed by a hex digit, octal after any other leading '0' (the
// '0' stays part of the number), else decimal; base 16 skips "0x" whatever
// follows it.
const char* apply_base_prefix(const char* s, uint32_t* base) {
  if (*base == 0) {
    *base = 10;
    if (s[0] == '0') {
      *base = 8;
      if (has_hex_prefix(s) && is_hex_digit(s[2])) {
        *base = 16;
        s += 2;
      }
    }
  } else if (*base == 16 && has_hex_prefix(s)) {
    s += 2;
  }
  return s;
}

bool digit_in_base(char c, uint32_t base, uint32_t* value) {
  *value = digit_value(c);
  return *value < base;
}

}  // namespace

uint64_t simple_strtoull(const char* s, char** end, uint32_t base) {
  s = apply_base_prefix(s, &base);
  uint64_t value = 0;
  uint32_t digit;
  for (; digit_in_base(*s, base, &digit); ++s) value = value * base + digit;
  if (end) *end = const_cast<char*>(s);
  return value;
}

int64_t simple_strtol(const char* s, char** end, uint32_t base) {
  if (s[0] == '-') return static_cast<int64_t>(0 - simple_strtoull(s + 1, end, base));
  return static_cast<int64_t>(simple_strtoull(s, end, base));
}

int boot_kstrtoul(const char* s, uint32_t base, uint64_t* result) {
  constexpr int invalid = -22;
  constexpr int out_of_range = -34;
  if (*s == '+') ++s;
  s = apply_base_prefix(s, &base);

  uint64_t value = 0;
  bool overflow = false;
  const char* digits = s;
  uint32_t digit;
  for (; digit_in_base(*s, base, &digit); ++s) {
    // Below 2^60 no base up to 16 can overflow; the test is made for every
    // digit anyway so that larger bases are caught too.
    if (value > (UINT64_MAX - digit) / base) overflow = true;
    value = value * base + digit;
  }

  if (overflow) return out_of_range;
  if (s == digits) return invalid;
  if (*s == '\n') ++s;
  if (*s != '\0') return invalid;
  *result = value;
  return 0;
}

}  // namespace boot

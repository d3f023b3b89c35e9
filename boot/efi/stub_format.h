// The stub's bounded printf-style formatter: flags - + space # 0, a width and a
// precision (digits or *), the length qualifiers h hh l ll, and the conversions
// d i u o x X p c s (with l: UTF-16 text converted to UTF-8) and %%. Any other
// conversion character ends the formatting at once.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace boot::efi {

// Flags of one conversion.
inline constexpr uint32_t format_zero_fill = 1u << 0;
inline constexpr uint32_t format_signed = 1u << 1;
inline constexpr uint32_t format_plus_sign = 1u << 2;
inline constexpr uint32_t format_space_sign = 1u << 3;
inline constexpr uint32_t format_left_justify = 1u << 4;
inline constexpr uint32_t format_lower_case = 1u << 5;
inline constexpr uint32_t format_alternate = 1u << 6;
inline constexpr uint32_t format_wide_text = 1u << 7;

enum class length_qualifier : uint8_t { none, h, hh, l, ll };

// The working record of one '%' conversion.
struct conversion_spec {
  uint32_t flags;
  int32_t width;      // 0 when absent
  int32_t precision;  // -1 when absent
  length_qualifier length;
  uint8_t base;  // 8, 10 or 16
  char sign;     // 0, '-', '+' or ' '
};

// Formats into BUFFER, storing at most SIZE bytes including the terminating NUL
// (nothing with size 0); returns the length the whole output would have had.
int32_t stub_vformat(char* buffer, uint64_t size, const char* format, va_list arguments);
int32_t stub_format(char* buffer, uint64_t size, const char* format, ...);

// A width or precision at *POSITION: decimal digits (no overflow check; the
// value wraps) or '*' taking the next int argument. Anything else gives 0 and
// leaves the position alone.
int32_t read_field_width(const char** position, va_list* arguments);

// The four decimal digits of VALUE (below 10000) in the four bytes before END.
void emit_four_digits(char* end, uint32_t value);
// VALUE mod 10000 as four digits before END; returns VALUE / 10000.
uint32_t emit_low_four_digits(char* end, uint32_t value);

}  // namespace boot::efi

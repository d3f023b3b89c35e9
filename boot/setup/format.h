// The setup program's formatter: printf-style conversions c s p n o x X d i u
// and %, with the flags - + space # 0, a width and a precision (digits or *),
// and the length letters h, l and L. Every integer argument is 32 bits.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace boot::setup {

// Formatter flags.
inline constexpr uint32_t format_zero_pad = 1u << 0;
inline constexpr uint32_t format_signed = 1u << 1;
inline constexpr uint32_t format_plus = 1u << 2;
inline constexpr uint32_t format_space = 1u << 3;
inline constexpr uint32_t format_left = 1u << 4;
inline constexpr uint32_t format_lower_case = 1u << 5;
inline constexpr uint32_t format_prefix = 1u << 6;

// Where formatted bytes go: at most capacity - 1 of them are stored, then a
// NUL; count is every byte produced, stored or not. capacity 0 = no bound.
struct format_output {
  char* at;
  char* end;
  int count;
};

void format_number(format_output* out, uint32_t value, uint32_t base, int width, int precision, uint32_t flags);

// The number of bytes written, without the NUL that is always stored.
int vsprintf(char* buffer, const char* format, va_list arguments);
int sprintf(char* buffer, const char* format, ...);
// Like vsprintf into a buffer of `capacity` bytes, cutting the text to fit.
int vsnprintf(char* buffer, size_t capacity, const char* format, va_list arguments);

// Formats into a stack buffer of print_buffer_size bytes and prints it; longer
// text is cut. The bound keeps the buffer inside the 1 KiB of stack below the
// setup heap; every message of the setup program is far shorter.
inline constexpr size_t print_buffer_size = 128;
int print_formatted(const char* format, ...);

}  // namespace boot::setup

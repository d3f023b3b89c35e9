/*
 * Expands printf-style formats into a caller's buffer or, through a stack buffer, onto the
 * console. format_into walks the format once, handles text, characters and strings itself, and
 * passes numbers and pointers to format_number. Both emit through put, which alone decides whether
 * a byte is stored, so a bounded run goes on counting after its buffer is full. The public
 * wrappers differ in the bound they set and the length they return.
 */
#include "setup/format.h"

#include "setup/console.h"
#include "setup/string.h"

namespace boot::setup {

namespace {
const char digits[] = "0123456789ABCDEF";
constexpr uint32_t pointer_digits = 8;

// A null end means no bound. Otherwise the last byte is held back for the NUL that format_into
// stores.
void put(format_output* out, char ch) {
  if (out->end == nullptr || out->at < out->end - 1) *out->at++ = ch;
  ++out->count;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Leaves *format on the first character after the digits, where the caller goes on parsing.
int read_decimal(const char** format) {
  int value = 0;
  while (is_digit(**format)) value = value * 10 + (*(*format)++ - '0');
  return value;
}

int format_into(format_output* out, const char* format, va_list arguments) {
  for (; *format; ++format) {
    if (*format != '%') {
      put(out, *format);
      continue;
    }

    uint32_t flags = 0;
    // The first pass steps over the '%'. The loop ends on the first character that is not a flag,
    // which may be the closing NUL.
    for (bool more = true; more;) {
      switch (*++format) {
        case '-': flags |= format_left; break;
        case '+': flags |= format_plus; break;
        case ' ': flags |= format_space; break;
        case '#': flags |= format_prefix; break;
        case '0': flags |= format_zero_pad; break;
        default: more = false; break;
      }
    }

    // -1 means no width was given, which %p tells apart from an explicit one.
    int width = -1;
    if (is_digit(*format)) {
      width = read_decimal(&format);
    } else if (*format == '*') {
      ++format;
      width = va_arg(arguments, int);
      if (width < 0) {
        width = -width;
        flags |= format_left;
      }
    }

    int precision = -1;
    if (*format == '.') {
      ++format;
      precision = 0;
      if (is_digit(*format)) {
        precision = read_decimal(&format);
      } else if (*format == '*') {
        ++format;
        precision = va_arg(arguments, int);
      }
      // A negative '*' precision counts as 0, not as absent: %.*s with -1 prints nothing.
      if (precision < 0) precision = 0;
    }

    char length = 0;
    // One letter at most is taken, and only h changes the value later on.
    if (*format == 'h' || *format == 'l' || *format == 'L') length = *format++;

    uint32_t base = 10;
    switch (*format) {
      case 'c': {
        if (!(flags & format_left))
          while (--width > 0) put(out, ' ');
        put(out, static_cast<char>(va_arg(arguments, int)));
        while (--width > 0) put(out, ' ');
        continue;
      }
      case 's': {
        const char* text = va_arg(arguments, const char*);
        // The precision also bounds the scan, so text without a NUL works if it has at least that
        // many bytes.
        int text_length = static_cast<int>(strnlen(text, precision < 0 ? size_t(-1) : size_t(precision)));
        if (!(flags & format_left))
          while (text_length < width--) put(out, ' ');
        for (int i = 0; i < text_length; ++i) put(out, text[i]);
        while (text_length < width--) put(out, ' ');
        continue;
      }
      case 'p':
        // A bare %p gives eight zero-padded upper-case digits: 0x5a00 prints as 00005A00.
        if (width == -1) {
          width = pointer_digits;
          flags |= format_zero_pad;
        }
        format_number(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(arguments, void*))), 16, width,
                      precision, flags);
        continue;
      case 'n':
        *va_arg(arguments, int*) = out->count;
        continue;
      case '%':
        put(out, '%');
        continue;
      case 'o': base = 8; break;
      case 'x': flags |= format_lower_case; [[fallthrough]];
      case 'X': base = 16; break;
      case 'd':
      case 'i': flags |= format_signed; break;
      case 'u': break;
      default:
        put(out, '%');
        if (*format)
          put(out, *format);
        else
          --format;  // a lone '%' ends the format
        continue;
    }

    uint32_t value = va_arg(arguments, uint32_t);
    // h keeps the low 16 bits and, for d and i, extends their sign: 0xffff prints as -1 with %hd
    // but as 65535 with %hu.
    if (length == 'h') {
      value = static_cast<uint16_t>(value);
      if (flags & format_signed) value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
    }
    format_number(out, value, base, width, precision, flags);
  }
  if (out->end == nullptr || out->at < out->end) *out->at = '\0';
  return out->count;
}
}  // namespace

void format_number(format_output* out, uint32_t value, uint32_t base, int width, int precision, uint32_t flags) {
  // Bit 0x20 turns 'A'-'F' and 'X' into lower case; '0'-'9' already have it set, so it can be ORed
  // into any digit.
  char lower_case = (flags & format_lower_case) ? 0x20 : 0;
  // Zeros after the digits would change the number, so left alignment overrides zero padding.
  if (flags & format_left) flags &= ~format_zero_pad;
  char pad = (flags & format_zero_pad) ? '0' : ' ';

  char sign = 0;
  if (flags & format_signed) {
    if (static_cast<int32_t>(value) < 0) {
      sign = '-';
      // Unsigned negation also holds for 0x80000000, which prints as -2147483648.
      value = 0u - value;
      --width;
    } else if (flags & format_plus) {
      sign = '+';
      --width;
    } else if (flags & format_space) {
      sign = ' ';
      --width;
    }
  }
  if (flags & format_prefix) {
    if (base == 16)
      width -= 2;
    else if (base == 8)
      --width;
  }

  char reversed[32];
  int count = 0;
  if (value == 0) reversed[count++] = '0';
  while (value != 0) {
    reversed[count++] = digits[value % base] | lower_case;
    value /= base;
  }
  // From here precision is the total number of digits and width the padding still due. For 42 with
  // %8.5d they become 5 and 3: three spaces, three zeros, then 42.
  if (count > precision) precision = count;
  width -= precision;

  // Spaces go before the sign and prefix, zeros after them: %+06d prints 42 as +00042. A padding
  // loop that runs leaves width negative, so the later ones do nothing.
  if (!(flags & (format_zero_pad | format_left)))
    while (width-- > 0) put(out, ' ');
  if (sign) put(out, sign);
  if (flags & format_prefix) {
    if (base == 8) {
      put(out, '0');
    } else if (base == 16) {
      put(out, '0');
      put(out, 'X' | lower_case);
    }
  }
  if (!(flags & format_left))
    while (width-- > 0) put(out, pad);
  while (count < precision--) put(out, '0');
  while (count-- > 0) put(out, reversed[count]);
  while (width-- > 0) put(out, ' ');
}

int vsprintf(char* buffer, const char* format, va_list arguments) {
  format_output out{buffer, nullptr, 0};
  return format_into(&out, format, arguments);
}

// Returns the bytes stored, not the length the full text would have had: "hello" with capacity 4
// stores "hel" and returns 3. With capacity 0 nothing is written, not even the NUL.
int vsnprintf(char* buffer, size_t capacity, const char* format, va_list arguments) {
  format_output out{buffer, buffer + capacity, 0};
  if (capacity == 0) return 0;
  format_into(&out, format, arguments);
  return static_cast<int>(out.at - buffer);
}

int sprintf(char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = vsprintf(buffer, format, arguments);
  va_end(arguments);
  return length;
}

int print_formatted(const char* format, ...) {
  char buffer[print_buffer_size];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  setup_put_string(buffer);
  return length;
}

}  // namespace boot::setup

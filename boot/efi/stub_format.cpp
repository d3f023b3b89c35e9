/*
 * A small printf engine that writes into a fixed buffer without allocating. Formatting walks the
 * format string, parses each conversion into a spec, fetches the matching argument and hands both
 * to a text or integer formatter. All output goes through one shared position that keeps counting
 * after the buffer is full, so the result is the length the whole text would have had. The
 * terminator is written last, over the final byte if the text was cut. UTF-16 input is measured
 * first and then converted to UTF-8, because its padding depends on the converted length.
 */
#include "efi/stub_format.h"

#include <stddef.h>

#include "decompressor/memory.h"

namespace boot::efi {

namespace {

// Upper case; OR-ing 0x20 lowers the letters and leaves the digits alone.
constexpr char digit_characters[] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;
constexpr char null_text[] = "(null)";
constexpr int64_t null_text_length = sizeof null_text - 1;
// Stands for "no precision given" wherever text is measured against a byte limit.
constexpr int64_t no_limit = INT64_MAX;
// 22 octal digits of a 64-bit value, or the 20 decimal ones.
constexpr size_t digit_buffer_size = 24;
constexpr size_t decimal_digit_count = 20;

// Every byte produced moves the position; only those below the size are stored.
struct format_output {
  char* buffer;
  uint64_t size;
  // May run past size; it is then the length wanted, not an index into buffer.
  uint64_t position;
};

void put(format_output* out, char ch) {
  if (out->position < out->size) out->buffer[out->position] = ch;
  ++out->position;
}

// Beyond the buffer only the position moves, so a huge width costs no loop.
void put_repeated(format_output* out, char ch, int64_t count) {
  // A zero or negative count adds nothing, so callers may pass width minus length without checking
  // its sign.
  for (; count > 0 && out->position < out->size; --count) put(out, ch);
  if (count > 0) out->position += uint64_t(count);
}

void put_bytes(format_output* out, const char* bytes, int64_t count) {
  for (int64_t i = 0; i < count; ++i) put(out, bytes[i]);
}

// A character of several bytes is stored whole or not at all; where it would
// not fit, a NUL marks its start. Its last byte must also stay clear of the
// terminator's place, which the final NUL would otherwise overwrite.
void put_multibyte(format_output* out, const char* bytes, uint32_t length) {
  // With size 8 and position 5, two bytes fit (7 < 8) and leave index 7 for the terminator; three
  // bytes do not, so index 5 gets the NUL. The position then reaches at least size, so no later
  // character can be stored behind the gap.
  if (out->position + length < out->size) {
    for (uint32_t i = 0; i < length; ++i) out->buffer[out->position + i] = bytes[i];
  } else if (out->position < out->size) {
    out->buffer[out->position] = '\0';
  }
  out->position += length;
}

// --- UTF-16 text ---

// Firmware text need not be more than 2-byte aligned; memcpy makes no claim.
uint16_t read_unit(const char16_t* text, uint64_t index) {
  uint16_t unit;
  __builtin_memcpy(&unit, text + index, sizeof unit);
  return unit;
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// A surrogate counts as 3, which is also the length of U+FFFD, the character that replaces an
// unpaired one.
int64_t utf8_length_of_unit(uint32_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

struct wide_extent {
  uint64_t units;
  int64_t bytes;  // in UTF-8
};

// How much of TEXT fits LIMIT bytes of UTF-8 without cutting a character.
wide_extent measure_wide_text(const char16_t* text, int64_t limit) {
  // Bytes and units advance together: the bytes decide the padding, the units tell the writer
  // where to stop. The limit is tested before a unit is read, so text with a precision need not be
  // terminated once the limit is reached.
  wide_extent extent{0, 0};
  while (extent.bytes < limit) {
    uint32_t unit = read_unit(text, extent.units);
    if (unit == 0) break;
    int64_t need = utf8_length_of_unit(unit);
    if (extent.bytes + need > limit) break;
    uint64_t taken = 1;
    if (is_high_surrogate(unit)) {
      // Room for three bytes only: neither a pair nor its replacement is worth it.
      if (extent.bytes + 3 == limit) break;
      // Reading one unit ahead stays inside the text, since the current unit is not the
      // terminator. At least four bytes are left here: three fit, and exactly three was ruled out
      // above. A pair can therefore raise the need to 4 without another check.
      if (is_low_surrogate(read_unit(text, extent.units + 1))) {
        need = 4;
        taken = 2;
      }
    }
    extent.bytes += need;
    extent.units += taken;
  }
  return extent;
}

// BYTES needs room for four. Example: U+20AC takes the three-byte branch and becomes E2 82 AC.
// Surrogate values are not filtered here; the caller replaces them first.
uint32_t encode_utf8(uint32_t code_point, char* bytes) {
  if (code_point < 0x80) {
    bytes[0] = char(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    bytes[0] = char(0xc0 | (code_point >> 6));
    bytes[1] = char(0x80 | (code_point & 0x3f));
    return 2;
  }
  if (code_point < 0x10000) {
    bytes[0] = char(0xe0 | (code_point >> 12));
    bytes[1] = char(0x80 | ((code_point >> 6) & 0x3f));
    bytes[2] = char(0x80 | (code_point & 0x3f));
    return 3;
  }
  bytes[0] = char(0xf0 | (code_point >> 18));
  bytes[1] = char(0x80 | ((code_point >> 12) & 0x3f));
  bytes[2] = char(0x80 | ((code_point >> 6) & 0x3f));
  bytes[3] = char(0x80 | (code_point & 0x3f));
  return 4;
}

void put_wide_text(format_output* out, const char16_t* text, uint64_t units) {
  for (uint64_t i = 0; i < units;) {
    uint32_t code_point = read_unit(text, i++);
    // The test against units keeps a pair from being completed with a unit beyond the measured
    // extent.
    if (is_high_surrogate(code_point) && i < units && is_low_surrogate(read_unit(text, i))) {
      // Example: D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The second read also
      // advances i, so the pair is consumed as one character.
      code_point = 0x10000 + ((code_point - 0xd800) << 10) + (read_unit(text, i++) - 0xdc00);
    } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
      code_point = 0xfffd;
    }
    char bytes[4];
    uint32_t length = encode_utf8(code_point, bytes);
    if (length == 1)
      put(out, bytes[0]);
    else
      put_multibyte(out, bytes, length);
  }
}

// --- Fields ---

void put_leading_fill(format_output* out, const conversion_spec& spec, int64_t fill) {
  // Callers invoke both fill helpers with the same amount around their text; the justification
  // flag lets exactly one of them write.
  if (!(spec.flags & format_left_justify)) put_repeated(out, ' ', fill);
}
void put_trailing_fill(format_output* out, const conversion_spec& spec, int64_t fill) {
  if (spec.flags & format_left_justify) put_repeated(out, ' ', fill);
}

void format_byte_text(format_output* out, const conversion_spec& spec, const char* text, int64_t length) {
  int64_t fill = int64_t(spec.width) - length;
  put_leading_fill(out, spec, fill);
  put_bytes(out, text, length);
  put_trailing_fill(out, spec, fill);
}

void format_utf16_text(format_output* out, const conversion_spec& spec, const char16_t* text, int64_t limit) {
  wide_extent extent = measure_wide_text(text, limit);
  // Width counts UTF-8 bytes, not characters: U+20AC in a field of 5 gets two spaces.
  int64_t fill = int64_t(spec.width) - extent.bytes;
  put_leading_fill(out, spec, fill);
  put_wide_text(out, text, extent.units);
  put_trailing_fill(out, spec, fill);
}

void format_character(format_output* out, const conversion_spec& spec, int argument) {
  if (spec.flags & format_wide_text) {
    // The zero after the unit ends the measuring, so a lone surrogate is seen as unpaired and
    // comes out as U+FFFD. A zero argument yields only the padding, whereas the narrow form below
    // stores a NUL byte and counts it.
    const char16_t units[2] = {char16_t(uint16_t(argument)), 0};
    format_utf16_text(out, spec, units, no_limit);
    return;
  }
  const char ch = char(argument);
  format_byte_text(out, spec, &ch, 1);
}

void format_string(format_output* out, const conversion_spec& spec, const void* pointer) {
  if (pointer == nullptr) {
    // The replacement text is shown whole or not at all: a precision of 5 leaves only the padding,
    // 6 shows it.
    bool room = spec.precision < 0 || spec.precision >= null_text_length;
    format_byte_text(out, spec, null_text, room ? null_text_length : 0);
    return;
  }
  int64_t limit = spec.precision < 0 ? no_limit : spec.precision;
  if (spec.flags & format_wide_text) {
    format_utf16_text(out, spec, static_cast<const char16_t*>(pointer), limit);
    return;
  }
  const char* text = static_cast<const char*>(pointer);
  // The bounded length never looks past the precision, so a narrow text without a terminator can
  // be printed with "%.*s". The precision counts bytes and may cut a multi-byte character.
  format_byte_text(out, spec, text, int64_t(strnlen(text, size_t(limit))));
}

// --- Integers ---

// The decimal digits of VALUE, twenty of them with leading zeros, ending before
// END. Only 32-bit arithmetic: the value is taken in 16-bit parts w0..w3 and
// 2^16, 2^32 and 2^48 in base 10000 give the factors of each group.
void decimal_digits(uint64_t value, char* end) {
  uint32_t w0 = uint32_t(value) & 0xffff;
  uint32_t w1 = uint32_t(value >> 16) & 0xffff;
  uint32_t w2 = uint32_t(value >> 32) & 0xffff;
  uint32_t w3 = uint32_t(value >> 48);
  // Example of the factors: 2^32 is 42 9496 7296 in groups of four digits, so w2 adds 7296 here,
  // 9496 in the next group and 42 in the third. Each call emits one group and returns the carry
  // for the next. The largest sum, 65535 * 13489, is about 884 million and fits 32 bits.
  uint32_t q = w0 + 5536 * w1 + 7296 * w2 + 656 * w3;
  q = emit_low_four_digits(end, q) + 6 * w1 + 9496 * w2 + 7671 * w3;
  q = emit_low_four_digits(end - 4, q) + 42 * w2 + 4749 * w3;
  q = emit_low_four_digits(end - 8, q) + 281 * w3;
  q = emit_low_four_digits(end - 12, q);
  // The top group is at most 1844, because the largest 64-bit value has twenty digits, so no carry
  // is lost.
  emit_four_digits(end - 16, q);
}

// The digits of VALUE without leading zeros (none for 0), ending before END;
// returns where they start.
char* integer_digits(uint64_t value, uint32_t base, bool lower, char* end) {
  char* start = end;
  if (base == 10) {
    decimal_digits(value, end);
    start = end - decimal_digit_count;
    while (start < end && *start == '0') ++start;
    return start;
  }
  // Apart from ten, the bases are 16 and 8: four or three bits per digit, with base - 1 as the
  // mask.
  uint32_t shift = base == 16 ? 4 : 3;
  for (; value != 0; value >>= shift) {
    char digit = digit_characters[value & (base - 1)];
    *--start = lower ? char(digit | lower_case_bit) : digit;
  }
  return start;
}

void format_integer(format_output* out, const conversion_spec& spec, uint64_t value) {
  char buffer[digit_buffer_size];
  char* end = buffer + digit_buffer_size;
  const char* digits = integer_digits(value, spec.base, spec.flags & format_lower_case, end);
  int64_t digit_count = end - digits;

  int64_t width = spec.width;
  // The sign and the hex prefix are taken out of the width first, so that fill and zeros share
  // only what remains.
  if (spec.sign != 0) --width;
  // A value of 0 has no digits of its own; the default precision of 1 supplies its single "0". An
  // explicit precision of 0 prints no digit for it.
  int64_t precision = spec.precision < 0 ? 1 : spec.precision;
  if (precision < digit_count) precision = digit_count;

  bool hex_prefix = false;
  if (spec.flags & format_alternate) {
    // Octal needs one leading zero, added only if the precision does not already bring one: "%#o"
    // of 8 has the digits "10" and gives "010", while 0 stays "0".
    if (spec.base == 8 && precision == digit_count) {
      ++precision;
    } else if (spec.base == 16 && precision > 0) {
      hex_prefix = true;
      width -= 2;
    }
  }
  // Zero fill is turned into precision, which places the zeros after the sign or prefix. Example:
  // "%05d" of -42 leaves a width of 4 after the sign, raises the precision from 2 to 4 and prints
  // "-0042".
  if ((spec.flags & format_zero_fill) && width > precision) precision = width;

  int64_t fill = width - precision;
  put_leading_fill(out, spec, fill);
  if (spec.sign != 0) put(out, spec.sign);
  if (hex_prefix) {
    put(out, '0');
    put(out, (spec.flags & format_lower_case) ? 'x' : 'X');
  }
  put_repeated(out, '0', precision - digit_count);
  put_bytes(out, digits, digit_count);
  put_trailing_fill(out, spec, fill);
}

uint64_t fetch_unsigned(va_list* arguments, length_qualifier length) {
  switch (length) {
    // Arguments narrower than int arrive promoted, so they are read as int-sized and then cut
    // back: 300 with "hh" gives 44.
    case length_qualifier::hh: return uint8_t(va_arg(*arguments, unsigned int));
    case length_qualifier::h: return uint16_t(va_arg(*arguments, unsigned int));
    case length_qualifier::l:
    // Both l and ll take a 64-bit argument. The size read must match what the caller passed, or
    // the arguments after it are misread.
    case length_qualifier::ll: return va_arg(*arguments, unsigned long long);
    case length_qualifier::none: break;
  }
  return va_arg(*arguments, unsigned int);
}

int64_t fetch_signed(va_list* arguments, length_qualifier length) {
  switch (length) {
    // The narrowing restores the sign of the short type: 200 with "hh" gives -56.
    case length_qualifier::hh: return int8_t(va_arg(*arguments, int));
    case length_qualifier::h: return int16_t(va_arg(*arguments, int));
    case length_qualifier::l:
    case length_qualifier::ll: return va_arg(*arguments, long long);
    case length_qualifier::none: break;
  }
  return va_arg(*arguments, int);
}

void format_signed_integer(format_output* out, conversion_spec spec, int64_t value) {
  uint64_t magnitude = uint64_t(value);
  if (value < 0) {
    spec.sign = '-';
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 has no signed
    // 64-bit form.
    magnitude = 0 - magnitude;
  } else if (spec.flags & format_plus_sign) {
    spec.sign = '+';
  } else if (spec.flags & format_space_sign) {
    spec.sign = ' ';
  }
  format_integer(out, spec, magnitude);
}

// --- Reading one conversion ---

const char* read_flags(const char* format, uint32_t* flags) {
  // Flags may come in any order and repeat. A leading 0 is always taken here, so it never becomes
  // part of the width.
  for (;; ++format) {
    switch (*format) {
      case '-': *flags |= format_left_justify; break;
      case '+': *flags |= format_plus_sign; break;
      case ' ': *flags |= format_space_sign; break;
      case '#': *flags |= format_alternate; break;
      case '0': *flags |= format_zero_fill; break;
      default: return format;
    }
  }
}

const char* read_length(const char* format, length_qualifier* length) {
  if (*format == 'h') {
    ++format;
    *length = length_qualifier::h;
    if (*format == 'h') {
      ++format;
      *length = length_qualifier::hh;
    }
  } else if (*format == 'l') {
    ++format;
    *length = length_qualifier::l;
    if (*format == 'l') {
      ++format;
      *length = length_qualifier::ll;
    }
  }
  return format;
}

// Reads the conversion after a '%'; leaves *FORMAT on the conversion character.
conversion_spec read_spec(const char** format, va_list* arguments) {
  // A precision of -1 means none was given, which differs from 0. Base 10 stands unless the
  // conversion character changes it.
  conversion_spec spec{0, 0, -1, length_qualifier::none, 10, 0};
  *format = read_flags(*format, &spec.flags);

  spec.width = read_field_width(format, arguments);
  // Only a "*" argument or a wrapped run of digits can be negative; it asks for left justification
  // in a field of the absolute width.
  if (spec.width < 0) {
    spec.flags |= format_left_justify;
    spec.width = int32_t(0u - uint32_t(spec.width));  // INT32_MIN stays negative: no fill
  }
  // This has to follow the width, which may itself have switched on left justification: zeros to
  // the right of a number would change its value.
  if (spec.flags & format_left_justify) spec.flags &= ~format_zero_fill;

  if (**format == '.') {
    ++*format;
    // A "." without digits reads as precision 0. A negative "*" argument counts as no precision at
    // all and leaves zero fill in force.
    spec.precision = read_field_width(format, arguments);
    if (spec.precision >= 0)
      spec.flags &= ~format_zero_fill;
    else
      spec.precision = -1;
  }

  *format = read_length(*format, &spec.length);
  return spec;
}

// Formats one conversion; false for a conversion character outside the set,
// which ends the formatting.
bool format_conversion(format_output* out, conversion_spec spec, char conversion, va_list* arguments) {
  switch (conversion) {
    case 'd':
    case 'i':
      spec.flags = (spec.flags | format_signed) & ~format_alternate;
      format_signed_integer(out, spec, fetch_signed(arguments, spec.length));
      return true;
    case 'u':
      spec.flags &= ~format_alternate;
      format_integer(out, spec, fetch_unsigned(arguments, spec.length));
      return true;
    case 'o':
      spec.base = 8;
      format_integer(out, spec, fetch_unsigned(arguments, spec.length));
      return true;
    case 'x':
      spec.flags |= format_lower_case;
      [[fallthrough]];
    case 'X':
      spec.base = 16;
      format_integer(out, spec, fetch_unsigned(arguments, spec.length));
      return true;
    case 'p':
      spec.base = 16;
      spec.flags |= format_lower_case;
      // Pointers show all 16 digits by default: 0x1000 prints as 0000000000001000, without a
      // prefix unless "#" is given.
      if (spec.precision < 0) spec.precision = 16;
      format_integer(out, spec, uint64_t(reinterpret_cast<uintptr_t>(va_arg(*arguments, void*))));
      return true;
    case 'c':
    case 's':
      // Text takes no flag but left justification; "l" makes it UTF-16.
      spec.flags &= format_left_justify;
      // Only a single l selects UTF-16; the other length qualifiers have no effect on text.
      if (spec.length == length_qualifier::l) spec.flags |= format_wide_text;
      if (conversion == 'c')
        format_character(out, spec, va_arg(*arguments, int));
      else
        format_string(out, spec, va_arg(*arguments, const void*));
      return true;
    default:
      return false;
  }
}

void format_all(format_output* out, const char* format, va_list* arguments) {
  while (*format != '\0') {
    if (*format != '%') {
      put(out, *format++);
      continue;
    }
    ++format;
    if (*format == '%') {
      put(out, '%');
      ++format;
      continue;
    }
    conversion_spec spec = read_spec(&format, arguments);
    // This return also covers a format that ends inside a conversion: the NUL is no known
    // character, so the step past it below is not reached. What was formatted so far is kept.
    if (!format_conversion(out, spec, *format, arguments)) return;
    ++format;
  }
}

}  // namespace

// Writes exactly four digits backwards from END, which is exclusive: 42 becomes "0042". Digits of
// a value above 9999 beyond the fourth are dropped.
void emit_four_digits(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    *--end = char('0' + value % 10);
    value /= 10;
  }
}

// Splits off the lowest group and returns the rest as the carry: 65536 writes "5536" and returns
// 6.
uint32_t emit_low_four_digits(char* end, uint32_t value) {
  uint32_t high = value / 10000;
  emit_four_digits(end, value - high * 10000);
  return high;
}

// Moves *POSITION past what it read. Without a digit or "*" it returns 0 and stays put; a "*"
// consumes one int argument, which may be negative.
int32_t read_field_width(const char** position, va_list* arguments) {
  const char* at = *position;
  if (*at == '*') {
    *position = at + 1;
    return va_arg(*arguments, int);
  }
  // Unsigned, so that an absurd run of digits wraps instead of overflowing.
  uint32_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + uint32_t(*at - '0');
  *position = at;
  return int32_t(value);
}

int32_t stub_vformat(char* buffer, uint64_t size, const char* format, va_list arguments) {
  va_list copy;
  // Where va_list is an array type, a parameter of that type is really a pointer and its address
  // has the wrong type; the local copy can be passed by address, so that the helpers all advance
  // the same list.
  va_copy(copy, arguments);
  format_output out{buffer, size, 0};
  format_all(&out, format, &copy);
  va_end(copy);
  // With size 8 and 12 bytes produced, the NUL goes to index 7 and 12 is returned. A size of 0
  // writes nothing, so the call then only measures.
  if (size != 0) buffer[out.position < size ? out.position : size - 1] = '\0';
  // A length beyond the 32-bit range must not come back negative, which callers
  // would take for a short text.
  return out.position > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(out.position);
}

// A result of at least size tells the caller that the text was cut.
int32_t stub_format(char* buffer, uint64_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t length = stub_vformat(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

}  // namespace boot::efi

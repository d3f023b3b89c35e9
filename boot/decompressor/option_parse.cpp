/*
 * Takes option text apart in place, so the returned pointers refer to the caller's buffer and no
 * memory is allocated. next_arg cuts off one argument per call and returns where the next call
 * starts. memparse and get_option both read digits through simple_strtoull with base 0, so
 * decimal, octal and 0x forms are accepted. get_options repeats get_option and steers by its
 * return code to expand ranges.
 */
#include "decompressor/option_parse.h"

#include <stddef.h>

#include "decompressor/char_class.h"
#include "decompressor/memory.h"
#include "decompressor/number_parse.h"

namespace boot {

char* skip_spaces(const char* text) {
  while (is_space(*text)) ++text;
  return const_cast<char*>(text);
}

char* next_arg(char* text, char** param, char** value) {
  bool in_quotes = false;
  bool quoted = false;
  if (*text == '"') {
    ++text;
    in_quotes = true;
    quoted = true;
  }

  // An '=' at index 0 is part of the name, so 0 can stand for "no split".
  size_t split = 0;
  size_t stop = 0;
  // Spaces inside quotes do not end the argument: a="b c" d yields param a and value b c, and
  // returns the start of d.
  for (; text[stop] != '\0'; ++stop) {
    if (is_space(text[stop]) && !in_quotes) break;
    if (split == 0 && text[stop] == '=') split = stop;
    if (text[stop] == '"') in_quotes = !in_quotes;
  }

  *param = text;
  if (split == 0) {
    *value = nullptr;
  } else {
    text[split] = '\0';
    *value = text + split + 1;
    if (**value == '"') {
      ++*value;
      if (text[stop - 1] == '"') text[stop - 1] = '\0';
    }
  }
  // An opening quote before the name was skipped above, so its closing partner is removed here
  // unless the value branch already did.
  if (quoted && stop > 0 && text[stop - 1] == '"') text[stop - 1] = '\0';

  if (text[stop] == '\0') return text + stop;
  text[stop] = '\0';
  return skip_spaces(text + stop + 1);
}

uint64_t memparse(const char* text, char** end) {
  char* number_end;
  uint64_t value = simple_strtoull(text, &number_end, 0);
  // Without digits a suffix letter is not consumed. In hex, E is a digit, so 0x1E is 30.
  if (number_end != text) {
    unsigned shift = 0;
    switch (*number_end) {
      case 'E': case 'e': shift = 60; break;
      case 'P': case 'p': shift = 50; break;
      case 'T': case 't': shift = 40; break;
      case 'G': case 'g': shift = 30; break;
      case 'M': case 'm': shift = 20; break;
      case 'K': case 'k': shift = 10; break;
      default: break;
    }
    if (shift != 0) {
      ++number_end;
      uint64_t scaled = value << shift;
      // Shifting back reveals lost high bits: 16E becomes 0 after the shift, 0 differs from 16,
      // and the result saturates.
      value = (scaled >> shift) == value ? scaled : UINT64_MAX;
    }
  }
  if (end) *end = number_end;
  return value;
}

int get_option(char** position, int32_t* value) {
  if (position == nullptr || *position == nullptr || **position == '\0') return 0;

  char* start = *position;
  bool negative = *start == '-';
  if (negative) ++start;
  uint32_t low_bits = static_cast<uint32_t>(simple_strtoull(start, position, 0));
  // Unsigned negation stays defined even for the bit pattern of INT32_MIN.
  if (negative) low_bits = 0u - low_bits;
  if (value) *value = static_cast<int32_t>(low_bits);

  if (*position == start) return 0;
  if (**position == ',') {
    ++*position;
    return 2;
  }
  if (**position == '-') return 3;
  return 1;
}

char* get_options(char* text, int32_t count, int32_t* ints) {
  // With count 0 the values are only counted; otherwise ints[1..count-1] hold them.
  const bool counting_only = count == 0;
  auto full = [&](int32_t stored) { return !counting_only && stored >= count - 1; };
  int32_t stored = 0;
  char* position = text;
  // A count of INT32_MAX cannot take another value.
  while (!full(stored) && stored < INT32_MAX) {
    int32_t value = 0;
    int result = get_option(&position, &value);
    if (result == 0) break;
    if (!counting_only) ints[1 + stored] = value;
    ++stored;
    if (result == 1) break;
    if (result == 3) {
      // "a-b": store a+1 .. b-1 here; b itself is read by the next get_option
      // call once the position has moved past the '-'.
      char* range_end_text = position + 1;
      int32_t range_end = 0;
      get_option(&range_end_text, &range_end);
      int64_t interior = int64_t(range_end) - value - 1;
      // A descending range has no interior: 5-3 gives -3 here, so just 5 and 3 are stored.
      if (interior < 0) interior = 0;
      // The interior and b itself must fit in the count.
      if (int64_t(stored) + interior + 1 > INT32_MAX) break;
      if (counting_only) {
        stored += int32_t(interior);
      } else {
        for (int64_t step = 1; step <= interior && !full(stored); ++step) {
          ints[1 + stored] = int32_t(value + step);
          ++stored;
        }
      }
      // Left in place, the '-' would make the next get_option call read b as negative.
      ++position;
    }
  }
  // Written when only counting too, so ints needs at least one element.
  ints[0] = stored;
  return position;
}

bool option_list_contains(const char* list, const char* item) {
  if (list == nullptr || *list == '\0') return false;
  size_t length = strlen(item);
  for (const char* element = list;;) {
    // The length check rejects mere prefixes: item ab does not match element abc.
    if (strncmp(element, item, length) == 0 && (element[length] == ',' || element[length] == '\0'))
      return true;
    const char* comma = strchr(element, ',');
    if (comma == nullptr || comma[1] == '\0') return false;
    element = comma + 1;
  }
}

}  // namespace boot

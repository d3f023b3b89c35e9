#include "setup/command_line.h"

#include "setup/machine.h"
#include "setup/setup_data.h"

namespace boot::setup {

namespace {
constexpr uint32_t segment_size = 0x10000;

bool is_separator(char c) { return static_cast<uint8_t>(c) <= 0x20; }

// The command line as a segment and a running offset inside it.
struct line_cursor {
  uint16_t segment;
  uint32_t offset;  // up to segment_size, the end of the scan
  bool at_end() const { return offset >= segment_size; }
  char byte() const { return static_cast<char>(far_read8(segment, static_cast<uint16_t>(offset))); }
};

line_cursor start_of(uint32_t linear) { return {static_cast<uint16_t>(linear >> 4), linear & 0xf}; }
}  // namespace

uint32_t command_line_address() { return header_copy().cmdline_address; }

bool command_line_readable(uint32_t linear) { return linear <= real_mode_limit; }

int scan_option_value(uint32_t linear, const char* option, char* buffer, int32_t size) {
  if (linear == 0) return -1;

  enum class state { between_words, comparing, skipping_word, copying_value };
  line_cursor p = start_of(linear);
  const char* expected = option;
  state at = state::between_words;
  int result = -1;
  int32_t stored = 0;

  for (; !p.at_end(); ++p.offset) {
    char c = p.byte();
    if (c == '\0') break;
    switch (at) {
      case state::between_words:
        if (is_separator(c)) break;
        at = state::comparing;
        expected = option;
        [[fallthrough]];
      case state::comparing:
        if (*expected == '\0') {
          if (c == '=') {
            at = state::copying_value;
            result = 0;
            stored = 0;
          } else {
            at = is_separator(c) ? state::between_words : state::skipping_word;
          }
        } else if (is_separator(c)) {
          at = state::between_words;
        } else if (c == *expected) {
          ++expected;
        } else {
          at = state::skipping_word;
        }
        break;
      case state::skipping_word:
        if (is_separator(c)) at = state::between_words;
        break;
      case state::copying_value:
        if (is_separator(c)) {
          at = state::between_words;
          break;
        }
        ++result;
        if (stored < size - 1) buffer[stored++] = c;
        break;
    }
  }

  if (size > 0) buffer[stored] = '\0';
  return result;
}

int scan_option_word(uint32_t linear, const char* word) {
  if (linear == 0) return -1;

  enum class state { between_words, comparing, skipping_word };
  line_cursor p = start_of(linear);
  uint32_t first = p.offset;
  uint32_t word_start = first;
  const char* expected = word;
  state at = state::between_words;

  // The byte after a matching word decides, so it too must lie in the segment.
  for (; !p.at_end(); ++p.offset) {
    char c = p.byte();
    switch (at) {
      case state::between_words:
        if (c == '\0') return 0;
        if (is_separator(c)) break;
        at = state::comparing;
        word_start = p.offset;
        expected = word;
        [[fallthrough]];
      case state::comparing:
        if (*expected == '\0') {
          if (is_separator(c) || c == '\0') return int(word_start - first) + 1;
          at = state::skipping_word;
        } else if (c == '\0') {
          return 0;
        } else if (is_separator(c)) {
          at = state::between_words;
        } else if (c == *expected) {
          ++expected;
        } else {
          at = state::skipping_word;
        }
        break;
      case state::skipping_word:
        if (c == '\0') return 0;
        if (is_separator(c)) at = state::between_words;
        break;
    }
  }
  return 0;
}

bool option_word_present(const char* word) {
  uint32_t linear = command_line_address();
  return !command_line_readable(linear) || scan_option_word(linear, word) != 0;
}

}  // namespace boot::setup

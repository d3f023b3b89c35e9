// Command-line scanners. They never write to the command line and never read
// past its NUL or the end of the scan window.
#include "decompressor/command_line.h"

#include "boot/boot_params.h"

namespace boot {

namespace {

bool is_separator(char c) { return static_cast<uint8_t>(c) <= 0x20; }

const char* scan_end(uint64_t command_line) {
  uint64_t aligned_start = command_line & ~(command_line_scan_alignment - 1);
  return reinterpret_cast<const char*>(aligned_start + command_line_scan_window);
}

}  // namespace

uint64_t command_line_address() {
  // No block yet means no command line rather than a read through address 0.
  if (boot_params_pointer == nullptr) return 0;
  return command_line_pointer(*boot_params_pointer);
}

int scan_option_value(uint64_t command_line, const char* option, char* buffer, int32_t size) {
  if (command_line == 0) return -1;

  enum class state { between_words, comparing, skipping_word, copying_value };
  const char* p = reinterpret_cast<const char*>(command_line);
  const char* end = scan_end(command_line);
  const char* expected = option;
  state at = state::between_words;
  int result = -1;
  int32_t stored = 0;

  for (; p < end && *p != '\0'; ++p) {
    char c = *p;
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

  // A size below 1 leaves no room even for the terminator.
  if (size > 0) buffer[stored] = '\0';
  return result;
}

int scan_option_word(uint64_t command_line, const char* word) {
  if (command_line == 0) return -1;

  enum class state { between_words, comparing, skipping_word };
  const char* start = reinterpret_cast<const char*>(command_line);
  const char* end = scan_end(command_line);
  const char* word_start = start;
  const char* expected = word;
  state at = state::between_words;

  // The byte after a matching word decides, so it too must lie in the window.
  for (const char* p = start; p < end; ++p) {
    char c = *p;
    switch (at) {
      case state::between_words:
        if (c == '\0') return 0;
        if (is_separator(c)) break;
        at = state::comparing;
        word_start = p;
        expected = word;
        [[fallthrough]];
      case state::comparing:
        if (*expected == '\0') {
          // The first byte of a word is never a separator, so an empty word
          // cannot match here.
          if (is_separator(c) || c == '\0') return int(word_start - start) + 1;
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

int find_option_value(const char* option, char* buffer, int32_t size) {
  return scan_option_value(command_line_address(), option, buffer, size);
}

int find_option_word(const char* word) { return scan_option_word(command_line_address(), word); }

}  // namespace boot

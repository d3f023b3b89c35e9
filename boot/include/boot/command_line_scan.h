// The command-line scanners of the decompressor and the setup program, written
// once over a cursor: each program says how it reaches the line's bytes and
// where its scan window ends. A word is a run of bytes above 0x20, every byte
// from 0x01 to 0x20 separates words and the NUL ends the line.
//
// A cursor provides: bool at_end() (past the window), char byte(), void
// advance(), and uint32_t position() (only differences of it are used).
#pragma once

#include <stdint.h>

namespace boot::shared {

inline bool is_command_line_separator(char c) { return static_cast<uint8_t>(c) <= 0x20; }

// Length of the value of the last "option=value" word, of which at most
// size - 1 bytes and a NUL are stored in buffer; -1 when absent.
template <typename Cursor>
int scan_option_value_at(Cursor p, const char* option, char* buffer, int32_t size) {
  enum class state { between_words, comparing, skipping_word, copying_value };
  const char* expected = option;
  state at = state::between_words;
  int result = -1;
  int32_t stored = 0;

  for (; !p.at_end(); p.advance()) {
    char c = p.byte();
    if (c == '\0') break;
    switch (at) {
      case state::between_words:
        if (is_command_line_separator(c)) break;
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
            at = is_command_line_separator(c) ? state::between_words : state::skipping_word;
          }
        } else if (is_command_line_separator(c)) {
          at = state::between_words;
        } else if (c == *expected) {
          ++expected;
        } else {
          at = state::skipping_word;
        }
        break;
      case state::skipping_word:
        if (is_command_line_separator(c)) at = state::between_words;
        break;
      case state::copying_value:
        if (is_command_line_separator(c)) {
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

// 1-based position of the first word equal to word; 0 when absent.
template <typename Cursor>
int scan_option_word_at(Cursor p, const char* word) {
  enum class state { between_words, comparing, skipping_word };
  uint32_t first = p.position();
  uint32_t word_start = first;
  const char* expected = word;
  state at = state::between_words;

  // The byte after a matching word decides, so it too must lie in the window.
  for (; !p.at_end(); p.advance()) {
    char c = p.byte();
    switch (at) {
      case state::between_words:
        if (c == '\0') return 0;
        if (is_command_line_separator(c)) break;
        at = state::comparing;
        word_start = p.position();
        expected = word;
        [[fallthrough]];
      case state::comparing:
        if (*expected == '\0') {
          // The first byte of a word is never a separator, so an empty word
          // cannot match here.
          if (is_command_line_separator(c) || c == '\0') return int(word_start - first) + 1;
          at = state::skipping_word;
        } else if (c == '\0') {
          return 0;
        } else if (is_command_line_separator(c)) {
          at = state::between_words;
        } else if (c == *expected) {
          ++expected;
        } else {
          at = state::skipping_word;
        }
        break;
      case state::skipping_word:
        if (c == '\0') return 0;
        if (is_command_line_separator(c)) at = state::between_words;
        break;
    }
  }
  return 0;
}

}  // namespace boot::shared

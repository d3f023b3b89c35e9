/*
 * Adapts the shared option scanners to real mode by giving them a cursor that reads the command
 * line through a segment and a running offset.
 */
#include "setup/command_line.h"

#include "boot/command_line_scan.h"
#include "setup/machine.h"
#include "setup/setup_data.h"

namespace boot::setup {

namespace {
constexpr uint32_t segment_size = 0x10000;

// The command line as a segment and a running offset inside it.
struct line_cursor {
  uint16_t segment;
  // Kept in 32 bits so that it can reach 0x10000; a 16-bit offset would wrap to 0 and at_end would
  // never hold.
  uint32_t offset;  // up to segment_size, the end of the scan
  bool at_end() const { return offset >= segment_size; }
  char byte() const { return static_cast<char>(far_read8(segment, static_cast<uint16_t>(offset))); }
  void advance() { ++offset; }
  uint32_t position() const { return offset; }
};

// 0x99f15 becomes 0x99f1:0x5. Above 0xfffff the segment would lose its high bits, hence the
// callers' range test.
line_cursor start_of(uint32_t linear) { return {static_cast<uint16_t>(linear >> 4), linear & 0xf}; }
}  // namespace

uint32_t command_line_address() { return header_copy().cmdline_address; }

bool command_line_readable(uint32_t linear) { return linear <= real_mode_limit; }

int scan_option_value(uint32_t linear, const char* option, char* buffer, int32_t size) {
  if (linear == 0) return -1;
  return shared::scan_option_value_at(start_of(linear), option, buffer, size);
}

int scan_option_word(uint32_t linear, const char* word) {
  if (linear == 0) return -1;
  return shared::scan_option_word_at(start_of(linear), word);
}

bool option_word_present(const char* word) {
  uint32_t linear = command_line_address();
  // The range test must come first; a scan result of -1 (no line) also counts as present.
  return !command_line_readable(linear) || scan_option_word(linear, word) != 0;
}

}  // namespace boot::setup

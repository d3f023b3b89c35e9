// Command-line scanners. They never write to the command line and never read
// past its NUL or the end of the scan window.
#include "decompressor/command_line.h"

#include "boot/boot_params.h"
#include "boot/command_line_scan.h"

namespace boot {

namespace {

// Reads the line in place up to the window's end.
struct window_cursor {
  const char* at;
  const char* end;
  bool at_end() const { return at >= end; }
  char byte() const { return *at; }
  void advance() { ++at; }
  uint32_t position() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)); }
};

window_cursor start_of(uint64_t command_line) {
  uint64_t aligned_start = command_line & ~(command_line_scan_alignment - 1);
  return {reinterpret_cast<const char*>(command_line),
          reinterpret_cast<const char*>(aligned_start + command_line_scan_window)};
}

}  // namespace

uint64_t command_line_address() {
  // No block yet means no command line rather than a read through address 0.
  if (boot_params_pointer == nullptr) return 0;
  return command_line_pointer(*boot_params_pointer);
}

int scan_option_value(uint64_t command_line, const char* option, char* buffer, int32_t size) {
  if (command_line == 0) return -1;
  return shared::scan_option_value_at(start_of(command_line), option, buffer, size);
}

int scan_option_word(uint64_t command_line, const char* word) {
  if (command_line == 0) return -1;
  return shared::scan_option_word_at(start_of(command_line), word);
}

int find_option_value(const char* option, char* buffer, int32_t size) {
  return scan_option_value(command_line_address(), option, buffer, size);
}

int find_option_word(const char* word) { return scan_option_word(command_line_address(), word); }

}  // namespace boot

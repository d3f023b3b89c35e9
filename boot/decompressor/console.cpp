// The decompressor's console: every byte goes to the early serial port and to
// the VGA text screen, whose hardware cursor is kept in step. Each sink stays
// silent until the main entry configures it.
#include "decompressor/console.h"

#include <stddef.h>

#include "arch/cpu.h"
#include "arch/port_io.h"
#include "boot/boot_params.h"
#include "boot/sections.h"
#include "decompressor/memory.h"

namespace boot {

// Initialised data: code that runs before the self-copy sees the image as loaded,
// whose zero-initialised data nobody has cleared; there the console stays silent.
INITIALISED_DATA port_io_operations port_io_table = {};
INITIALISED_DATA uint32_t early_serial_port = 0;
// Zero also on roads where the zero-initialised data is not cleared: a stray
// size would send output into memory that is no text screen.
INITIALISED_DATA int32_t screen_cols = 0;
INITIALISED_DATA int32_t screen_lines = 0;
uintptr_t video_memory;
uint16_t video_port;

uint8_t port_in8(uint16_t port) { return arch::in8(port); }
void port_out8(uint8_t value, uint16_t port) { arch::out8(value, port); }
void port_out16(uint16_t value, uint16_t port) { arch::out16(value, port); }

namespace {

constexpr uint16_t uart_transmit = 0;
constexpr uint16_t uart_line_status = 5;
constexpr uint8_t line_status_transmit_empty = 1u << 5;
constexpr uint32_t transmit_poll_limit = 65535;

constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

bool screen_configured() { return screen_cols > 0 && screen_lines > 0; }

uint8_t* cell_character(int32_t column, int32_t row) {
  size_t cell = size_t(row) * size_t(screen_cols) + size_t(column);
  return reinterpret_cast<uint8_t*>(video_memory) + 2 * cell;
}

void write_serial(const char* text) {
  if (early_serial_port == 0) return;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') serial_put_char('\r');
    serial_put_char(*p);
  }
}

struct cursor {
  int32_t column;
  int32_t row;
};

void line_break(cursor& at) {
  at.column = 0;
  if (at.row + 1 < screen_lines)
    ++at.row;
  else
    screen_scroll_up();
}

void set_hardware_cursor(const cursor& at) {
  if (port_io_table.out8 == nullptr) return;
  uint32_t location = uint32_t(at.row) * uint32_t(screen_cols) + uint32_t(at.column);
  port_io_table.out8(crtc_cursor_high, video_port);
  port_io_table.out8(uint8_t(location >> 8), uint16_t(video_port + 1));
  port_io_table.out8(crtc_cursor_low, video_port);
  port_io_table.out8(uint8_t(location), uint16_t(video_port + 1));
}

void write_screen(const char* text) {
  if (!screen_configured() || boot_params_pointer == nullptr) return;
  screen_info& screen = boot_params_pointer->screen;
  // A cursor the firmware left off the screen is pulled onto its last column
  // or row, so nothing is written beyond the text buffer.
  cursor at{screen.cursor_column, screen.cursor_row};
  if (at.column >= screen_cols) at.column = screen_cols - 1;
  if (at.row >= screen_lines) at.row = screen_lines - 1;

  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      line_break(at);
      continue;
    }
    *cell_character(at.column, at.row) = uint8_t(*p);
    if (++at.column >= screen_cols) line_break(at);
  }

  screen.cursor_column = uint8_t(at.column);
  screen.cursor_row = uint8_t(at.row);
  set_hardware_cursor(at);
}

}  // namespace

void serial_put_char(char ch) {
  if (early_serial_port == 0 || port_io_table.in8 == nullptr || port_io_table.out8 == nullptr)
    return;
  auto base = uint16_t(early_serial_port);
  // A transmitter that never reports empty costs the full poll; the byte is
  // sent regardless.
  for (uint32_t reads = 1;
       (port_io_table.in8(uint16_t(base + uart_line_status)) & line_status_transmit_empty) == 0 &&
       reads < transmit_poll_limit;
       ++reads)
    arch::cpu_relax();
  port_io_table.out8(uint8_t(ch), uint16_t(base + uart_transmit));
}

void screen_scroll_up() {
  if (!screen_configured()) return;
  size_t row_bytes = 2 * size_t(screen_cols);
  auto* screen = reinterpret_cast<uint8_t*>(video_memory);
  memmove(screen, screen + row_bytes, row_bytes * size_t(screen_lines - 1));
  for (int32_t column = 0; column < screen_cols; ++column)
    *cell_character(column, screen_lines - 1) = ' ';
}

void console_write(const char* text) {
  write_serial(text);
  write_screen(text);
}

void console_write_number(uint64_t value, uint32_t base, int min_digits) {
  constexpr int max_digits = 64;
  if (base < 2 || base > 36) return;
  if (min_digits > max_digits) min_digits = max_digits;

  char digits[max_digits + 1];
  int first = max_digits;
  digits[first] = '\0';
  do {
    auto digit = uint32_t(value % base);
    value /= base;
    digits[--first] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
  } while (value != 0 || max_digits - first < min_digits);
  console_write(&digits[first]);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }

void console_write_decimal(uint64_t value) { console_write_number(value, 10, 1); }

void warn(const char* message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
}

void fatal_error(const char* message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
  console_write(" -- System halted");
  arch::halt_forever();
}

}  // namespace boot

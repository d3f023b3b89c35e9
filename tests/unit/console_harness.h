// Test harness for code that prints: resets every console global, puts a fake
// UART on the fake port bus and, on request, a small text screen in a buffer
// with guard bytes on both sides.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/console.h"
#include "fake_cpu.h"
#include "fake_port_bus.h"
#include "fake_uart.h"

namespace test {

inline constexpr size_t screen_guard_bytes = 64;
inline constexpr uint8_t guard_byte = 0xee;
inline constexpr uint8_t blank_glyph = '.';

struct console_harness {
  fake::port_bus bus;
  fake::uart uart;
  boot::boot_params block{};
  std::vector<uint8_t> video;  // guard, screen cells, guard

  console_harness() {
    fake::reset_cpu();
    fake::attach(bus, uart);
    fake::install_port_bus(&bus);
    boot::port_io_table = {};
    boot::early_serial_port = 0;
    boot::screen_cols = 0;
    boot::screen_lines = 0;
    boot::video_memory = 0;
    boot::video_port = 0;
    boot::boot_params_pointer = &block;
  }
  ~console_harness() {
    fake::install_port_bus(nullptr);
    boot::port_io_table = {};
    boot::early_serial_port = 0;
    boot::screen_cols = 0;
    boot::screen_lines = 0;
    boot::video_memory = 0;
    boot::boot_params_pointer = nullptr;
  }
  console_harness(const console_harness&) = delete;
  console_harness& operator=(const console_harness&) = delete;

  void use_port_table() { boot::port_io_table = {boot::port_in8, boot::port_out8, boot::port_out16}; }

  void use_serial() {
    use_port_table();
    boot::early_serial_port = uart.base;
  }

  // Cells hold blank_glyph; every row has its own attribute (0x10 + row) so
  // that scrolling shows where attributes went.
  void use_screen(int32_t cols, int32_t lines, uint16_t crtc_port = 0x3d4) {
    use_port_table();
    video.assign(2 * screen_guard_bytes + 2 * size_t(cols) * size_t(lines), guard_byte);
    for (int32_t row = 0; row < lines; ++row)
      for (int32_t column = 0; column < cols; ++column) {
        character(column, row, cols) = blank_glyph;
        attribute(column, row, cols) = uint8_t(0x10 + row);
      }
    boot::screen_cols = cols;
    boot::screen_lines = lines;
    boot::video_memory = reinterpret_cast<uintptr_t>(video.data() + screen_guard_bytes);
    boot::video_port = crtc_port;
  }

  uint8_t& character(int32_t column, int32_t row, int32_t cols = boot::screen_cols) {
    return video[screen_guard_bytes + 2 * (size_t(row) * size_t(cols) + size_t(column))];
  }
  uint8_t& attribute(int32_t column, int32_t row, int32_t cols = boot::screen_cols) {
    return video[screen_guard_bytes + 2 * (size_t(row) * size_t(cols) + size_t(column)) + 1];
  }

  std::string row_text(int32_t row) {
    std::string text;
    for (int32_t column = 0; column < boot::screen_cols; ++column)
      text.push_back(char(character(column, row)));
    return text;
  }

  bool guards_intact() const {
    for (size_t i = 0; i < screen_guard_bytes; ++i)
      if (video[i] != guard_byte || video[video.size() - 1 - i] != guard_byte) return false;
    return true;
  }

  // The byte writes that reached the given port, in order.
  std::vector<fake::port_access> writes_to(uint16_t first_port, uint16_t last_port) const {
    std::vector<fake::port_access> writes;
    for (const fake::port_access& access : bus.accesses)
      if (access.op != fake::port_op::in8 && access.port >= first_port && access.port <= last_port)
        writes.push_back(access);
    return writes;
  }
};

}  // namespace test

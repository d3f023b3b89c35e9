// The test kernel's output: report lines on COM1, then the exit code through
// QEMU's isa-debug-exit device (port 0xf4).
#include "kernel.h"

namespace test_kernel {

namespace {
constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t line_status = com1 + 5;
constexpr uint8_t transmitter_empty = 1u << 5;
// A missing or stuck UART must not hang the kernel.
constexpr int transmit_poll_limit = 100000;
constexpr uint16_t debug_exit_port = 0xf4;

inline void out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline uint8_t in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void serial_put(char c) {
  for (int i = 0; i < transmit_poll_limit && !(in8(line_status) & transmitter_empty); ++i)
    asm volatile("pause");
  out8(com1, static_cast<uint8_t>(c));
}
}  // namespace

void append_char(line_buffer& line, char c) {
  if (line.length + 1 < line_capacity) line.text[line.length++] = c;
}

void append_text(line_buffer& line, const char* text) {
  while (*text) append_char(line, *text++);
}

void append_hex(line_buffer& line, uint64_t value) {
  append_text(line, "0x");
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) append_char(line, "0123456789abcdef"[(value >> shift) & 0xf]);
}

void append_hex_digits(line_buffer& line, uint64_t value, unsigned digits) {
  while (digits--) append_char(line, "0123456789abcdef"[(value >> (4 * digits)) & 0xf]);
}

void append_decimal(line_buffer& line, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (count) append_char(line, digits[--count]);
}

void serial_init() {
  out8(com1 + 1, 0x00);  // no interrupts
  out8(com1 + 3, 0x80);  // divisor latch
  out8(com1 + 0, 0x01);  // 115200 baud
  out8(com1 + 1, 0x00);
  out8(com1 + 3, 0x03);  // 8 data bits, no parity, 1 stop bit
  out8(com1 + 4, 0x03);  // DTR, RTS
}

void serial_write_line(const line_buffer& line) {
  for (size_t i = 0; i < line.length; ++i) {
    if (line.text[i] == '\n') serial_put('\r');
    serial_put(line.text[i]);
  }
  serial_put('\r');
  serial_put('\n');
}

void exit_qemu(bool pass) {
  // QEMU exits with status (value << 1) | 1: 33 for pass, 35 for fail.
  out8(debug_exit_port, pass ? 0x10 : 0x11);
  for (;;) asm volatile("cli; hlt");
}

void report_line::send() { serial_write_line(line); }

report_line indexed(const char* prefix, uint64_t index) {
  report_line r(prefix);
  append_char(r.line, '-');
  append_decimal(r.line, index);
  append_char(r.line, ':');
  return r;
}

}  // namespace test_kernel

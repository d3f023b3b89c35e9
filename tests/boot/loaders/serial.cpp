/*
 * Writes text to COM1 by polling, without interrupts. serial_init sets the line up and has to run
 * before the writers, which send their characters through put_char.
 */
#include "serial.h"

#include "machine.h"

namespace test_loader {

namespace {
constexpr uint16_t com1 = 0x3f8;
constexpr uint8_t line_status_transmit_empty = 0x20;

void put_char(char c) {
  // Waits until the port can take another byte; writing sooner could lose the previous one.
  while ((in8(com1 + 5) & line_status_transmit_empty) == 0) {
  }
  out8(com1, static_cast<uint8_t>(c));
}
}  // namespace

void serial_init() {
  out8(com1 + 1, 0x00);  // no interrupts
  out8(com1 + 3, 0x80);  // divisor latch
  out8(com1 + 0, 0x01);  // 115200 baud
  out8(com1 + 1, 0x00);
  out8(com1 + 3, 0x03);  // 8 bits, no parity, one stop bit
  out8(com1 + 4, 0x03);  // DTR, RTS
}

void serial_write_length(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) put_char(text[i]);
}

void serial_write(const char* text) {
  while (*text) put_char(*text++);
}

void serial_write_hex(uint64_t value) {
  char digits[16];
  int count = 0;
  // Runs at least once, so 0 prints as 0x0. Digits come out lowest first and are printed
  // backwards.
  do {
    digits[count++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  serial_write("0x");
  while (count > 0) put_char(digits[--count]);
}

}  // namespace test_loader

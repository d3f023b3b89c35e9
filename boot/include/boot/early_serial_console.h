// The early serial console of the decompressor and the setup program, written
// once: picks a UART from "earlyprintk" or, failing that, "console" and
// programs it. Each program passes a platform with its own option look-up,
// port access, number parser and serial port variable:
//
//   static int option_value(const char* option, char* buffer, int32_t size);
//   static uint8_t in8(uint16_t port);
//   static void out8(uint8_t value, uint16_t port);
//   static uint64_t simple_strtoull(const char* s, char** end, uint32_t base);
//   static uint32_t& serial_port();  // 0 = no serial console
#pragma once

#include <stdint.h>

namespace boot::shared {

namespace uart {
// 8250 register offsets; 0 and 1 are the divisor latch while DLAB is set.
inline constexpr uint16_t divisor_low = 0;
inline constexpr uint16_t interrupt_enable = 1;
inline constexpr uint16_t divisor_high = 1;
inline constexpr uint16_t fifo_control = 2;
inline constexpr uint16_t line_control = 3;
inline constexpr uint16_t modem_control = 4;

inline constexpr uint8_t line_8n1 = 0x03;
inline constexpr uint8_t line_divisor_latch = 0x80;
inline constexpr uint8_t modem_dtr_rts = 0x03;

inline constexpr int32_t clock_rate = 115200;
inline constexpr int32_t default_rate = 9600;
inline constexpr uint32_t default_port = 0x3f8;
inline constexpr uint32_t second_port = 0x2f8;

inline constexpr int32_t earlyprintk_buffer_size = 32;
inline constexpr int32_t console_buffer_size = 64;
}  // namespace uart

template <typename Platform>
uint8_t uart_read(uint32_t port, uint16_t offset) {
  return Platform::in8(static_cast<uint16_t>(port + offset));
}

template <typename Platform>
void uart_write(uint32_t port, uint16_t offset, uint8_t value) {
  Platform::out8(value, static_cast<uint16_t>(port + offset));
}

inline bool option_starts_with(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// A rate that is missing or 0 is the default.
template <typename Platform>
int32_t rate_or_default(const char* text) {
  int32_t rate = static_cast<int32_t>(static_cast<uint32_t>(Platform::simple_strtoull(text, nullptr, 0)));
  return rate != 0 ? rate : uart::default_rate;
}

// 8 data bits, no parity, 1 stop bit, no interrupts, FIFOs off, DTR and RTS,
// divisor 115200 / rate; then the port is the serial console.
template <typename Platform>
void program_serial_port(uint32_t port, int32_t rate) {
  uart_write<Platform>(port, uart::line_control, uart::line_8n1);
  uart_write<Platform>(port, uart::interrupt_enable, 0);
  uart_write<Platform>(port, uart::fifo_control, 0);
  uart_write<Platform>(port, uart::modem_control, uart::modem_dtr_rts);

  // Rate 0 would be a divide error; no caller passes it, but it must not stop
  // the machine.
  if (rate == 0) rate = uart::default_rate;
  int32_t divisor = uart::clock_rate / rate;

  uint8_t line_control = uart_read<Platform>(port, uart::line_control);
  uart_write<Platform>(port, uart::line_control, line_control | uart::line_divisor_latch);
  uart_write<Platform>(port, uart::divisor_low, static_cast<uint8_t>(divisor));
  uart_write<Platform>(port, uart::divisor_high, static_cast<uint8_t>(static_cast<uint32_t>(divisor) >> 8));
  uart_write<Platform>(port, uart::line_control, line_control & uint8_t(~uart::line_divisor_latch));

  Platform::serial_port() = port;
}

// earlyprintk=serial[,0xPORT][,RATE] or earlyprintk=[serial][,]ttyS<n>[,RATE]
template <typename Platform>
void serial_from_earlyprintk() {
  char value[uart::earlyprintk_buffer_size];
  if (Platform::option_value("earlyprintk", value, uart::earlyprintk_buffer_size) <= 0) return;

  uint32_t port = 0;
  const char* at = value;
  bool hex_port_form = false;
  if (option_starts_with(value, "serial")) {
    port = uart::default_port;
    at = value + 6;
    if (*at == ',') {
      ++at;
      if (option_starts_with(at, "0x")) {
        char* number_end;
        uint32_t number = static_cast<uint32_t>(Platform::simple_strtoull(at, &number_end, 16));
        if (number != 0 && number_end != at + 2) {
          port = number;
          at = number_end;
        }
        // With or without a usable number, what follows is the rate.
        hex_port_form = true;
      }
    }
  } else if (*at == ',') {
    ++at;
  }

  if (!hex_port_form && option_starts_with(at, "ttyS")) {
    port = at[4] == '1' ? uart::second_port : uart::default_port;
    at += 4;
    if (*at != '\0') ++at;
  }

  if (*at == ',') ++at;
  if (port != 0) program_serial_port<Platform>(port, rate_or_default<Platform>(at));
}

// The rate the UART is programmed with now, from its divisor latch.
template <typename Platform>
int32_t current_serial_rate(uint32_t port) {
  uint8_t line_control = uart_read<Platform>(port, uart::line_control);
  uart_write<Platform>(port, uart::line_control, line_control | uart::line_divisor_latch);
  uint32_t divisor = uart_read<Platform>(port, uart::divisor_low);
  divisor |= uint32_t(uart_read<Platform>(port, uart::divisor_high)) << 8;
  uart_write<Platform>(port, uart::line_control, line_control);
  // A UART that was never programmed reads back divisor 0; dividing by it would
  // stop the machine with a divide error, so such a port gets the default rate.
  if (divisor == 0) return uart::default_rate;
  return static_cast<int32_t>(uint32_t(uart::clock_rate) / divisor);
}

// console=uart8250,io,PORT[,RATE...] or console=uart,io,PORT[,RATE...]
template <typename Platform>
void serial_from_console() {
  char value[uart::console_buffer_size];
  if (Platform::option_value("console", value, uart::console_buffer_size) <= 0) return;

  char* port_end;
  uint32_t port;
  if (option_starts_with(value, "uart8250,io,"))
    port = static_cast<uint32_t>(Platform::simple_strtoull(value + 12, &port_end, 0));
  else if (option_starts_with(value, "uart,io,"))
    port = static_cast<uint32_t>(Platform::simple_strtoull(value + 8, &port_end, 0));
  else
    return;
  if (port == 0) return;

  int32_t rate = *port_end == ',' ? rate_or_default<Platform>(port_end + 1) : current_serial_rate<Platform>(port);
  program_serial_port<Platform>(port, rate);
}

template <typename Platform>
void setup_serial_console() {
  serial_from_earlyprintk<Platform>();
  if (Platform::serial_port() != 0) return;
  serial_from_console<Platform>();
}

}  // namespace boot::shared

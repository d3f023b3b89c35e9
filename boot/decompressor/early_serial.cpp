#include "decompressor/early_serial.h"

#include "decompressor/command_line.h"
#include "decompressor/console.h"
#include "decompressor/memory.h"
#include "decompressor/number_parse.h"

namespace boot {

namespace {

// 8250 register offsets; 0 and 1 are the divisor latch while DLAB is set.
constexpr uint16_t uart_divisor_low = 0;
constexpr uint16_t uart_interrupt_enable = 1;
constexpr uint16_t uart_divisor_high = 1;
constexpr uint16_t uart_fifo_control = 2;
constexpr uint16_t uart_line_control = 3;
constexpr uint16_t uart_modem_control = 4;

constexpr uint8_t line_8n1 = 0x03;
constexpr uint8_t line_divisor_latch = 0x80;
constexpr uint8_t modem_dtr_rts = 0x03;

constexpr int32_t uart_clock_rate = 115200;
constexpr int32_t default_rate = 9600;
constexpr uint32_t default_port = 0x3f8;
constexpr uint32_t second_port = 0x2f8;

constexpr int32_t earlyprintk_buffer_size = 32;
constexpr int32_t console_buffer_size = 64;

uint16_t uart_register(uint32_t port, uint16_t offset) { return static_cast<uint16_t>(port + offset); }

uint8_t read_register(uint32_t port, uint16_t offset) {
  return port_io_table.in8(uart_register(port, offset));
}

void write_register(uint32_t port, uint16_t offset, uint8_t value) {
  port_io_table.out8(value, uart_register(port, offset));
}

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A rate that is missing or 0 is the default.
int32_t rate_or_default(const char* text) {
  int32_t rate = static_cast<int32_t>(static_cast<uint32_t>(simple_strtoull(text, nullptr, 0)));
  return rate != 0 ? rate : default_rate;
}

// earlyprintk=serial[,0xPORT][,RATE] or earlyprintk=[serial][,]ttyS<n>[,RATE]
void setup_from_earlyprintk() {
  char value[earlyprintk_buffer_size];
  if (find_option_value("earlyprintk", value, earlyprintk_buffer_size) <= 0) return;

  uint32_t port = 0;
  const char* at = value;
  bool hex_port_form = false;
  if (starts_with(value, "serial")) {
    port = default_port;
    at = value + 6;
    if (*at == ',') {
      ++at;
      if (starts_with(at, "0x")) {
        char* number_end;
        uint32_t number = static_cast<uint32_t>(simple_strtoull(at, &number_end, 16));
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

  if (!hex_port_form && starts_with(at, "ttyS")) {
    port = at[4] == '1' ? second_port : default_port;
    at += 4;
    if (*at != '\0') ++at;
  }

  if (*at == ',') ++at;
  if (port != 0) serial_port_setup(port, rate_or_default(at));
}

// The rate the UART is programmed with now, from its divisor latch.
int32_t current_rate(uint32_t port) {
  uint8_t line_control = read_register(port, uart_line_control);
  write_register(port, uart_line_control, line_control | line_divisor_latch);
  uint32_t divisor = read_register(port, uart_divisor_low);
  divisor |= uint32_t(read_register(port, uart_divisor_high)) << 8;
  write_register(port, uart_line_control, line_control);
  // A UART that was never programmed reads back divisor 0; dividing by it would
  // stop the machine with a divide error, so such a port gets the default rate.
  if (divisor == 0) return default_rate;
  return static_cast<int32_t>(uint32_t(uart_clock_rate) / divisor);
}

// console=uart8250,io,PORT[,RATE...] or console=uart,io,PORT[,RATE...]
void setup_from_console() {
  char value[console_buffer_size];
  if (find_option_value("console", value, console_buffer_size) <= 0) return;

  char* port_end;
  uint64_t number;
  if (starts_with(value, "uart8250,io,"))
    number = simple_strtoull(value + 12, &port_end, 0);
  else if (starts_with(value, "uart,io,"))
    number = simple_strtoull(value + 8, &port_end, 0);
  else
    return;
  uint32_t port = static_cast<uint32_t>(number);
  if (port == 0) return;

  int32_t rate = *port_end == ',' ? rate_or_default(port_end + 1) : current_rate(port);
  serial_port_setup(port, rate);
}

}  // namespace

void serial_port_setup(uint32_t port, int32_t rate) {
  write_register(port, uart_line_control, line_8n1);
  write_register(port, uart_interrupt_enable, 0);
  write_register(port, uart_fifo_control, 0);
  write_register(port, uart_modem_control, modem_dtr_rts);

  // Rate 0 would be a divide error; no caller passes it, but it must not stop
  // the machine.
  if (rate == 0) rate = default_rate;
  int32_t divisor = uart_clock_rate / rate;

  uint8_t line_control = read_register(port, uart_line_control);
  write_register(port, uart_line_control, line_control | line_divisor_latch);
  write_register(port, uart_divisor_low, static_cast<uint8_t>(divisor));
  write_register(port, uart_divisor_high, static_cast<uint8_t>(static_cast<uint32_t>(divisor) >> 8));
  write_register(port, uart_line_control, line_control & uint8_t(~line_divisor_latch));

  early_serial_port = port;
}

void setup_early_console() {
  setup_from_earlyprintk();
  if (early_serial_port != 0) return;
  setup_from_console();
}

}  // namespace boot

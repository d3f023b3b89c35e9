#include "setup/early_serial.h"

#include "setup/command_line.h"
#include "setup/console.h"
#include "setup/string.h"

namespace boot::setup {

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

uint8_t read_register(uint32_t port, uint16_t offset) {
  return port_io_table.in8(static_cast<uint16_t>(port + offset));
}

void write_register(uint32_t port, uint16_t offset, uint8_t value) {
  port_io_table.out8(value, static_cast<uint16_t>(port + offset));
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

int32_t rate_or_default(const char* text) {
  int32_t rate = static_cast<int32_t>(static_cast<uint32_t>(simple_strtoull(text, nullptr, 0)));
  return rate != 0 ? rate : default_rate;
}

// The option's value when the command line can be read; <= 0 otherwise.
int readable_option_value(const char* option, char* buffer, int32_t size) {
  uint32_t linear = command_line_address();
  if (!command_line_readable(linear)) return -1;
  return scan_option_value(linear, option, buffer, size);
}

// earlyprintk=serial[,0xPORT][,RATE] or earlyprintk=[serial][,]ttyS<n>[,RATE]
void setup_from_earlyprintk() {
  char value[earlyprintk_buffer_size];
  if (readable_option_value("earlyprintk", value, earlyprintk_buffer_size) <= 0) return;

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

// The rate the UART is programmed with now, from its divisor latch. A UART that
// was never programmed reads back divisor 0; it gets the default rate rather
// than a divide error.
int32_t current_rate(uint32_t port) {
  uint8_t line_control = read_register(port, uart_line_control);
  write_register(port, uart_line_control, line_control | line_divisor_latch);
  uint32_t divisor = read_register(port, uart_divisor_low);
  divisor |= uint32_t(read_register(port, uart_divisor_high)) << 8;
  write_register(port, uart_line_control, line_control);
  if (divisor == 0) return default_rate;
  return static_cast<int32_t>(uint32_t(uart_clock_rate) / divisor);
}

// console=uart8250,io,PORT[,RATE...] or console=uart,io,PORT[,RATE...]
void setup_from_console() {
  char value[console_buffer_size];
  if (readable_option_value("console", value, console_buffer_size) <= 0) return;

  char* port_end;
  uint32_t port;
  if (starts_with(value, "uart8250,io,"))
    port = static_cast<uint32_t>(simple_strtoull(value + 12, &port_end, 0));
  else if (starts_with(value, "uart,io,"))
    port = static_cast<uint32_t>(simple_strtoull(value + 8, &port_end, 0));
  else
    return;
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

}  // namespace boot::setup

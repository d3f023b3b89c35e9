/*
 * Prints characters through the BIOS teletype and, once early_serial_port is set, the serial port
 * too. It also holds the port table and the register-frame initialiser that other setup code
 * relies on. The table lies in zeroed data, so its entries must be filled before any delay or
 * serial output.
 */
#include "setup/console.h"

#include "setup/bios_call.h"
#include "setup/machine.h"
#include "setup/setup_data.h"

namespace boot::setup {

namespace {
constexpr uint16_t delay_port = 0x80;
constexpr uint16_t uart_line_status = 5;
constexpr uint8_t line_status_transmitter_empty = 0x20;
constexpr uint32_t transmitter_wait_reads = 65535;

SETUP_EARLY_TEXT void teletype_char(char ch) {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x0e00 | static_cast<uint8_t>(ch);
  frame.ebx = 0x0007;  // page 0, attribute 7
  frame.ecx = 1;
  bios_call(0x10, &frame, nullptr);
}

void serial_put_char(char ch) {
  uint16_t port = static_cast<uint16_t>(early_serial_port);
  // The wait is bounded: after 65535 reads the character is written anyway, so a dead UART can't
  // hang the boot.
  for (uint32_t reads = 0; reads < transmitter_wait_reads; ++reads) {
    if (port_io_table.in8(static_cast<uint16_t>(port + uart_line_status)) & line_status_transmitter_empty) break;
    cpu_relax();
  }
  port_io_table.out8(static_cast<uint8_t>(ch), port);
}
}  // namespace

SETUP_ZERO_DATA port_io_operations port_io_table;
SETUP_ZERO_DATA uint32_t early_serial_port;

uint8_t port_in8(uint16_t port) { return io_in8(port); }
void port_out8(uint8_t value, uint16_t port) { io_out8(value, port); }
void port_out16(uint16_t value, uint16_t port) { io_out16(value, port); }

SETUP_EARLY_TEXT void clear_call_frame(bios_call_frame* frame) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(frame);
  for (uint32_t i = 0; i < sizeof *frame; ++i) bytes[i] = 0;
  // The segment registers are set after the clearing loop, since a zero DS or ES would point the
  // BIOS at the wrong memory.
  frame->ds = frame->es = read_ds();
  frame->fs = read_fs();
  frame->gs = read_gs();
  frame->eflags = flag_carry;
}

void setup_put_char(char ch) {
  // The nested call gets '\r', so it goes no deeper than one level.
  if (ch == '\n') setup_put_char('\r');
  teletype_char(ch);
  if (early_serial_port != 0) serial_put_char(ch);
}

void setup_put_string(const char* text) {
  while (*text) setup_put_char(*text++);
}

void port_delay() { port_io_table.out8(0, delay_port); }

// Calls teletype_char directly because early_serial_port can't be relied on before zeroed data is
// cleared.
SETUP_EARLY_TEXT void teletype_string(const char* text) {
  for (; *text; ++text) {
    if (*text == '\n') teletype_char('\r');
    teletype_char(*text);
  }
}

}  // namespace boot::setup

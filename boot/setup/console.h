// The setup program's console: the BIOS teletype service and, once the early
// serial console is set up, the UART. All port access goes through the setup
// program's own port table.
#pragma once

#include <stdint.h>

#include "boot/port_io_operations.h"

namespace boot::setup {

using boot::port_io_operations;
extern port_io_operations port_io_table;

uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);
void port_out16(uint16_t value, uint16_t port);

// Base port of the serial console; 0 = none.
extern uint32_t early_serial_port;

// A line feed goes out as carriage return and line feed, on both sinks.
void setup_put_char(char ch);
void setup_put_string(const char* text);

// A short I/O delay: a write of 0 to port 0x80.
void port_delay();

// Screen only, through the BIOS teletype, using nothing but the stack: for the
// message printed before the zero-initialised data is cleared.
void teletype_string(const char* text);

}  // namespace boot::setup

// The decompressor's console: serial port and VGA text screen at once, number
// output, warnings and the fatal stop. Silent until the main entry configures it.
#pragma once

#include <stdint.h>

#include "boot/port_io_operations.h"

namespace boot {

extern port_io_operations port_io_table;

uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);
void port_out16(uint16_t value, uint16_t port);

extern uint32_t early_serial_port;  // 0 = no serial output
extern int32_t screen_cols;         // 0 in either = no screen output
extern int32_t screen_lines;
extern uintptr_t video_memory;
extern uint16_t video_port;  // CRT controller index port; data port is +1

void console_write(const char* text);
void console_write_number(uint64_t value, uint32_t base, int min_digits);
void console_write_hex(uint64_t value);
void console_write_decimal(uint64_t value);
void warn(const char* message);
[[noreturn]] void fatal_error(const char* message);
void screen_scroll_up();
void serial_put_char(char ch);

}  // namespace boot

// Output on the first serial port (COM1).
#pragma once

#include <stdint.h>

namespace test_loader {

void serial_init();
void serial_write(const char* text);
void serial_write_length(const char* text, uint32_t length);
// "0x" and lower-case digits without leading zeros.
void serial_write_hex(uint64_t value);

}  // namespace test_loader

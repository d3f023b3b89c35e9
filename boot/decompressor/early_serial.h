// The early serial console: picks a UART from "earlyprintk" or, failing that,
// "console", programs it and makes it the console's serial sink.
#pragma once

#include <stdint.h>

namespace boot {

// Called once by the main entry, after port_io_table is filled.
void setup_early_console();

// 8 data bits, no parity, 1 stop bit, no interrupts, FIFOs off, DTR and RTS,
// divisor 115200 / rate; then early_serial_port = port.
void serial_port_setup(uint32_t port, int32_t rate);

}  // namespace boot

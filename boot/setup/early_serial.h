// The setup program's early serial console: "earlyprintk", then "console",
// each read only from a command line below 1 MiB.
#pragma once

#include <stdint.h>

namespace boot::setup {

void setup_early_console();

// 8 data bits, no parity, 1 stop bit, no interrupts, FIFOs off, DTR and RTS,
// divisor 115200 / rate; then early_serial_port = port.
void serial_port_setup(uint32_t port, int32_t rate);

}  // namespace boot::setup

// A minimal 8250 UART on the fake port bus: register file with the divisor
// latch behind line-control bit 7, transmitted bytes collected in a string, and
// a line-status register whose transmitter-empty bit can be held back.
#pragma once

#include <stdint.h>

#include <string>

#include "fake_port_bus.h"

namespace fake {

struct uart {
  uint16_t base = 0x3f8;
  uint8_t registers[8] = {};  // as last written; offset 0 and 1 without DLAB
  uint16_t divisor = 0;       // divisor latch (offsets 0 and 1 with DLAB)
  std::string transmitted;
  uint32_t line_status_reads = 0;
  // Each byte leaves the transmitter busy for this many line-status reads.
  uint32_t busy_reads_per_byte = 0;
  bool never_ready = false;

  bool handles(uint16_t port) const { return port >= base && port < base + 8; }
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  uint32_t busy_reads_left = 0;
};

inline constexpr uint8_t uart_dlab = 0x80;
inline constexpr uint8_t uart_transmitter_empty = 0x60;  // THRE and TEMT

// Routes the bus's byte accesses in the UART's range to it; other ports read
// 0xff and ignore writes.
void attach(port_bus& bus, uart& device);

}  // namespace fake

/*
 * Models the UART as a register array with special cases for the data, divisor and status offsets;
 * time passes only through status reads, which count down the busy period that a transmitted byte
 * starts.
 */
#include "fake_uart.h"

namespace fake {

namespace {
constexpr uint16_t line_control = 3;
constexpr uint16_t line_status = 5;
}  // namespace

uint8_t uart::read(uint16_t port) {
  uint16_t offset = uint16_t(port - base);
  bool dlab = registers[line_control] & uart_dlab;
  if (offset == line_status) {
    ++line_status_reads;
    if (never_ready) return 0;
    // With two busy reads per byte, the first two polls after a byte return 0 and the third
    // returns 0x60.
    if (busy_reads_left > 0) {
      --busy_reads_left;
      return 0;
    }
    return uart_transmitter_empty;
  }
  if (dlab && offset == 0) return uint8_t(divisor);
  if (dlab && offset == 1) return uint8_t(divisor >> 8);
  return registers[offset];
}

void uart::write(uint16_t port, uint8_t value) {
  uint16_t offset = uint16_t(port - base);
  bool dlab = registers[line_control] & uart_dlab;
  if (dlab && offset == 0) {
    // Each half is replaced alone, so the two divisor bytes may arrive in either order.
    divisor = uint16_t((divisor & 0xff00) | value);
  } else if (dlab && offset == 1) {
    divisor = uint16_t((divisor & 0x00ff) | value << 8);
  } else if (offset == 0) {
    transmitted.push_back(char(value));
    busy_reads_left = busy_reads_per_byte;
  } else {
    registers[offset] = value;
  }
}

void attach(port_bus& bus, uart& device) {
  // Starts the device busy, so even the first byte has to wait.
  device.busy_reads_left = device.busy_reads_per_byte;
  // Both callbacks hold a reference, so the device must outlive its use through the bus.
  bus.read8 = [&device](uint16_t port) -> uint8_t {
    return device.handles(port) ? device.read(port) : 0xff;
  };
  bus.write = [&device](port_op op, uint16_t port, uint16_t value) {
    if (op == port_op::out8 && device.handles(port)) device.write(port, uint8_t(value));
  };
}

}  // namespace fake

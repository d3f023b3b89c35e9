// Devices behind the simulated hypervisor's IOIO exit (0x7B), its time-stamp
// counter behind the RDTSC and RDTSCP exits (0x6E, 0x87), and scripted
// exceptions in a page request's answer. They plug into fake::sev through the
// per-exit-code handlers of fake_sev_machine.h.
//
// Ports are byte FIFOs: a write of N bytes to port P appends them, low byte
// first, to P's recorder; a read of N bytes takes them from P's scripted input
// (0xff once it runs dry). An attached UART answers its eight ports instead,
// its line-status register reporting the transmitter empty.
//
// Typical use:
//   fake::install_sev_devices();           // after fake::reset_sev_machine()
//   fake::sev_ports.attach_uart(0x3f8);
//   fake::sev_ports.input[0x60] = {0x1c};
//   ... the guest's port I/O raises the exception, the handler exits ...
//   EXPECT_EQ(fake::sev_ports.serial.transmitted, "ok\r\n");
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "fake_sev_machine.h"
#include "fake_uart.h"

namespace fake {

// One IOIO exit as the hypervisor understood it.
struct port_exit {
  bool in;
  bool string;
  unsigned size;   // bytes per element: 1, 2 or 4
  uint16_t port;
  uint64_t count;  // elements moved (1 for IN and OUT)
  bool operator==(const port_exit&) const = default;
};

struct sev_port_devices {
  std::map<uint16_t, std::vector<uint8_t>> written;
  std::map<uint16_t, std::deque<uint8_t>> input;
  uart serial;
  bool serial_attached = false;
  std::vector<port_exit> exits;

  void attach_uart(uint16_t base) {
    serial = uart{};
    serial.base = base;
    serial_attached = true;
  }
  uint8_t read_byte(uint16_t port);
  void write_byte(uint16_t port, uint8_t value);
};

struct sev_time_stamp {
  uint64_t value = 0x123456789a;  // the next read's answer
  uint64_t step = 0x100;          // added after every read
  uint32_t aux = 0;               // RDTSCP's ECX (TSC_AUX)
  uint64_t reads = 0;
};

extern sev_port_devices sev_ports;
extern sev_time_stamp sev_tsc;

// Resets the devices and the counter and installs the handlers of exits 0x7B,
// 0x6E and 0x87 in fake::sev.hv.exit_handlers.
void install_sev_devices();

// The next page request is answered with exit information 1 = 1 and exit
// information 2 = an event of TYPE (3: exception) for VECTOR, marked valid,
// with the error code when one is given.
void script_exception(uint8_t vector, std::optional<uint32_t> error_code = std::nullopt, uint32_t type = 3);

}  // namespace fake

#include "setup/early_serial.h"

#include "boot/early_serial_console.h"
#include "setup/command_line.h"
#include "setup/console.h"
#include "setup/string.h"

namespace boot::setup {

namespace {
// The shared early console over the setup program's routines; an option is
// read only when real mode reaches the command line.
struct setup_serial_platform {
  static int option_value(const char* option, char* buffer, int32_t size) {
    uint32_t linear = command_line_address();
    if (!command_line_readable(linear)) return -1;
    return scan_option_value(linear, option, buffer, size);
  }
  static uint8_t in8(uint16_t port) { return port_io_table.in8(port); }
  static void out8(uint8_t value, uint16_t port) { port_io_table.out8(value, port); }
  static uint64_t simple_strtoull(const char* s, char** end, uint32_t base) {
    return setup::simple_strtoull(s, end, base);
  }
  static uint32_t& serial_port() { return early_serial_port; }
};
}  // namespace

void serial_port_setup(uint32_t port, int32_t rate) { shared::program_serial_port<setup_serial_platform>(port, rate); }

void setup_early_console() { shared::setup_serial_console<setup_serial_platform>(); }

}  // namespace boot::setup

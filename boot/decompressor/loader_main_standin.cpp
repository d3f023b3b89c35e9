// Stand-in for the decompressor's main entry until unpacking lands: reports what
// the head handed over on the first serial port, then stops.
#include <stdint.h>

#include "boot/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/memory.h"

namespace boot {

namespace {
constexpr uint16_t com1 = 0x3f8;

void stand_in_serial_setup() {
  port_io_table.out8(0x00, com1 + 1);  // no interrupts
  port_io_table.out8(0x80, com1 + 3);  // divisor latch
  port_io_table.out8(0x01, com1 + 0);  // 115200 baud
  port_io_table.out8(0x00, com1 + 1);
  port_io_table.out8(0x03, com1 + 3);  // 8n1
  port_io_table.out8(0x03, com1 + 4);  // DTR, RTS
  early_serial_port = com1;
}

void field(const char* name, uint64_t value) {
  console_write(name);
  console_write("=");
  console_write_hex(value);
}
}  // namespace

extern "C" uint64_t loader_main(boot_params* block, uint64_t output) {
  boot_params_pointer = block;
  port_io_table = {port_in8, port_out8, port_out16};
  stand_in_serial_setup();

  uint64_t edid_head;
  memcpy(&edid_head, block->edid_block, sizeof edid_head);
  console_write("loader_main:");
  field(" block", reinterpret_cast<uintptr_t>(block));
  field(" output", output);
  field(" heap", reinterpret_cast<uintptr_t>(heap_area));
  field(" dirty_block_marker", block->dirty_block_marker);
  field(" acpi_root_pointer", block->acpi_root_pointer);
  field(" edid", edid_head);
  field(" keyboard_flags", block->keyboard_flags);
  field(" cmdline_address", block->header_copy.cmdline_address);
  console_write("\n");
  fatal_error("loader_main stand-in: unpacking is not built yet");
}

}  // namespace boot

/*
 * Opens the A20 gate by trying one method after another and testing memory after each, so that the
 * probe's answer, not a method's own report, decides success. open_a20_gate goes round the BIOS,
 * the keyboard controller and port 0x92 and stops at the first probe that sees two distinct
 * memories. Port access and delays go through port_io_table, which has to be filled before the
 * first call.
 */
#include "setup/a20.h"

#include "setup/bios_call.h"
#include "setup/console.h"
#include "setup/machine.h"

namespace boot::setup {

namespace {
constexpr uint32_t a20_passes = 255;
constexpr uint32_t quick_tries = 32;
constexpr uint32_t slow_tries = 0x200000;  // the keyboard controller and port 0x92 may take a while
constexpr uint32_t drain_passes = 100000;
constexpr uint32_t absent_status_reads = 32;

constexpr uint16_t kbc_data = 0x60;
constexpr uint16_t kbc_status = 0x64;
constexpr uint16_t kbc_command = 0x64;
constexpr uint8_t kbc_output_full = 0x01;
constexpr uint8_t kbc_input_full = 0x02;
constexpr uint8_t kbc_write_output_port = 0xd1;
constexpr uint8_t output_port_a20_on = 0xdf;
constexpr uint8_t kbc_null_command = 0xff;  // lets some controllers finish the previous one
constexpr uint16_t fast_a20_port = 0x92;

// Linear 0x200 and, with A20 off, its alias at 1 MiB + 0x200.
constexpr uint16_t probe_offset = 0x200;
// 0xffff * 16 + 0x210 = 0x100200, which is 0x200 again when address bit 20 is forced to 0.
constexpr uint16_t alias_segment = 0xffff;
constexpr uint16_t alias_offset = 0x210;

void bios_enable_a20() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x2401;
  bios_call(0x15, &frame, nullptr);
}

void keyboard_controller_enable_a20() {
  drain_keyboard_controller();
  port_io_table.out8(kbc_write_output_port, kbc_command);
  drain_keyboard_controller();
  port_io_table.out8(output_port_a20_on, kbc_data);
  drain_keyboard_controller();
  port_io_table.out8(kbc_null_command, kbc_command);
  drain_keyboard_controller();
}

void fast_enable_a20() {
  uint8_t value = port_io_table.in8(fast_a20_port);
  value = static_cast<uint8_t>((value & ~0x01) | 0x02);  // bit 0 would reset the machine
  port_io_table.out8(value, fast_a20_port);
}
}  // namespace

uint32_t a20_probe(uint32_t tries) {
  uint32_t saved = far_read32(0, probe_offset);
  uint32_t value = saved;
  uint32_t difference = 0;
  for (uint32_t i = 0; i < tries; ++i) {
    // A new value on each try: unrelated memory may equal one value by chance, but only an alias
    // keeps following the writes.
    far_write32(0, probe_offset, ++value);
    port_delay();
    difference = far_read32(alias_segment, alias_offset) ^ value;
    if (difference) break;
  }
  // Low memory is in use, so the original word goes back whatever the outcome.
  far_write32(0, probe_offset, saved);
  return difference;
}

int drain_keyboard_controller() {
  uint32_t absent_reads = 0;
  for (uint32_t pass = 0; pass < drain_passes; ++pass) {
    port_delay();
    uint8_t status = port_io_table.in8(kbc_status);
    if (status == 0xff) {
      // A floating bus: no controller, most likely.
      port_io_table.in8(kbc_data);
      // The count covers the whole call and isn't reset by other status values.
      if (++absent_reads == absent_status_reads) return -1;
      continue;
    }
    if (status & kbc_output_full) {
      port_delay();
      // The byte is read only to empty the buffer; the status is then tested afresh.
      port_io_table.in8(kbc_data);
      continue;
    }
    if (!(status & kbc_input_full)) return 0;
  }
  return -1;
}

int open_a20_gate() {
  for (uint32_t pass = 0; pass < a20_passes; ++pass) {
    if (a20_probe(quick_tries)) return 0;

    bios_enable_a20();
    if (a20_probe(quick_tries)) return 0;

    int controller = drain_keyboard_controller();
    if (a20_probe(quick_tries)) return 0;

    // Without a drained controller its commands can't be sent reliably, so this pass goes straight
    // on to port 0x92.
    if (controller == 0) {
      keyboard_controller_enable_a20();
      if (a20_probe(slow_tries)) return 0;
    }

    fast_enable_a20();
    if (a20_probe(slow_tries)) return 0;
  }
  return -1;
}

}  // namespace boot::setup

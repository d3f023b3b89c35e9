// The devices behind the ports: the delay port 0x80, the keyboard controller
// (0x60/0x64) with its A20 output-port line, port 0x92, the VGA registers and a
// UART. Everything else reads 0xff and ignores writes.
#include "pc.h"

namespace realmode {

namespace {
constexpr uint16_t delay_port = 0x80;
constexpr uint8_t status_output_full = 0x01;
constexpr uint8_t status_input_full = 0x02;
constexpr uint8_t output_port_a20 = 0x02;

uint8_t keyboard_status(keyboard_controller& k) {
  // With no controller the port reads as an empty bus, so both the input-full and output-full bits
  // appear set for good.
  if (!k.present) return 0xff;
  uint8_t status = 0x14;  // self-test passed, keyboard not inhibited
  if (!k.output.empty()) status |= status_output_full;
  if (k.busy_reads > 0) {
    // The busy state is counted in status reads, so a guest that polls will see it end.
    --k.busy_reads;
    status |= status_input_full;
  }
  return status;
}

uint8_t* crtc_or_null(vga_registers& v, uint16_t port) {
  // Bit 0 of the miscellaneous output register picks the colour or the monochrome base. The data
  // port at the other base gives null, as does an index beyond the array; reads then return 0xff
  // and writes are dropped.
  uint16_t base = (v.misc_output & 1) ? 0x3d4 : 0x3b4;
  if (port == base + 1 && v.crtc_index < sizeof v.crtc) return &v.crtc[v.crtc_index];
  return nullptr;
}
}  // namespace

uint8_t pc::read_port(uint16_t port) {
  uint8_t value = 0xff;
  if (port == 0x64) {
    value = keyboard_status(keyboard);
  } else if (port == 0x60) {
    // Each read takes one byte from the queue, and an empty queue leaves the 0xff.
    if (keyboard.present && !keyboard.output.empty()) {
      value = keyboard.output.front();
      keyboard.output.pop_front();
    }
  } else if (port == 0x92) {
    value = port92.value;
  } else if (port == 0x3cc) {
    value = vga.misc_output;
  } else if (port == 0x3c1) {
    // The mask drops the upper bits of the stored index, so 0x20 selects entry 0.
    value = vga.attribute[vga.attribute_index & 0x1f];
  } else if (port == 0x3cf) {
    value = vga.graphics[vga.graphics_index & 0x0f];
  } else if (uint8_t* crtc = crtc_or_null(vga, port)) {
    value = *crtc;
  } else if (uart.handles(port)) {
    value = uart.read(port);
  }
  port_log.push_back({port_op::in8, port, value});
  return value;
}

void pc::write_port(port_op op, uint16_t port, uint16_t value) {
  // Returns before the log, so delay writes are counted without cluttering it.
  if (port == delay_port && op == port_op::out8) {
    ++delay_writes;
    return;
  }
  port_log.push_back({op, port, value});

  if (op == port_op::out16) {
    // A word write to an index port: index in the low byte, data in the high.
    write_port(port_op::out8, port, uint8_t(value));
    // Writing 0x200c to 0x3d4 selects index 0x0c and then puts 0x20 into 0x3d5. The index must go
    // first, since the data write uses it.
    write_port(port_op::out8, uint16_t(port + 1), uint8_t(value >> 8));
    // For an index port such as 0x3d4 the nested calls logged two byte writes; removing them
    // leaves the single word write.
    port_log.resize(port_log.size() - 2);
    return;
  }
  uint8_t byte = uint8_t(value);
  if (port == 0x64) {
    if (!keyboard.present) return;
    keyboard.commands.push_back(byte);
    // Any other command cancels a pending 0xd1, so the next data byte no longer reaches the A20
    // line.
    keyboard.expect_output_port = byte == 0xd1;
  } else if (port == 0x60) {
    if (keyboard.present && keyboard.expect_output_port) {
      // One command covers one data byte. It is used up even if a20_works is false, when the line
      // keeps its state.
      keyboard.expect_output_port = false;
      if (keyboard.a20_works) a20 = (byte & output_port_a20) != 0;
    }
  } else if (port == 0x92) {
    // The request is latched: a later write with bit 0 clear does not withdraw it.
    if (byte & 1) port92.reset_requested = true;
    port92.value = byte;
    if (port92.works) a20 = (byte & output_port_a20) != 0;
  } else if (port == 0x3c2) {
    vga.misc_output = byte;
  } else if (port == 0x3c0) {
    vga.attribute_index = byte;
  } else if (port == 0x3ce) {
    vga.graphics_index = byte;
  } else if (port == 0x3d4 || port == 0x3b4) {
    // Both index ports set the one shared index; only the data port depends on the selected base.
    vga.crtc_index = byte;
  } else if (uint8_t* crtc = crtc_or_null(vga, port)) {
    *crtc = byte;
    vga.crtc_writes.push_back({vga.crtc_index, byte});
  } else if (uart.handles(port)) {
    uart.write(port, byte);
  }
}

}  // namespace realmode

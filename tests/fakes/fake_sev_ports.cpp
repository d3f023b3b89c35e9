/*
 * Answers the guest's port I/O and time-stamp exits from scripted state. install_sev_devices
 * registers the handlers; each takes its inputs from the page_exit and puts its results back
 * there, and a refused I/O request gets result 2 and an entry in sev.errors. Port data moves one
 * byte at a time through read_byte and write_byte in both the register and the string form, so the
 * recorder, the scripted input and the UART work alike for either. The state is in the globals
 * sev_ports and sev_tsc, which installation resets, so input and the UART must be set up after it.
 */
#include "fake_sev_ports.h"

#include <string.h>

#include <string>

namespace fake {

sev_port_devices sev_ports;
sev_time_stamp sev_tsc;

namespace {

namespace f = hv_field;

void error(const std::string& message) { sev.errors.push_back(message); }

unsigned bits_set(uint64_t value) { return unsigned(__builtin_popcountll(value)); }

// Exit information 1 (AMD's GHCB specification): bit 0 IN, bit 2 string,
// bit 3 repeat, bits 6:4 data size, bits 9:7 address size, bits 12:10 segment,
// bits 31:16 port; the rest is reserved.
bool well_formed(uint64_t info) {
  constexpr uint64_t reserved = (1ull << 1) | (7ull << 13) | ~0xffffffffull;
  const std::string what = "IOIO exit information 1 " + hex_text(info) + ": ";
  bool ok = true;
  if (info & reserved) ok = false, error(what + "reserved bits set");
  // The size bits are one-hot. serve_ioio depends on this, since it takes a request with neither
  // 0x10 nor 0x20 set as four bytes.
  if (bits_set(info & 0x70) != 1) ok = false, error(what + "data size");
  if (bits_set(info & 0x380) != 1) ok = false, error(what + "address size");
  if (!(info & 4) && (info & 8)) error(what + "repeat without string");
  return ok;
}

void serve_ioio(page_exit& exit) {
  uint64_t info = exit.exit_info_1;
  if (!well_formed(info)) {
    exit.result_info_1 = 2;
    return;
  }
  bool in = info & 1, string = info & 4;
  // For example, 0x03f80210 decodes to a one-byte OUT (bit 0 clear, bit 4 set) to port 0x3f8, with
  // address size bit 9.
  unsigned size = (info & 0x10) ? 1 : (info & 0x20) ? 2 : 4;
  auto port = uint16_t(info >> 16);

  if (!string) {
    uint64_t rax = exit.input(f::rax);
    if (in) {
      uint64_t value = 0;
      // The first byte read becomes the lowest: 0x34 then 0x12 gives RAX 0x1234, with the upper
      // bits zero.
      for (unsigned i = 0; i < size; ++i) value |= uint64_t(sev_ports.read_byte(port)) << (8 * i);
      exit.output(f::rax, value);
    } else {
      if (size < 8 && (rax >> (8 * size)) != 0)
        error("OUT to port " + hex_text(port) + ": RAX " + hex_text(rax) + " wider than the access");
      for (unsigned i = 0; i < size; ++i) sev_ports.write_byte(port, uint8_t(rax >> (8 * i)));
    }
    sev_ports.exits.push_back({in, false, size, port, 1});
    return;
  }

  uint64_t count = exit.exit_info_2;
  uint64_t scratch = exit.input(f::scratch);
  uint64_t buffer = reinterpret_cast<uint64_t>(exit.page) + f::shared_buffer;
  // Offset and count checked apart, so that neither a scratch past the buffer
  // nor a count whose byte total wraps slips through.
  if (scratch < buffer || scratch - buffer > f::shared_buffer_size ||
      count > (f::shared_buffer_size - (scratch - buffer)) / size) {
    error("IOIO string exit: scratch " + hex_text(scratch) + " with " + hex_text(count) +
          " elements leaves the shared buffer");
    exit.result_info_1 = 2;
    return;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(scratch);
  // The product cannot wrap, because count was bounded above by the space left in the buffer
  // divided by size.
  for (uint64_t i = 0; i < count * size; ++i) {
    if (in)
      bytes[i] = sev_ports.read_byte(port);
    else
      sev_ports.write_byte(port, bytes[i]);
  }
  sev_ports.exits.push_back({in, true, size, port, count});
}

void serve_time_stamp(page_exit& exit) {
  // The value from before the step is returned, so the default first read gives RAX 0x3456789a and
  // RDX 0x12.
  uint64_t value = sev_tsc.value;
  sev_tsc.value += sev_tsc.step;
  ++sev_tsc.reads;
  // The processor's registers: EDX:EAX, upper halves clear.
  exit.output(f::rax, value & 0xffffffff);
  exit.output(f::rdx, value >> 32);
  if (exit.exit_code == 0x87) exit.output(f::rcx, sev_tsc.aux);
}

}  // namespace

uint8_t sev_port_devices::read_byte(uint16_t port) {
  // The attached UART comes first, so input scripted for its ports stays unread.
  if (serial_attached && serial.handles(port)) return serial.read(port);
  auto found = input.find(port);
  if (found == input.end() || found->second.empty()) return 0xff;
  uint8_t value = found->second.front();
  found->second.pop_front();
  return value;
}

void sev_port_devices::write_byte(uint16_t port, uint8_t value) {
  // Bytes for the UART are recorded here too, including those that only set its registers.
  written[port].push_back(value);
  if (serial_attached && serial.handles(port)) serial.write(port, value);
}

void install_sev_devices() {
  sev_ports = sev_port_devices{};
  sev_tsc = sev_time_stamp{};
  sev.hv.exit_handlers[0x7b] = serve_ioio;
  sev.hv.exit_handlers[0x6e] = serve_time_stamp;
  sev.hv.exit_handlers[0x87] = serve_time_stamp;
}

void script_exception(uint8_t vector, std::optional<uint32_t> error_code, uint32_t type) {
  // Vector 14 of type 3 gives 0x8000030e; with error code 2, bit 11 and the upper half are added,
  // giving 0x280000b0e.
  uint64_t event = (1ull << 31) | uint64_t(type & 7) << 8 | vector;
  if (error_code) event |= (1ull << 11) | uint64_t(*error_code) << 32;
  page_override answer;
  answer.result_info_1 = 1;
  answer.result_info_2 = event;
  sev.hv.page_overrides.push_back(answer);
}

}  // namespace fake

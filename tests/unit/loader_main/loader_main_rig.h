// One boot through the main entry on the host: a block with a command line, the
// fake UART at 0x3f8, the synthetic kernel as the payload, a 2 MiB-aligned output
// area, and the placement choice of placement_override.h.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cmdline/command_line_memory.h"
#include "console_harness.h"
#include "decompressor/heap.h"
#include "decompressor/payload.h"
#include "paging/boot_idt.h"
#include "placement_override.h"
#include "sev/sev.h"
#include "support/test_payload.h"
#include "synthetic_kernel.h"

extern "C" uint64_t loader_main(boot::boot_params* block, uint64_t output);

namespace test {

inline constexpr uint64_t two_mib = 0x200000;
inline constexpr uint64_t default_virtual_base = 0x1000000;
// The output size of the image the loader is made for (its stream, 0x3540f08
// bytes, rounded up to 2 MiB); the rig's kernel spans as much, so the sizes agree.
inline constexpr uint64_t specified_output_size = 0x3600000;

// What fatal_error sends to the serial port for this message.
inline std::string fatal_serial_text(const std::string& message) {
  return "\r\n\r\n" + message + "\r\n\r\n -- System halted";
}

struct loader_main_rig {
  console_harness console;
  synthetic_kernel kernel;
  std::string command_line;
  uint8_t* output_area = static_cast<uint8_t*>(aligned_alloc(two_mib, two_mib));
  uint64_t entry = 0;

  // nullptr: the block names no command line.
  explicit loader_main_rig(const char* cmdline = "earlyprintk=serial") {
    if (cmdline != nullptr) {
      command_line = cmdline;
      set_command_line(console.block, address_of(command_line.c_str()));
    }
    std::vector<uint8_t> stream = kernel.stream();
    install_payload({zstd_frame(stream)}, stream.size());
    kernel_image_span = specified_output_size;
    relocation_bound = image_end - 4;
    placement = {};
    boot::heap_next = 0;
    boot::heap_live_count = 0;
    boot::spurious_nmi_count = 0;
    boot::guest_encryption_status = 0;
  }
  ~loader_main_rig() {
    free(output_area);
    placement = {};
    boot::spurious_nmi_count = 0;
    boot::guest_encryption_status = 0;
  }
  loader_main_rig(const loader_main_rig&) = delete;
  loader_main_rig& operator=(const loader_main_rig&) = delete;

  uint64_t output() const { return address_of(output_area); }

  // True when the main entry returned (its result in `entry`); false when it
  // stopped in fatal_error.
  bool boot(uint64_t output_address) {
    try {
      entry = loader_main(&console.block, output_address);
      return true;
    } catch (const fake::halted&) {
      return false;
    }
  }
  bool boot() { return boot(output()); }

  const std::string& serial() const { return console.uart.transmitted; }
};

}  // namespace test

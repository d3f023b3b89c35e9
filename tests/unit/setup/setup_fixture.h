// A fresh simulated PC for each test, set up the way QEMU's loader hands the
// image over to the setup program: the setup segment at 0x1000 with the image
// header (as the loader edited it) at 0x1f1 and the end signature at 0x4678,
// SS = DS with SP 0xfff0, a 64-bit processor, a small E820 map and an 80x25
// VGA text screen.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pc.h"
#include "setup/setup_data.h"
#include "setup/setup_main.h"

namespace setup_test {

inline constexpr uint32_t setup_base = 0x10000;
inline constexpr uint32_t cmdline_linear = 0x20000;

inline boot::boot_header image_header() {
  boot::boot_header h{};
  h.setup_sector_count = 0x27;
  h.root_readonly = 1;
  h.requested_video_mode = 0xffff;
  h.boot_signature = 0xaa55;
  h.entry_jump[0] = 0xeb;
  h.entry_jump[1] = 0x6a;
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = 0x020f;
  h.legacy_load_segment = 0x1000;
  h.version_text_offset = 0x4300;
  h.load_mode_flags = 0x01;
  h.setup_copy_size = 0x8000;
  h.pm_entry_address = 0x100000;
  h.heap_limit_offset = 0x5c00;
  h.initrd_ceiling = 0x7fffffff;
  h.load_alignment = 0x200000;
  h.capability_flags = 0x7f;
  return h;
}

struct SetupTest : ::testing::Test {
  realmode::pc machine;

  SetupTest() { reset_machine(); }
  ~SetupTest() override { realmode::install(nullptr); }

  // The machine as the constructor left it, for tests that boot several times.
  void reset_machine() {
    machine = realmode::pc();
    realmode::give_x86_64_cpu(machine);
    machine.bios.memory_map = {
        {0x0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x1fee0000, 1},
        {0x1ffe0000, 0x20000, 2}, {0xfffc0000, 0x40000, 2}, {0xfd00000000ull, 0x300000000ull, 2},
    };
    boot::boot_header h = image_header();
    // QEMU's edits.
    h.loader_kind = 0xb0;
    h.load_mode_flags |= boot::load_flag_heap_limit_valid;
    h.heap_limit_offset = 0xfe00;
    std::memcpy(machine.setup_bytes(boot::setup::header_file_offset), &h, sizeof h);
    uint32_t signature = boot::setup::setup_signature;
    std::memcpy(machine.setup_bytes(boot::setup::setup_signature_offset), &signature, 4);
    realmode::install(&machine);
  }

  // The header in the image, as the boot loader left it.
  boot::boot_header& header() {
    return *reinterpret_cast<boot::boot_header*>(machine.setup_bytes(boot::setup::header_file_offset));
  }
  boot::boot_params& block() { return boot::setup::setup_block(); }

  void set_cmdline(const std::string& text, uint32_t linear = cmdline_linear) {
    machine.write_bytes(linear, text.c_str(), text.size() + 1);
    header().cmdline_address = linear;
  }

  // setup_start from the signature check on, up to the switch.
  realmode::entered_protected_mode run_setup() {
    try {
      boot::setup::setup_start_continue();
    } catch (const realmode::entered_protected_mode& entered) {
      return entered;
    } catch (const realmode::halted&) {
      ADD_FAILURE() << "the setup program halted; screen:\n" << screen();
    }
    return {};
  }
  // setup_start up to its halt; false when it switched instead.
  bool run_setup_to_halt() {
    try {
      boot::setup::setup_start_continue();
    } catch (const realmode::halted&) {
      return true;
    } catch (const realmode::entered_protected_mode&) {
    }
    return false;
  }

  std::string screen() const { return machine.bios.video.teletype; }
  std::string serial() const { return machine.uart.transmitted; }
};

// BIOS keys: AH = scan code (0 is fine for the setup program), AL = character.
inline uint16_t key(char c) { return uint8_t(c); }

}  // namespace setup_test

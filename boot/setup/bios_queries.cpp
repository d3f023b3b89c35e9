/*
 * Asks the BIOS for keyboard and SpeedStep data and stores the answers in the setup block.
 */
#include "setup/bios_call.h"
#include "setup/cpu_check.h"
#include "setup/hardware_probe.h"
#include "setup/setup_data.h"

namespace boot::setup {

namespace {
constexpr uint32_t speedstep_signature = 0x47534943;  // "ISGC"
constexpr uint32_t speedstep_min_level = 6;
}  // namespace

void probe_keyboard() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x0200;
  bios_call(0x16, &frame, &frame);
  setup_block().keyboard_flags = low_byte(frame.eax);

  // The first call wrote its results into this frame, so it is rebuilt before reuse.
  clear_call_frame(&frame);
  frame.eax = 0x0305;  // rate and delay codes 0: fastest, shortest
  bios_call(0x16, &frame, nullptr);
}

void probe_speedstep() {
  // Needs cpu to be filled already; a long-mode processor has level 64 and passes as well.
  if (cpu.level < speedstep_min_level) return;
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0xe980;
  frame.edx = speedstep_signature;
  bios_call(0x15, &frame, &frame);
  boot_params& block = setup_block();
  block.speedstep_info[0] = frame.eax;
  block.speedstep_info[1] = frame.ebx;
  block.speedstep_info[2] = frame.ecx;
  block.speedstep_info[3] = frame.edx;
}

}  // namespace boot::setup

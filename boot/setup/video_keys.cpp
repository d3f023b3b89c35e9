// Keyboard and clock for the video menu, through INT 16h and INT 1Ah.
#include "setup/bios_call.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
constexpr int menu_timeout_ticks = 30;  // changes of the RTC seconds
}

bool key_available() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x0100;
  bios_call(0x16, &frame, &frame);
  return !(frame.eflags & flag_zero);
}

char read_key() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x0000;
  bios_call(0x16, &frame, &frame);
  return static_cast<char>(low_byte(frame.eax));
}

void flush_keys() {
  while (key_available()) read_key();
}

uint8_t rtc_seconds() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x0200;
  bios_call(0x1a, &frame, &frame);
  return high_byte(frame.edx);
}

char read_key_timeout() {
  uint8_t seconds = rtc_seconds();
  for (int left = menu_timeout_ticks;;) {
    if (key_available()) return read_key();
    uint8_t now = rtc_seconds();
    if (now != seconds) {
      seconds = now;
      if (--left == 0) return 0;
    }
  }
}

}  // namespace boot::setup

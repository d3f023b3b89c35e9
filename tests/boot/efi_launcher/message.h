// One line of the launcher's console output, built from text and hex numbers.
#pragma once

#include <stdint.h>

namespace launcher {

struct message {
  char text[240];
  uint32_t length = 0;

  message& add(const char* part);
  message& hex(uint32_t value);  // 0x followed by the digits, no leading zeros
};

}  // namespace launcher

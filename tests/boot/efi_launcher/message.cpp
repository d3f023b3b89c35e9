/*
 * Appends text to a fixed buffer, cutting what does not fit but keeping the terminator.
 */
#include "message.h"

namespace launcher {

message& message::add(const char* part) {
  while (*part && length + 1 < sizeof(text)) text[length++] = *part++;
  text[length] = 0;
  return *this;
}

message& message::hex(uint32_t value) {
  char digits[11] = "0x";
  // 0x1f starts at shift 4; zero stops at shift 0, giving 0x0.
  int shift = 28;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  int at = 2;
  for (; shift >= 0; shift -= 4) digits[at++] = "0123456789abcdef"[(value >> shift) & 0xf];
  digits[at] = 0;
  return add(digits);
}

}  // namespace launcher

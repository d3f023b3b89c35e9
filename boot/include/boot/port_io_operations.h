// The three replaceable port operations through which a program's console,
// serial and timer port access goes. The decompressor and the setup program
// each keep their own table of this type.
#pragma once

#include <stdint.h>

namespace boot {

struct port_io_operations {
  uint8_t (*in8)(uint16_t port);
  void (*out8)(uint8_t value, uint16_t port);
  void (*out16)(uint16_t value, uint16_t port);
};

}  // namespace boot

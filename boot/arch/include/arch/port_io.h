// I/O port instructions. The loader reaches ports only through port_io_table,
// whose default entries call these.
#pragma once

#include <stdint.h>

namespace arch {

#if BOOT_HOSTED
uint8_t in8(uint16_t port);
void out8(uint8_t value, uint16_t port);
void out16(uint16_t value, uint16_t port);
#else
inline uint8_t in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void out8(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void out16(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
#endif

}  // namespace arch

// What the loader does to the machine: port I/O and the assembly exits of
// multiboot_entry.S.
#pragma once

#include <stdint.h>

namespace test_loader {

inline void out8(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

}  // namespace test_loader

extern "C" {
[[noreturn]] void enter_head32(uint32_t entry, uint32_t block);
// enter_head64: long_mode_entry.h
// isa-debug-exit: QEMU ends with status value * 2 + 1.
[[noreturn]] void exit_qemu(uint32_t value);

// Linker-script symbols: the loader's own extent.
extern char __loader_start[];
extern char __loader_end[];
}

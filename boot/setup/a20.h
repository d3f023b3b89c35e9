// The A20 gate: found open, or opened through the BIOS, the keyboard controller
// or port 0x92.
#pragma once

#include <stdint.h>

namespace boot::setup {

// 0 when A20 is on; -1 when every method failed in 255 passes.
int open_a20_gate();
// Non-zero when linear 0x200 and 0x100200 are different memory.
uint32_t a20_probe(uint32_t tries);
// 0 when both keyboard-controller buffers are empty; -1 when there is no
// controller or it never empties.
int drain_keyboard_controller();

}  // namespace boot::setup

// The decompressor's exception table.
#pragma once

#include <stdint.h>

namespace boot {

// Replaces the boot exception table by an empty one (limit 0) before the kernel
// is entered.
void remove_boot_idt();
// NMIs taken while the decompressor ran; only counted.
extern uint32_t spurious_nmi_count;

}  // namespace boot

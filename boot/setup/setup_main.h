// The setup program's entry and main flow.
#pragma once

#include <stdint.h>

namespace boot::setup {

// The stack top setup_start switches to, from the segment registers and stack
// pointer the boot loader left and the image's own header: the entry SP when
// SS = DS, otherwise the end of the heap the header declares (0x5a00 without
// one) plus 1 KiB; aligned down to 4 bytes, 0 becoming 0xfffc.
extern "C" uint32_t choose_stack_top(uint16_t entry_ds, uint16_t entry_ss, uint32_t entry_sp);

// The rest of setup_start, on the chosen stack with CS = DS = ES = SS: checks
// the end signature, clears the zero-initialised data, runs setup_main.
extern "C" [[noreturn]] void setup_start_continue();

[[noreturn]] void setup_main();
[[noreturn]] void setup_halt();

// Zeroes setup offsets 0x4680 up to 0x5a00.
void clear_zero_initialised_data();

}  // namespace boot::setup

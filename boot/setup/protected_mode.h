// The last step of the setup program: quiet the machine, open A20, and continue
// in 32-bit protected mode at the protected-mode part's 32-bit entry.
#pragma once

#include <stdint.h>

namespace boot::setup {

[[noreturn]] void enter_protected_mode();

}  // namespace boot::setup

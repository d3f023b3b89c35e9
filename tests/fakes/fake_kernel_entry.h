// The hosted hand-over to the kernel proper: arch::jump_to_kernel throws this
// record, so a test sees where the loader would have jumped and with which block.
#pragma once

#include <stdint.h>

namespace fake {

struct kernel_entered {
  uint64_t entry;
  uint64_t block;  // RSI
};

}  // namespace fake

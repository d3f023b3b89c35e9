/*
 * Ends the hand-over by throwing, so control never returns to the caller.
 */
#include "fake_kernel_entry.h"

#include "arch/kernel_entry.h"

namespace arch {

void jump_to_kernel(uint64_t entry, uint64_t block) { throw fake::kernel_entered{entry, block}; }

}  // namespace arch

// Choice of the kernel's physical and virtual load addresses.
#pragma once

#include <stdint.h>

namespace boot {

// May move *output to a random free 2 MiB slot and *virtual_base to a random
// 2 MiB-aligned base; output_size is the memory the kernel needs from *output.
void randomize_kernel_location(const uint8_t* input, uint64_t input_size, uint64_t* output,
                               uint64_t output_size, uint64_t* virtual_base);

}  // namespace boot

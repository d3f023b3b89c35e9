// Appending records the stub builds to the block's setup_data chain.
#pragma once

#include "boot/boot_params.h"

namespace boot::efi {

// The last node of BLOCK's chain, or null when the chain is empty.
setup_data* setup_data_tail(boot_params* block);
// Links NODE (its next already 0) after TAIL, or as the head when TAIL is null.
void link_setup_data(boot_params* block, setup_data* tail, setup_data* node);

}  // namespace boot::efi

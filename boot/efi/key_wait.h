// Waiting for a key on the firmware's console input, with a time-out.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// EFI_SUCCESS with KEY stored; EFI_TIMEOUT when MICROSECONDS passed first;
// EFI_UNSUPPORTED without console input; else the failing service's status.
efi_status await_key_with_timeout(uint64_t microseconds, efi_input_key* key);

}  // namespace boot::efi

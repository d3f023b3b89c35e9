// Firmware data handed to the kernel proper: the Secure Boot state, a random
// seed and the TPM event log (the last two as configuration tables).
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// The block's secure_boot_mode: 1 unknown, 2 disabled, 3 enabled (0: not
// determined).
uint8_t probe_secure_boot();
// The outcomes are for the record only: the boot goes on either way.
efi_status publish_random_seed();
void publish_tpm_event_log();

}  // namespace boot::efi

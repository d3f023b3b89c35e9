// The SEV status as the UEFI stub sees it: read early to refuse SEV-SNP
// features the loader does not support, and the set-up after the exit from boot
// services.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

namespace boot {

// The SEV status MSR, or 0 when the processor does not report SEV.
uint64_t sev_read_status_msr();
// The SEV-SNP feature bits of STATUS this loader does not support; 0 when SNP
// is not active.
uint64_t snp_unsupported_status_bits(uint64_t status);

// Detects SEV and sets up the guest state for BLOCK (head road and stub).
extern "C" void sev_detect_and_init(boot_params* block);

}  // namespace boot

// Memory-encryption state shared with the head code.
#pragma once

#include <stdint.h>

namespace boot {

// The whole SEV status register value (bit 1: SEV-ES).
extern "C" uint64_t guest_encryption_status;
inline constexpr uint64_t sev_status_es = 1u << 1;
// The memory-encryption bit of page-table entries; 0 without encryption.
extern "C" uint64_t sme_me_mask;

}  // namespace boot

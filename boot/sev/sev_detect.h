// Detection's own helpers, shared by the routines that examine the SEV leaf.
#pragma once

#include <stdint.h>

#include "arch/cpuid.h"
#include "cpuid_table.h"
#include "sev_guest.h"

namespace boot {

inline constexpr uint32_t cpuid_sev_leaf = 0x8000001f;
inline constexpr uint32_t sev_leaf_sev_supported = 1u << 1;
inline constexpr uint32_t sev_leaf_svsm_present = 1u << 28;
// EBX bit 31 of the SEV leaf: the processor keeps caches coherent across
// encryption changes, so pages need no touch before validation.
inline constexpr uint32_t sev_leaf_coherent = 1u << 31;

extern "C" {
// The blob's full address as detection found it; the block records only its
// low 32 bits, which is not enough for a blob above 4 GiB. 0 = no blob.
extern uint64_t cc_blob_address;
}

// True with *leaf = CPUID 0x8000001F when the processor reports SEV support;
// then validate_needs_touch follows the answer, every time the leaf is read.
inline bool read_sev_leaf(arch::cpuid_result* leaf) {
  if (arch::cpuid(cpuid_extended_base, 0).eax < cpuid_sev_leaf) return false;
  *leaf = arch::cpuid(cpuid_sev_leaf, 0);
  if ((leaf->eax & sev_leaf_sev_supported) == 0) return false;
  validate_needs_touch = (leaf->ebx & sev_leaf_coherent) != 0 ? 0 : 1;
  return true;
}

}  // namespace boot

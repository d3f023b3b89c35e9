// The SEV guest state that detection fixes for the rest of the boot, and the
// routines of the head road and the stub that use it.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "sev.h"

namespace boot {

inline constexpr uint32_t msr_sev_status = 0xc0010131;
inline constexpr uint32_t msr_svsm_caa = 0xc001f000;

inline constexpr uint64_t sev_status_sev = 1u << 0;
inline constexpr uint64_t sev_status_snp = 1u << 2;
inline constexpr uint64_t sev_status_secure_tsc = 1u << 11;
// Status bits supported on an SEV-SNP guest.
inline constexpr uint64_t snp_supported_status_bits = 0x824b87;

inline constexpr uint32_t cc_blob_magic = 0x45444d41;  // "AMDE"

struct cc_blob {
  uint32_t magic;
  uint32_t version;
  uint64_t secrets_page_address;
  uint32_t secrets_page_length;
  uint32_t reserved0;
  uint64_t cpuid_page_address;
  uint32_t cpuid_page_length;
  uint32_t reserved1;
};
static_assert(sizeof(cc_blob) == 40);

// Fields of the SNP secrets page that the loader reads.
namespace secrets_field {
inline constexpr uint32_t svsm_size = 0x148;
inline constexpr uint32_t svsm_calling_area = 0x150;
inline constexpr uint32_t svsm_guest_vmpl = 0x15c;
}  // namespace secrets_field

extern "C" {
extern uint8_t validate_needs_touch;
extern uint8_t snp_vmpl;
extern uint64_t svsm_caa_address;
extern uint8_t snp_active_cache;
extern uint64_t cbit_probe_word;
}

// Returns NEW_TOP when the new tables map memory with the current encryption;
// otherwise halts.
uint64_t check_encryption_bit(uint64_t new_top);
bool snp_active();

}  // namespace boot

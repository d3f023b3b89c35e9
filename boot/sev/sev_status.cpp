// The SEV status as the UEFI stub reads it before it does anything else. Kept
// apart from the rest of detection so a test may replace both routines whole.
#include "arch/msr.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"
#include "sev/sev_status.h"

namespace boot {

uint64_t sev_read_status_msr() {
  arch::cpuid_result leaf;
  if (!read_sev_leaf(&leaf)) return 0;
  return arch::read_msr(msr_sev_status);
}

uint64_t snp_unsupported_status_bits(uint64_t status) {
  if ((status & sev_status_snp) == 0) return 0;
  return status & ~snp_supported_status_bits;
}

}  // namespace boot

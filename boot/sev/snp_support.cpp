// What the loader does for an SEV-SNP guest after detection: mapping the blob
// and the CPUID page into its identity tables, refusing status features it does
// not support, and the question "is SNP active" asked by the page-state code.
#include "arch/cpuid.h"
#include "arch/msr.h"
#include "paging/identity_tables.h"
#include "sev/ghcb.h"
#include "sev/paging_hooks.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"
#include "sev/sev_status.h"

namespace boot {

uint64_t sev_map_boot_regions(uint64_t top_level_table) {
  if ((guest_encryption_status & sev_status_snp) != 0) {
    // Every CPUID answer of an SNP guest must come from the platform's CPUID
    // page: without a blob the only source left is the hypervisor, which the
    // guest does not trust.
    if (cc_blob_address == 0) request_termination(reason_set_loader, term_cpuid_page_bad);
    // The full address: the block keeps only its low 32 bits.
    uint64_t blob_address = cc_blob_address;
    map_identity_range(blob_address, blob_address + sizeof(cc_blob));
    const auto* blob = reinterpret_cast<const cc_blob*>(static_cast<uintptr_t>(blob_address));
    uint64_t cpuid_page = blob->cpuid_page_address;
    map_identity_range(cpuid_page, cpuid_page + blob->cpuid_page_length);
  }
  return check_encryption_bit(top_level_table);
}

void snp_reject_unsupported() {
  if ((guest_encryption_status & sev_status_snp) == 0) return;
  uint64_t unsupported = snp_unsupported_status_bits(guest_encryption_status);
  if (unsupported == 0) return;
  // Only the page form of the termination request carries the bits.
  if (ghcb_protocol_version <= 1) request_termination(reason_set_general, term_snp_unusable);
  if (boot_ghcb == 0 && !ghcb_init()) request_termination(reason_set_general, term_snp_unusable);
  ghcb_page_termination(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(boot_ghcb)), reason_set_general,
                        term_snp_unusable, unsupported);
}

bool snp_active() {
  if (snp_active_cache != 0) return true;
  arch::cpuid_result leaf;
  if (!read_sev_leaf(&leaf)) return false;
  // A negative answer is not kept: it is asked again next time.
  if ((arch::read_msr(msr_sev_status) & sev_status_snp) == 0) return false;
  snp_active_cache = 1;
  // An SVSM found without a secrets page (detection saw VMPL 0 or no blob):
  // its calling area comes from the MSR.
  if (snp_vmpl == 0 && (leaf.eax & sev_leaf_svsm_present) != 0) {
    svsm_caa_address = arch::read_msr(msr_svsm_caa);
    snp_vmpl = 0xff;
  }
  return true;
}

}  // namespace boot

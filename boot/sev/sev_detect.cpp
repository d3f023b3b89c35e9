// Detection of an SEV, SEV-ES or SEV-SNP guest and the set-up the rest of the
// loader relies on: the confidential-computing blob with the SNP CPUID page and
// secrets page, the choice between validating pages directly and through an
// SVSM, the GHCB protocol version, the hypervisor's features and the
// encryption bit.
#include "arch/cpuid.h"
#include "arch/msr.h"
#include "arch/sev_instructions.h"
#include "boot/boot_params.h"
#include "boot/efi_guid.h"
#include "decompressor/console.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/memory.h"
#include "decompressor/physical_memory.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"
#include "sev/sev_status.h"

namespace boot {

namespace {

constexpr efi_guid cc_blob_table_guid = {
    0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

constexpr uint32_t cpuid_page_min_length = 4096;
constexpr uint32_t secrets_page_length = 4096;
constexpr uint64_t svsm_caa_alignment = 4096;

// RMPADJUST attributes: target VMPL 1, no permissions.
constexpr uint64_t vmpl_probe_attributes = 1;

// The blob's physical address from the UEFI configuration table, else from
// the first cc_blob record of the setup_data chain; 0 when there is none.
uint64_t find_cc_blob(const boot_params* block) {
  uint64_t tables;
  uint32_t count;
  if (efi_config_tables(block, &tables, &count) == 0) {
    uint64_t blob = efi_config_table_find(block, tables, count, cc_blob_table_guid);
    if (blob != 0) return blob;
  }
  for (uint64_t node = block->header_copy.setup_data_head; node != 0;) {
    auto header = read_physical<setup_data>(node);
    if (header.type == cc_blob_record) {
      // The first such record decides, even when it names no blob; one too
      // short to hold the address names none.
      if (header.length < sizeof(uint32_t)) return 0;
      return read_physical<uint32_t>(node + sizeof(setup_data));
    }
    node = header.next;
  }
  return 0;
}

void note_range_maxima(const cpuid_table& table) {
  for (uint32_t i = 0; i < table.count; ++i) {
    const cpuid_table_entry& entry = table.entries[i];
    if (entry.leaf == cpuid_standard_base) cpuid_std_max = entry.eax;
    else if (entry.leaf == cpuid_hypervisor_base) cpuid_hyp_max = entry.eax;
    else if (entry.leaf == cpuid_extended_base) cpuid_ext_max = entry.eax;
  }
}

// Below VMPL 0 an SVSM validates pages for the guest; the secrets page names
// its calling area and the guest's VMPL.
void take_svsm_from_secrets_page(const cc_blob& blob) {
  if (blob.secrets_page_address == 0 || blob.secrets_page_length != secrets_page_length)
    request_termination(reason_set_loader, term_secrets_page_bad);
  uint64_t secrets = blob.secrets_page_address;
  if (read_physical<uint64_t>(secrets + secrets_field::svsm_size) == 0)
    request_termination(reason_set_loader, term_svsm_size_zero);
  uint8_t vmpl = read_physical<uint8_t>(secrets + secrets_field::svsm_guest_vmpl);
  if (vmpl == 0) request_termination(reason_set_loader, term_svsm_vmpl_zero);
  snp_vmpl = vmpl;
  uint64_t calling_area = read_physical<uint64_t>(secrets + secrets_field::svsm_calling_area);
  if (calling_area % svsm_caa_alignment != 0)
    request_termination(reason_set_loader, term_svsm_caa_unaligned);
  svsm_caa_address = calling_area;

  // Tell the guest's CPUID readers that an SVSM is present.
  for (uint32_t i = 0; i < cpuid_table_copy.count; ++i) {
    cpuid_table_entry& entry = cpuid_table_copy.entries[i];
    if (entry.leaf == cpuid_sev_leaf) entry.eax |= sev_leaf_svsm_present;
  }
}

// Checks and takes over the blob at BLOB_ADDRESS; returns the SEV status,
// which it reads before the VMPL probe: RMPADJUST exists only on an SNP guest.
uint64_t take_cc_blob(uint64_t blob_address) {
  auto blob = read_physical<cc_blob>(blob_address);
  if (blob.magic != cc_blob_magic) request_termination(reason_set_general, term_snp_unusable);
  if (blob.cpuid_page_address == 0 || blob.cpuid_page_length < cpuid_page_min_length)
    request_termination(reason_set_loader, term_cpuid_page_bad);
  uint32_t count = read_physical<uint32_t>(blob.cpuid_page_address);
  if (count == 0 || count > cpuid_table_capacity)
    request_termination(reason_set_loader, term_cpuid_page_bad);
  memcpy(&cpuid_table_copy, reinterpret_cast<const void*>(static_cast<uintptr_t>(blob.cpuid_page_address)),
         sizeof(cpuid_table));
  note_range_maxima(cpuid_table_copy);

  uint64_t status = arch::read_msr(msr_sev_status);
  if ((status & sev_status_snp) != 0 &&
      arch::rmpadjust(reinterpret_cast<uintptr_t>(boot_ghcb_page), false, vmpl_probe_attributes) !=
          arch::rmp_success)
    take_svsm_from_secrets_page(blob);
  return status;
}

}  // namespace

extern "C" void sev_detect_and_init(boot_params* block) {
  if (block != nullptr) block->cc_blob_pointer = 0;
  cc_blob_address = 0;

  arch::cpuid_result leaf;
  if (!read_sev_leaf(&leaf)) return;

  uint64_t blob_address = block != nullptr ? find_cc_blob(block) : 0;
  uint64_t status;
  if (blob_address != 0) {
    status = take_cc_blob(blob_address);
    block->cc_blob_pointer = uint32_t(blob_address);
    cc_blob_address = blob_address;
    // On a guest whose CPUID traps, these are now answered from the table.
    if (!read_sev_leaf(&leaf)) fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
  } else {
    if (!read_sev_leaf(&leaf)) return;
    status = arch::read_msr(msr_sev_status);
  }
  guest_encryption_status = status;
  // SEV supported but not on: a blob that was found raises no complaint.
  if ((status & sev_status_sev) == 0) return;

  if ((status & sev_status_es) != 0 && !ghcb_negotiate_version())
    request_termination(reason_set_general, term_negotiation_failed);

  if ((status & sev_status_snp) != 0) {
    if (ghcb_protocol_version <= 1) request_termination(reason_set_general, term_snp_unusable);
    // Version 2 is settled, so the request is sent; 0 also covers a wrong
    // response code.
    uint64_t features = ghcb_msr_hv_features();
    if ((features & hv_feature_snp) == 0) request_termination(reason_set_general, term_snp_unusable);
    if (snp_vmpl != 0 && (features & hv_feature_snp_multi_vmpl) == 0)
      request_termination(reason_set_loader, term_svsm_feature_missing);
  }

  if (blob_address != 0 && (status & sev_status_snp) == 0)
    fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

  sme_me_mask = uint64_t(1) << (leaf.ebx & 0x3f);
}

}  // namespace boot

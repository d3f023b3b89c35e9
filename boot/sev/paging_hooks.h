// What the identity tables and the boot exception table ask of the SEV guest
// support: the encryption-aware steps of the table set-up, page-state changes
// around encryption-bit changes, the GHCB page, and the communication-exception
// handlers.
#pragma once

#include <stdint.h>

#include "paging/boot_regs.h"

namespace boot {

// Maps the confidential-computing blob and CPUID page on an SEV-SNP guest and
// checks the encryption bit under the new tables; returns the table to load.
uint64_t sev_map_boot_regions(uint64_t top_level_table);
// Returns when the guest asks for nothing unsupported; otherwise ends the boot.
void snp_reject_unsupported();

void snp_page_make_shared(uint64_t page);
void snp_page_make_private(uint64_t page);

bool is_ghcb_page(uint64_t address);
void ghcb_release();

extern "C" void vc_handler_early(boot_regs* regs, uint64_t exit_code);
extern "C" void vc_handler_ghcb(boot_regs* regs, uint64_t exit_code);

}  // namespace boot

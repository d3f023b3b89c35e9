// STAND-IN until SEV guest support lands: the guest runs unencrypted, so the
// encryption bit is 0, pages change no state, there is no GHCB page, and no
// communication exception can occur.
#include <stdint.h>

#include "arch/cpu.h"
#include "boot/sections.h"
#include "sev/paging_hooks.h"
#include "sev/sev.h"

namespace boot {

extern "C" {
SURVIVES_COPY uint64_t sme_me_mask = 0;
}

uint64_t sev_map_boot_regions(uint64_t top_level_table) { return top_level_table; }
void snp_reject_unsupported() {}

void snp_page_make_shared(uint64_t) {}
void snp_page_make_private(uint64_t) {}

bool is_ghcb_page(uint64_t) { return false; }
void ghcb_release() {}

// Without SEV-ES the processor raises no communication exception.
extern "C" void vc_handler_early(boot_regs*, uint64_t) { arch::halt_forever(); }
extern "C" void vc_handler_ghcb(boot_regs*, uint64_t) { arch::halt_forever(); }

}  // namespace boot

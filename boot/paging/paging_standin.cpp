// Stand-ins for the exception tables, the identity tables and the paging-depth
// switch until the early page-table work lands. The head's identity map (or the
// boot loader's) stays in use, and the block is sanitised where the paging-depth
// step would do it.
#include <stdint.h>

#include "arch/cpu.h"
#include "boot/boot_params.h"
#include "paging/boot_idt.h"

namespace boot {

namespace {
// Runs before the self-copy: this zero-initialised area is the one of the image
// as loaded, which nobody has cleared; sanitising clears it before use.
alignas(16) uint8_t sanitize_scratch[sizeof(boot_params)];
}  // namespace

extern "C" void install_early_idt() { arch::load_idt(0, 0); }

extern "C" void install_boot_idt() { arch::load_idt(0, 0); }

extern "C" void configure_paging_levels(boot_params* block, uint64_t /*top_table_page*/) {
  if (block->dirty_block_marker != 0)
    sanitize_boot_params(block, sanitize_scratch);
}

void remove_boot_idt() { arch::load_idt(0, 0); }

uint32_t spurious_nmi_count;

extern "C" void setup_identity_tables(boot_params* block) { boot_params_pointer = block; }

}  // namespace boot

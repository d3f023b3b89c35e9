// The paging-depth switch under UEFI: the trampoline copied below 4 GiB while
// boot services exist, and the switch itself after the exit from them, when the
// firmware's page tables are the stub's to change.
#include "arch/paging.h"
#include "arch/paging_mode.h"
#include "decompressor/memory.h"
#include "efi/firmware_call.h"
#include "efi/firmware_memory.h"
#include "efi/memory_protection.h"
#include "efi/stub_options.h"
#include "paging/page_table_format.h"
#include "paging/paging_switch.h"
#include "paging/paging_trampoline.h"

namespace boot::efi {

uint64_t trampoline_copy;

// Read-only data: the trampoline far-returns to 0x08 and far-jumps back to 0x10.
const uint64_t stub_gdt[3] = {0, 0x00cf9b000000ffffull, 0x00af9b000000ffffull};

namespace {

constexpr uint64_t trampoline_pages_size = 2 * table_page_size;
// CR3 is loaded in 32-bit mode: the trampoline and the tables it names must
// lie below 4 GiB.
constexpr uint64_t below_4gib_ceiling = 0xffffffffull;
constexpr uint16_t stub_gdt_limit = sizeof stub_gdt - 1;
constexpr uint16_t code64_selector = 0x10;
static_assert(stub_gdt_limit == 0x17);

uint64_t* second_page() { return reinterpret_cast<uint64_t*>(trampoline_copy + table_page_size); }

// The top-level table of the other depth, below 4 GiB.
uint64_t switched_top_table(uint64_t cr3, bool to_five_levels) {
  uint64_t* page = second_page();
  if (to_five_levels) {
    memset(page, 0, table_page_size);
    prepare_switched_top_table(page, cr3, true);
    return reinterpret_cast<uint64_t>(page);
  }
  // The PML5's first entry names the PML4 that becomes the top; above 4 GiB
  // it cannot be named from 32-bit mode, so a copy below takes its place.
  const auto* pml5 = reinterpret_cast<const uint64_t*>(page_table_address(cr3));
  uint64_t pml4 = page_table_address(pml5[0]);
  if (pml4 <= below_4gib_ceiling) return pml4;
  prepare_switched_top_table(page, cr3, false);
  return reinterpret_cast<uint64_t>(page);
}

}  // namespace

efi_status efi_setup_5level_paging() {
  if (!firmware_native() || !processor_has_la57()) return EFI_SUCCESS;
  uint64_t pages = 0;
  efi_status status = alloc_pages_under(trampoline_pages_size, &pages, below_4gib_ceiling);
  if (efi_failed(status)) return status;
  copy_paging_trampoline_page(reinterpret_cast<uint8_t*>(pages));
  trampoline_copy = pages;
  // Firmware that maps its data non-executable would fault on the first byte.
  unprotect_exec_range(pages, table_page_size);
  return EFI_SUCCESS;
}

void switch_paging_depth() {
  bool at_five = arch::five_level_paging_active();
  // "no5lvl" at 5 levels goes down, its absence at 4 levels goes up.
  if ((stub_no5lvl != 0) != at_five || trampoline_copy == 0) return;
  uint64_t top = switched_top_table(arch::read_cr3(), !at_five);
  arch::load_code_descriptor_table(reinterpret_cast<uint64_t>(stub_gdt), stub_gdt_limit, code64_selector);
  arch::run_paging_trampoline(trampoline_copy, top);
}

}  // namespace boot::efi

// Choosing and setting the paging depth: 5 levels when the processor has
// 57-bit linear addresses and the command line does not say "no5lvl". A
// change of depth runs the trampoline from 8 KiB of conventional memory that
// are borrowed below 1 MiB and given back afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"

namespace boot {

inline constexpr uint64_t trampoline_area_size = 0x2000;

// The borrowed area: page 0 the new top-level table, page 1 the trampoline.
extern uint64_t trampoline_address;

// CPUID: leaf 7 exists and reports 57-bit linear addresses (LA57).
bool processor_has_la57();
bool five_level_paging_wanted();

// The top of the conventional memory the area may use: from the BIOS data area
// (not read when a UEFI loader filled the block), never above 0x9f000.
uint64_t trampoline_place_limit(const boot_params& block);

// The area's address: the highest 8 KiB below `limit` in usable memory of the
// block's memory map (limit - 8 KiB when there is none), lowered where it
// would cover one of the `tables_in_use` pages.
uint64_t choose_trampoline_place(const boot_params& block, uint64_t limit,
                                 const uint64_t* tables_in_use, size_t table_count);

// The table an entry or CR3 names: without flags and without the encryption
// bit (sme_me_mask), which is no part of the physical address.
uint64_t page_table_address(uint64_t value);

// Fills the new top-level table for the switch (`new_table` is zeroed): a PML5
// whose only entry is CR3's PML4, or a copy of the PML4 under CR3's PML5.
void prepare_switched_top_table(uint64_t* new_table, uint64_t cr3, bool to_five_levels);

// The head code's paging-depth step (before the self-copy): sanitises the block
// when asked, records the depth and, when the processor runs at the other one,
// switches; the new top-level table ends up in new_top, which CR3 then names.
extern "C" void configure_paging_levels(boot_params* block, uint64_t new_top);

}  // namespace boot

#include "paging/boot_idt.h"

#include "arch/cpu.h"
#include "boot/sections.h"
#include "paging/boot_regs.h"
#include "sev/paging_hooks.h"

namespace boot {

// Filled before the self-copy, so it is carried by the copy and must start out
// zero in the image as loaded.
INITIALISED_DATA alignas(16) idt_gate boot_idt[boot_idt_vectors] = {};
INITIALISED_DATA idt_descriptor boot_idt_descriptor = {sizeof(boot_idt) - 1, 0};

uint32_t spurious_nmi_count;

void remove_boot_idt() {
  ghcb_release();
  boot_idt_descriptor.limit = 0;
  boot_idt_descriptor.base = 0;
  arch::load_idt(0, 0);
}

// Touches nothing else: an NMI may arrive at any point.
extern "C" void count_spurious_nmi(boot_regs*, uint64_t) { ++spurious_nmi_count; }

}  // namespace boot

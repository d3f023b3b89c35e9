// The decompressor's exception table: page faults map memory on first touch,
// NMIs are counted, and on SEV-ES guests the communication exception reaches
// its handler. Installed in two stages around the self-copy, removed before
// the kernel is entered.
#pragma once

#include <stdint.h>

namespace boot {

struct boot_regs;

inline constexpr unsigned boot_idt_vectors = 32;
inline constexpr unsigned vector_nmi = 2;
inline constexpr unsigned vector_page_fault = 14;
inline constexpr unsigned vector_vmm_communication = 29;
inline constexpr uint16_t gate_code_selector = 0x10;  // the head's 64-bit code segment
inline constexpr uint8_t gate_trap_present = 0x8f;    // present, privilege 0, 64-bit trap gate

struct [[gnu::packed]] idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type_attributes;
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

struct [[gnu::packed]] idt_descriptor {
  uint16_t limit;
  uint64_t base;
};
static_assert(sizeof(idt_descriptor) == 10);

extern idt_gate boot_idt[boot_idt_vectors];
extern idt_descriptor boot_idt_descriptor;

// Before the self-copy: only the communication-exception gate.
extern "C" void install_early_idt();
// In the copy: page-fault, NMI and communication-exception gates; every other
// vector leads to the reporting stubs.
extern "C" void install_boot_idt();
// Replaces the table by an empty one (limit 0) before the kernel is entered.
void remove_boot_idt();

// NMIs taken while the decompressor ran; only counted.
extern uint32_t spurious_nmi_count;
extern "C" void count_spurious_nmi(boot_regs* regs, uint64_t error_code);

// The entry stubs (entry_stubs.S): each builds a boot_regs and calls its handler.
extern "C" void page_fault_entry_stub();
extern "C" void nmi_entry_stub();
extern "C" void early_vc_entry_stub();
extern "C" void vc_entry_stub();

// One stub per vector at unexpected_exception_stubs + unexpected_stub_size * vector
// (entry_stubs.S): the second stage points every gate without a handler of its
// own there, so that such a fault is reported instead of escalating to a reset.
inline constexpr uint64_t unexpected_stub_size = 16;
extern "C" void unexpected_exception_stubs();
// Writes the vector, the error code and the faulting RIP relative to _head, then stops.
extern "C" [[noreturn]] void report_unexpected_exception(boot_regs* regs, uint64_t error_code, uint64_t vector);

}  // namespace boot

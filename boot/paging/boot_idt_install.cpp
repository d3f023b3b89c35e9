// Filling the boot exception table's gates at run time (the image carries no
// addresses) and loading it.
#include "arch/cpu.h"
#include "decompressor/memory.h"
#include "paging/boot_idt.h"
#include "sev/sev.h"

namespace boot {

namespace {

uint64_t address_of(void (*function)()) { return reinterpret_cast<uintptr_t>(function); }

// Built on the stack and copied in; handler 0 gives a present gate that leads
// nowhere, which replaces a gate into the image as loaded.
void write_gate(unsigned vector, uint64_t handler) {
  idt_gate gate;
  memset(&gate, 0, sizeof gate);
  gate.offset_low = uint16_t(handler);
  gate.selector = gate_code_selector;
  gate.type_attributes = gate_trap_present;
  gate.offset_middle = uint16_t(handler >> 16);
  gate.offset_high = uint32_t(handler >> 32);
  memcpy(&boot_idt[vector], &gate, sizeof gate);
}

void load_boot_idt() {
  boot_idt_descriptor.limit = sizeof(boot_idt) - 1;
  boot_idt_descriptor.base = reinterpret_cast<uintptr_t>(boot_idt);
  arch::load_idt(boot_idt_descriptor.base, boot_idt_descriptor.limit);
}

}  // namespace

extern "C" void install_early_idt() {
  write_gate(vector_vmm_communication, address_of(early_vc_entry_stub));
  load_boot_idt();
}

extern "C" void install_boot_idt() {
  uint64_t stubs = address_of(unexpected_exception_stubs);
  for (unsigned vector = 0; vector < boot_idt_vectors; ++vector)
    write_gate(vector, stubs + vector * unexpected_stub_size);
  write_gate(vector_page_fault, address_of(page_fault_entry_stub));
  write_gate(vector_nmi, address_of(nmi_entry_stub));
  bool es_guest = (guest_encryption_status & sev_status_es) != 0;
  write_gate(vector_vmm_communication, es_guest ? address_of(vc_entry_stub) : 0);
  load_boot_idt();
}

}  // namespace boot

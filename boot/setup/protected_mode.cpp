/*
 * Performs the one-way switch from real mode to the 32-bit entry. Interrupts are silenced first,
 * because the empty interrupt table loaded later could not deliver one. A20 is opened while the
 * BIOS console can still report a failure, and the descriptor table is loaded just before the jump
 * that relies on it.
 */
#include "setup/protected_mode.h"

#include "setup/a20.h"
#include "setup/console.h"
#include "setup/machine.h"
#include "setup/setup_data.h"

namespace boot::setup {

namespace {
constexpr uint16_t cmos_index = 0x70;
constexpr uint8_t nmi_disable = 0x80;
constexpr uint16_t coprocessor_clear_busy = 0xf0;
constexpr uint16_t coprocessor_reset = 0xf1;
constexpr uint16_t slave_pic_mask = 0xa1;
constexpr uint16_t master_pic_mask = 0x21;
// Bit 2 clear leaves only the line to the slave controller unmasked.
constexpr uint8_t all_but_cascade = 0xfb;

// Null, null, flat 32-bit code (0x10), flat data (0x18), a task-state segment
// at 0x1000 (0x20). LTR marks the last one busy, so the table is writable.
constexpr uint64_t setup_descriptors[descriptor_count] = {
    0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull, 0x0000890010000067ull,
};
// Last valid byte of the table: 5 descriptors * 8 - 1 = 39.
constexpr uint16_t setup_descriptor_limit = 0x27;

SETUP_INIT_DATA descriptor_table_pointer null_idt_pointer = {0, 0};
SETUP_ZERO_DATA descriptor_table_pointer gdt_pointer;
SETUP_ZERO_DATA uint32_t hook_far_pointer;

// Interrupts and NMIs off, or whatever the boot loader's hook does instead.
void quiet_the_machine() {
  hook_far_pointer = header_copy().mode_switch_hook;
  // A hook replaces both steps below, so it has to quiet interrupts itself.
  if (hook_far_pointer != 0) {
    call_far_routine(&hook_far_pointer);
    return;
  }
  disable_interrupts();
  port_io_table.out8(nmi_disable, cmos_index);
  port_delay();
}

void reset_coprocessor() {
  port_io_table.out8(0, coprocessor_clear_busy);
  port_delay();
  port_io_table.out8(0, coprocessor_reset);
  port_delay();
}

void mask_interrupt_controllers() {
  port_io_table.out8(0xff, slave_pic_mask);
  port_delay();
  port_io_table.out8(all_but_cascade, master_pic_mask);
  port_delay();
}

void load_descriptor_table() {
  uint64_t* table = visible().descriptor_table;
  for (uint32_t i = 0; i < descriptor_count; ++i) table[i] = setup_descriptors[i];
  gdt_pointer.limit = setup_descriptor_limit;
  // The processor takes a linear base, not a segment offset: DS 0x9000 and offset 0x5000 give
  // 0x95000.
  gdt_pointer.base = linear_address_of(table);
  load_gdt(&gdt_pointer);
}
}  // namespace

void enter_protected_mode() {
  quiet_the_machine();
  if (open_a20_gate() != 0) {
    setup_put_string("A20 gate not responding, unable to boot...\n");
    halt_forever();
  }
  reset_coprocessor();
  mask_interrupt_controllers();
  load_idt(&null_idt_pointer);
  load_descriptor_table();
  // The block's address is passed in linear form because the flat segments start at 0.
  protected_mode_switch(header_copy().pm_entry_address, linear_address_of(&setup_block()));
}

}  // namespace boot::setup

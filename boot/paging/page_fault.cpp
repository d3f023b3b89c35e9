#include "paging/page_fault.h"

#include "arch/cpu.h"
#include "arch/paging.h"
#include "decompressor/console.h"
#include "paging/boot_idt.h"
#include "paging/identity_tables.h"
#include "paging/loader_layout.h"
#include "paging/page_table_format.h"
#include "sev/paging_hooks.h"

namespace boot {

page_fault_state page_fault_progress;

namespace {

constexpr uint64_t unexpected_fault_bits = fault_protection_violation | fault_user_mode | fault_reserved_bit;

// A fault taken while another one is handled: the console's screen write is the
// likely cause, so the screen is turned off and the report goes to the serial
// port alone. A fault during that report stops at once.
void prepare_nested_stop() {
  if (page_fault_progress.depth > 2) arch::halt_forever();
  screen_cols = 0;
  screen_lines = 0;
}

[[noreturn]] void stop_with_report(const char* message, uint64_t error_code, uint64_t aligned,
                                   uint64_t rip) {
  if (page_fault_progress.depth > 1) prepare_nested_stop();
  report_fault_and_stop(message, error_code, aligned, rip);
}

}  // namespace

void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex(error_code);
  console_write("\nCR2: 0x");
  console_write_hex(address);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex(rip - reinterpret_cast<uintptr_t>(_head));
  console_write("\n");
  fatal_error("Stopping.\n");
}

extern "C" void report_unexpected_exception(boot_regs* regs, uint64_t error_code, uint64_t vector) {
  // Shares the page-fault handler's guard: a fault while either one reports.
  ++page_fault_progress.depth;
  if (page_fault_progress.depth > 1) prepare_nested_stop();
  console_write("Unexpected exception ");
  console_write_decimal(vector);
  console_write(":\nError Code: ");
  console_write_hex(error_code);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex(regs->rip - reinterpret_cast<uintptr_t>(_head));
  console_write("\n");
  fatal_error("Stopping.\n");
}

extern "C" void handle_boot_page_fault(boot_regs* regs, uint64_t error_code) {
  uint64_t address = arch::read_cr2();
  bool on_ghcb_page = is_ghcb_page(address);
  uint64_t aligned = address & ~(pmd_span - 1);
  ++page_fault_progress.depth;

  if (error_code & unexpected_fault_bits)
    stop_with_report("Unexpected page-fault:", error_code, aligned, regs->rip);
  if (on_ghcb_page) stop_with_report("Page-fault on GHCB page:", error_code, aligned, regs->rip);
  // Mapped by the previous fault and still not present: the mapping is not in
  // force (or an entry there was not the builder's to change); mapping again
  // would only fault again for ever.
  if (page_fault_progress.mapped_any && page_fault_progress.last_mapped_region == aligned)
    stop_with_report("Unexpected page-fault:", error_code, aligned, regs->rip);

  if (kernel_ident_mapping_init(&mapping_info, top_level_table_pointer(), aligned, aligned + pmd_span) != 0) {
    // Out of tables while another fault's report is being written: this fault
    // is what stops that report, so it is the one shown.
    if (page_fault_progress.depth > 1)
      stop_with_report("Unexpected page-fault:", error_code, aligned, regs->rip);
    fatal_error("Error: kernel_ident_mapping_init() failed\n");
  }
  page_fault_progress.mapped_any = true;
  page_fault_progress.last_mapped_region = aligned;
  --page_fault_progress.depth;
}

}  // namespace boot

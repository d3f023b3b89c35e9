// The C++ part of setup_start. It runs before the zero-initialised data is
// cleared, and possibly with only the first setup sectors loaded: its code and
// message lie at the start of the code (.text.early), the data it reads is the
// header and the signature word.
#include "setup/console.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/setup_main.h"

namespace boot::setup {

namespace {
constexpr uint32_t stack_above_heap = 0x400;

SETUP_EARLY_RODATA const char no_signature_message[] = "\x07No setup signature found...\n";
}  // namespace

SETUP_EARLY_TEXT uint32_t choose_stack_top(uint16_t entry_ds, uint16_t entry_ss, uint32_t entry_sp) {
  uint32_t top;
  if (entry_ss == entry_ds) {
    top = entry_sp & 0xffff;
  } else {
    // The header as the boot loader edited it, in the image itself.
    const boot_header* header = setup_pointer<const boot_header>(header_file_offset);
    top = heap_start;
    if (header->load_mode_flags & load_flag_heap_limit_valid) top = header->heap_limit_offset;
    top += stack_above_heap;
    if (top > 0xffff) top = 0;
  }
  top &= ~3u;
  return top == 0 ? 0xfffc : top;
}

SETUP_EARLY_TEXT void clear_zero_initialised_data() {
  for (uint32_t offset = zero_data_start; offset < heap_start; offset += 4) *setup_pointer<uint32_t>(offset) = 0;
}

[[noreturn]] SETUP_EARLY_TEXT void setup_halt() { halt_forever(); }

[[noreturn]] SETUP_EARLY_TEXT void setup_start_continue() {
  if (*setup_pointer<const uint32_t>(setup_signature_offset) != setup_signature) {
    teletype_string(no_signature_message);
    setup_halt();
  }
  clear_zero_initialised_data();
  setup_main();
}

}  // namespace boot::setup

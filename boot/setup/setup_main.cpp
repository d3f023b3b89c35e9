#include "setup/setup_main.h"

#include "setup/bios_call.h"
#include "setup/command_line.h"
#include "setup/console.h"
#include "setup/cpu_check.h"
#include "setup/early_serial.h"
#include "setup/hardware_probe.h"
#include "setup/heap.h"
#include "setup/machine.h"
#include "setup/protected_mode.h"
#include "setup/setup_data.h"
#include "setup/string.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
constexpr uint16_t old_cmdline_high_segment = 0x9000;
constexpr uint32_t heap_end_above_limit = 0x200;  // heap_limit_offset is the heap's end minus 0x200
constexpr uint32_t stack_reserve = 0x400;         // kept free below the stack pointer

void copy_header() {
  memcpy(&header_copy(), setup_pointer<const boot_header>(header_file_offset), sizeof(boot_header));
}

// Boot loaders of the old protocol leave the command line's offset at 0x22 and
// the magic 0xa33f at 0x20 of the boot sector instead of cmdline_address.
void take_old_command_line() {
  boot_header& header = header_copy();
  if (header.cmdline_address != 0) return;
  if (*setup_pointer<const uint16_t>(old_cmdline_magic_offset) != old_cmdline_magic) return;
  uint16_t offset = *setup_pointer<const uint16_t>(old_cmdline_offset_offset);
  uint16_t segment = offset >= header.setup_copy_size ? old_cmdline_high_segment : setup_segment();
  header.cmdline_address = uint32_t(segment) * 16 + offset;
}

void set_up_heap() {
  const boot_header& header = header_copy();
  if (!(header.load_mode_flags & load_flag_heap_limit_valid)) {
    setup_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  uint32_t declared_end = uint32_t(header.heap_limit_offset) + heap_end_above_limit;
  uint32_t below_stack = read_stack_pointer() - stack_reserve;
  setup_heap_limit = declared_end < below_stack ? declared_end : below_stack;
}

// Tells the BIOS that the operating system will run in long mode.
void announce_long_mode() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0xec00;
  frame.ebx = 2;
  bios_call(0x15, &frame, nullptr);
}
}  // namespace

void setup_main() {
  port_io_table = {port_in8, port_out8, port_out16};
  copy_header();
  take_old_command_line();
  setup_early_console();

  uint32_t command_line = command_line_address();
  if (!command_line_readable(command_line) || scan_option_word(command_line, "debug") != 0)
    setup_put_string("early console in setup code\n");

  set_up_heap();

  if (validate_processor() != 0) {
    setup_put_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_halt();
  }
  announce_long_mode();
  probe_memory_sizes();
  probe_keyboard();
  probe_speedstep();
  probe_edd_disks();
  select_video_mode();
  enter_protected_mode();
}

}  // namespace boot::setup

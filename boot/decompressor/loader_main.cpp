// The decompressor's main entry on the head road: set up the console and the
// heap, have the placement chosen and checked, unpack the kernel and hand its
// entry address back to the head code.
#include <stdint.h>

#include "arch/cpu.h"
#include "arch/port_io.h"
#include "boot/boot_params.h"
#include "decompressor/command_line.h"
#include "decompressor/console.h"
#include "decompressor/early_serial.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/heap.h"
#include "decompressor/output_size.h"
#include "decompressor/payload.h"
#include "decompressor/unpack_kernel.h"
#include "kaslr/kaslr.h"
#include "paging/boot_idt.h"
#include "sev/sev.h"
#include "sev/unaccepted_memory.h"

namespace boot {

namespace {

constexpr uint64_t two_mib_mask = 0x1fffff;
constexpr uint64_t default_virtual_base = 0x1000000;
constexpr uint64_t virtual_ceiling = 0x40000000;
constexpr unsigned address_limit_bits = 46;

alignas(16) uint8_t sanitize_scratch[sizeof(boot_params)];

void record_encryption_request(boot_params* block) {
  // Requested when "mem_encrypt=on" is present and "mem_encrypt=off" is absent or
  // occurs first; without a command line both answers are negative and equal.
  int on = find_option_word("mem_encrypt=on");
  int off = find_option_word("mem_encrypt=off");
  if (on > off)
    block->header_copy.capability_flags |= capability_encryption_requested;
}

void setup_screen(const boot_params* block) {
  bool monochrome = block->screen.video_mode_number == 7;
  video_memory = monochrome ? 0xb0000 : 0xb8000;
  video_port = monochrome ? 0x3b4 : 0x3d4;
  screen_lines = block->screen.text_lines;
  screen_cols = block->screen.text_columns;
}

void check_destination(uint64_t output, uint64_t virtual_base, uint64_t size) {
  if (output & two_mib_mask)
    fatal_error("Destination physical address inappropriately aligned");
  if (virtual_base & two_mib_mask)
    fatal_error("Destination virtual address inappropriately aligned");
  if (reinterpret_cast<uintptr_t>(heap_area) >> address_limit_bits)
    fatal_error("Destination address too large");
  if (virtual_base + size > virtual_ceiling)
    fatal_error("Destination virtual address is beyond the kernel mapping area");
}

// The boot loader's memory map, where it has one, must show usable RAM under the
// whole working area (the output buffer, in which the loader itself runs at the
// end, and the unpacked kernel): writes beyond RAM are lost, and the stop that
// follows would come without a word.
bool map_covers(const boot_params* block, uint64_t start, uint64_t end) {
  unsigned count = block->memory_map_count;
  if (count > memory_map_capacity) count = memory_map_capacity;
  if (count == 0) return true;
  while (start < end) {
    uint64_t reached = start;
    for (unsigned i = 0; i < count; ++i) {
      const memory_map_entry& e = block->memory_map[i];
      if (e.type == memory_type_usable && e.base <= start && e.base + e.length > reached)
        reached = e.base + e.length;
    }
    if (reached == start) return false;
    start = reached;
  }
  return true;
}

// The serial port and the text screen as the block and the command line ask,
// for a block the boot loader may have left dirty.
void start_consoles(boot_params* block) {
  if (block->dirty_block_marker != 0)
    sanitize_boot_params(block, sanitize_scratch);

  setup_screen(block);
  port_io_table = {port_in8, port_out8, port_out16};
  if (guest_encryption_status & sev_status_es)
    screen_cols = screen_lines = 0;  // SEV-ES: port I/O to the screen is not allowed
  setup_early_console();
}

constexpr const char short_memory_message[] =
    "Not enough memory: the loader's working area is not all usable RAM";

void check_working_area(const boot_params* block, uint64_t output) {
  // The bytes actually written, not output_size()'s 2 MiB units.
  uint64_t size = decompressed_length > kernel_image_span ? decompressed_length : kernel_image_span;
  if (block->header_copy.required_memory > size) size = block->header_copy.required_memory;
  if (!map_covers(block, output, output + size))
    fatal_error(short_memory_message);
}

}  // namespace

// The head code asks before its first write to the working area, which it
// places at [output, output + required_memory).
extern "C" bool working_area_usable(const boot_params* block, uint64_t output) {
  return map_covers(block, output, output + block->header_copy.required_memory);
}

// The head code's stop for a working area that is not usable RAM; it runs in the
// image as loaded. On an SEV-ES guest nothing can print before the copy: port
// I/O there needs the exception handler that the copy installs.
extern "C" [[noreturn]] void refuse_working_area(boot_params* block) {
  if (guest_encryption_status & sev_status_es) arch::halt_forever();
  boot_params_pointer = block;
  start_consoles(block);
  fatal_error(short_memory_message);
}

extern "C" uint64_t loader_main(boot_params* block, uint64_t output) {
  boot_params_pointer = block;
  block->header_copy.load_mode_flags &= ~load_flag_randomized;
  record_encryption_request(block);
  start_consoles(block);
  check_working_area(block, output);

  block->acpi_root_pointer = acpi_find_rsdp();

  heap_start = reinterpret_cast<uintptr_t>(heap_area);
  heap_end = heap_start + heap_size;

  uint64_t size = output_size();
  uint64_t virtual_base = default_virtual_base;
  randomize_kernel_location(payload, payload_length, &output, size, &virtual_base);
  check_destination(output, virtual_base, size);

  if (unaccepted_table_find())
    accept_marked_range(output, size);

  int64_t entry_offset = unpack_kernel(output, virtual_base, fatal_error);

  // The NMI report is printed while the exception table still exists: on an
  // SEV-ES guest a serial write without it would fault with no handler.
  if (spurious_nmi_count != 0) {
    console_write("Spurious early NMIs ignored: ");
    console_write_number(spurious_nmi_count, 10, 1);
    console_write("\n");
  }
  remove_boot_idt();
  return output + entry_offset;
}

}  // namespace boot

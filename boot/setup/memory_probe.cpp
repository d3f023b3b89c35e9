/*
 * Asks the BIOS for the memory layout through three INT 15h services and stores the answers in the
 * setup block. Each service fills its own field, so one that fails does not stop the others.
 */
#include "setup/bios_call.h"
#include "setup/hardware_probe.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/string.h"

namespace boot::setup {

namespace {
constexpr uint32_t smap_signature = 0x534d4150;  // "SMAP" in memory order
constexpr uint16_t e801_full_low_range = 0x3c00;  // KiB from 1 MiB to 16 MiB

uint8_t read_e820_map() {
  memory_map_entry& buffer = visible().buffers.e820_entry;
  bios_call_frame request, answer;
  clear_call_frame(&request);
  request.eax = 0xe820;
  request.ecx = sizeof(memory_map_entry);
  request.edx = smap_signature;
  request.edi = setup_offset_of(&buffer);

  boot_params& block = setup_block();
  uint32_t count = 0;
  do {
    bios_call(0x15, &request, &answer);
    // The returned EBX tells the BIOS where to resume; 0 marks the last entry, which is still
    // copied.
    request.ebx = answer.ebx;
    // Carry ends the list but keeps the entries gathered so far.
    if (carry_set(answer)) break;
    if (answer.eax != smap_signature) return 0;  // not to be trusted at all
    memcpy(&block.memory_map[count++], &buffer, sizeof buffer);
  } while (answer.ebx != 0 && count < memory_map_capacity);
  return static_cast<uint8_t>(count);
}

void read_e801_size() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0xe801;
  bios_call(0x15, &frame, &frame);
  if (carry_set(frame)) return;

  uint16_t low_kib = low_word(frame.eax), high_blocks = low_word(frame.ebx);
  // The CX/DX pair, when either is nonzero, replaces AX/BX.
  if (low_word(frame.ecx) || low_word(frame.edx)) {
    low_kib = low_word(frame.ecx);
    high_blocks = low_word(frame.edx);
  }
  if (low_kib > e801_full_low_range) return;
  // Memory above 16 MiB is added only if the range below it is full. high_blocks counts 64 KiB
  // units: 0x700 gives 114688 + 15360 = 130048 KiB.
  if (low_kib == e801_full_low_range)
    setup_block().e801_memory_kib = (uint32_t(high_blocks) << 6) + e801_full_low_range;
  else
    setup_block().e801_memory_kib = low_kib;
}

void read_extended_memory_size() {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x8800;
  bios_call(0x15, &frame, &frame);
  setup_block().screen.extended_memory_kib = low_word(frame.eax);
}
}  // namespace

void probe_memory_sizes() {
  setup_block().memory_map_count = read_e820_map();
  read_e801_size();
  read_extended_memory_size();
}

}  // namespace boot::setup

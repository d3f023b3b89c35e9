#include "setup/bios_call.h"
#include "setup/command_line.h"
#include "setup/console.h"
#include "setup/hardware_probe.h"
#include "setup/heap.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/string.h"

namespace boot::setup {

namespace {
constexpr uint8_t first_drive = 0x80;
constexpr uint8_t last_drive = 0x8f;
constexpr uint16_t edd_check_pattern = 0x55aa;
constexpr uint16_t edd_check_answer = 0xaa55;
constexpr uint16_t device_params_size = 74;
constexpr uint32_t sector_size_offset = 0x18;  // in device_params
constexpr uint32_t default_sector_size = 512;
constexpr uint32_t mbr_signature_offset = 0x1b8;
constexpr uint32_t boot_signature_offset = 0x1fe;
constexpr uint16_t boot_signature = 0xaa55;
constexpr int32_t edd_value_size = 8;

struct probe_plan {
  bool mbrs;
  bool quiet;
};

// What "edd=" and "quiet" ask for; false for "edd=off". A command line that
// real mode cannot reach counts as "probe everything, quietly".
bool plan_probe(probe_plan* plan) {
  *plan = {true, true};
  uint32_t linear = command_line_address();
  if (!command_line_readable(linear)) return true;

  char value[edd_value_size];
  if (scan_option_value(linear, "edd", value, edd_value_size) > 0) {
    if (strcmp(value, "skipmbr") == 0 || strcmp(value, "skip") == 0)
      plan->mbrs = false;
    else if (strcmp(value, "off") == 0)
      return false;
  }
  plan->quiet = scan_option_word(linear, "quiet") != 0;
  return true;
}

// Fills the record from the EDD installation check, the EDD drive parameters
// and the legacy drive parameters; false when the drive has no EDD.
bool probe_drive(uint8_t drive, edd_drive_record* record) {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x4100;
  frame.ebx = edd_check_pattern;
  frame.edx = drive;
  bios_call(0x13, &frame, &frame);
  if (carry_set(frame) || low_word(frame.ebx) != edd_check_answer) return false;

  record->drive_number = drive;
  record->edd_version = high_byte(frame.eax);
  record->interface_support = low_word(frame.ecx);

  record->device_params[0] = static_cast<uint8_t>(device_params_size);
  record->device_params[1] = static_cast<uint8_t>(device_params_size >> 8);
  clear_call_frame(&frame);
  frame.eax = 0x4800;
  frame.edx = drive;
  frame.esi = setup_offset_of(record->device_params);
  bios_call(0x13, &frame, nullptr);

  clear_call_frame(&frame);
  frame.eax = 0x0800;
  frame.edx = drive;
  frame.es = 0;
  frame.edi = 0;
  bios_call(0x13, &frame, &frame);
  // Without the legacy answer the record still stands, its legacy fields 0.
  if (!carry_set(frame)) {
    uint8_t cl = low_byte(frame.ecx), ch = high_byte(frame.ecx);
    record->legacy_max_cylinder = static_cast<uint16_t>(((cl << 2) & 0x300) + ch);
    record->legacy_max_head = high_byte(frame.edx);
    record->legacy_sectors_per_track = cl & 0x3f;
  }
  return true;
}

// Where a sector of this size can be read: from 0x5a00 on, aligned to the
// sector size, ending within both the boot loader's heap end and the setup
// heap limit (which lies below the stack). 0 when it does not fit.
uint32_t sector_buffer_offset(uint32_t sector_size) {
  if (!(header_copy().load_mode_flags & load_flag_heap_limit_valid)) return 0;
  uint32_t segment_base = uint32_t(setup_segment()) * 16;
  uint32_t linear = segment_base + heap_start;
  linear = (linear + sector_size - 1) / sector_size * sector_size;
  uint32_t offset = linear - segment_base;
  uint32_t end = offset + sector_size;
  if (end > header_copy().heap_limit_offset || end > setup_heap_limit) return 0;
  return offset;
}

void read_mbr_signature(uint8_t drive, const edd_drive_record& record) {
  uint32_t sector_size = record.device_params[sector_size_offset] |
                         uint32_t(record.device_params[sector_size_offset + 1]) << 8;
  if (sector_size == 0) sector_size = default_sector_size;
  uint32_t offset = sector_buffer_offset(sector_size);
  if (offset == 0) return;

  uint8_t* buffer = setup_pointer<uint8_t>(offset);
  memset(buffer, 0, sector_size);
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = 0x0201;  // read one sector
  frame.ecx = 1;       // cylinder 0, sector 1
  frame.edx = drive;   // head 0
  frame.ebx = offset;
  bios_call(0x13, &frame, &frame);
  if (carry_set(frame)) return;

  boot_params& block = setup_block();
  memcpy(&block.mbr_signatures[drive - first_drive], buffer + mbr_signature_offset, 4);
  uint16_t signature = static_cast<uint16_t>(buffer[boot_signature_offset] | buffer[boot_signature_offset + 1] << 8);
  if (signature == boot_signature) block.mbr_signature_count = static_cast<uint8_t>(drive - (first_drive - 1));
}
}  // namespace

void probe_edd_disks() {
  probe_plan plan;
  if (!plan_probe(&plan)) return;
  if (!plan.quiet) setup_put_string("Probing EDD (edd=off to disable)... ");

  boot_params& block = setup_block();
  edd_drive_record& record = visible().buffers.edd_drive;
  for (uint32_t drive = first_drive; drive <= last_drive; ++drive) {
    memset(&record, 0, sizeof record);
    if (probe_drive(static_cast<uint8_t>(drive), &record) && block.edd_drive_count < edd_drive_capacity)
      memcpy(&block.edd_drives[block.edd_drive_count++], &record, sizeof record);
    if (plan.mbrs) read_mbr_signature(static_cast<uint8_t>(drive), record);
  }

  if (!plan.quiet) setup_put_string("ok\n");
}

}  // namespace boot::setup

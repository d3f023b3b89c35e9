// BIOS mode numbers 14h-7Fh that turn out to be text modes; probed only on a
// "scan" request.
#include "setup/bios_call.h"
#include "setup/console.h"
#include "setup/setup_data.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
constexpr uint8_t first_scanned_mode = 0x14;
constexpr uint8_t last_scanned_mode = 0x7f;
constexpr uint16_t attribute_controller = 0x3c0;
constexpr uint16_t attribute_controller_read = 0x3c1;
constexpr uint16_t graphics_controller = 0x3ce;

uint8_t current_bios_mode() {
  bios_call_frame frame;
  video_bios_call(0x0f00, 0, 0, 0, &frame);
  return low_byte(frame.eax) & 0x7f;
}

// A text mode: no graphics bit in the attribute controller's mode register or
// the graphics controller's miscellaneous register, and a CRTC register 0Fh of 0.
bool looks_like_text_mode() {
  port_io_table.out8(0x10, attribute_controller);
  if (port_io_table.in8(attribute_controller_read) & 1) return false;
  if (vga_read_indexed(graphics_controller, 0x06) & 1) return false;
  return vga_read_indexed(crtc_port_base(), 0x0f) == 0;
}
}  // namespace

int bios_mode_switch(uint8_t bios_mode) {
  video_bios(bios_mode);
  uint8_t now = current_bios_mode();
  video.restore_screen_wanted = 1;
  if (now == bios_mode) return 0;
  // The mode did not stick: go back to the one found at the start.
  uint8_t original = setup_block().screen.video_mode_number;
  if (now != original) video_bios(original);
  return -1;
}

int bios_card_set_mode(const video_mode_entry& entry) { return bios_mode_switch(static_cast<uint8_t>(entry.mode_id)); }

int32_t bios_card_probe() {
  if (video.adapter_class == adapter_cga_mda_hgc) return 0;
  card_modes[card_bios].modes = start_mode_list();

  int32_t count = 0;
  for (uint32_t mode = first_scanned_mode; mode <= last_scanned_mode && heap_has_room_for_mode(); ++mode) {
    if (video_mode_known(static_cast<uint16_t>(bios_mode_base + mode))) continue;
    if (bios_mode_switch(static_cast<uint8_t>(mode)) != 0) continue;
    if (!looks_like_text_mode()) continue;
    add_mode(static_cast<uint16_t>(bios_mode_base + mode), bios_data_word(bda_columns),
             static_cast<uint16_t>(bios_data_byte(bda_last_row) + 1), 0);
    ++count;
    // Known now, so the BIOS card's own list counts in later look-ups.
    card_modes[card_bios].count = count;
  }
  bios_mode_switch(setup_block().screen.video_mode_number);
  return count;
}

}  // namespace boot::setup

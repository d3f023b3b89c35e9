// The screen description and the copy of the text screen that survives a mode
// change.
#include "setup/bios_call.h"
#include "setup/heap.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/string.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
// Describes the current text screen in screen_info and carries its contents over a mode change.
// save_video_state asks the BIOS for mode, page and cursor, and lets the sizes promised by the
// last mode set override the BIOS data area. save_screen copies the cells to the setup heap using
// that description, and restore_screen later lays them out for the new size. The description must
// therefore be refreshed between the two, once the new mode is set.
constexpr uint16_t blank_cell = 0x0720;  // a space, attribute 7
constexpr uint8_t cursor_disabled_bit = 0x20;
constexpr uint8_t screen_flag_no_cursor = 0x01;
constexpr uint32_t backup_margin_cells = 256;

struct screen_backup_record {
  int32_t columns;
  int32_t lines;
  int32_t cursor_column;
  int32_t cursor_row;
  uint32_t cells;  // setup offset of the saved cells in the heap; 0 = nothing saved
};
SETUP_ZERO_DATA screen_backup_record screen_backup;
}  // namespace

uint8_t bios_data_byte(uint16_t offset) { return far_read8(0, offset); }
uint16_t bios_data_word(uint16_t offset) { return far_read16(0, offset); }

void save_cursor_state() {
  bios_call_frame frame;
  video_bios_call(0x0300, 0, 0, 0, &frame);
  screen_info& screen = setup_block().screen;
  screen.cursor_column = low_byte(frame.edx);
  screen.cursor_row = high_byte(frame.edx);
  uint8_t start = high_byte(frame.ecx), end = low_byte(frame.ecx);
  // The cursor counts as hidden when bit 5 of its start line is set or when it ends above its
  // start; a shape of 6 to 7 is visible.
  if ((start & cursor_disabled_bit) || (end & 0x1f) < (start & 0x1f)) screen.screen_flags |= screen_flag_no_cursor;
}

void save_video_state() {
  save_cursor_state();

  bios_call_frame frame;
  video_bios_call(0x0f00, 0, 0, 0, &frame);
  screen_info& screen = setup_block().screen;
  screen.video_mode_number = low_byte(frame.eax) & 0x7f;
  screen.display_page = high_byte(frame.ebx);
  video.text_segment = screen.video_mode_number == 7 ? 0xb000 : 0xb800;

  screen.font_height = bios_data_word(bda_font_height);
  int32_t columns = bios_data_word(bda_columns);
  int32_t lines = video.adapter_class == adapter_cga_mda_hgc ? 25 : bios_data_byte(bda_last_row) + 1;
  if (video.forced_columns) columns = video.forced_columns;
  if (video.forced_lines) lines = video.forced_lines;
  screen.text_columns = static_cast<uint8_t>(columns);
  screen.text_lines = static_cast<uint8_t>(lines);
}

void save_screen() {
  const screen_info& screen = setup_block().screen;
  screen_backup.columns = screen.text_columns;
  screen_backup.lines = screen.text_lines;
  screen_backup.cursor_column = screen.cursor_column;
  screen_backup.cursor_row = screen.cursor_row;
  uint32_t cells = uint32_t(screen_backup.columns) * uint32_t(screen_backup.lines);
  // Keeps 512 bytes free for the mode lists. An 80x25 screen takes 4000 bytes and so needs 4512
  // free; with less, cells stays unchanged and no copy is made.
  if (setup_heap_free() < static_cast<int32_t>(2 * (cells + backup_margin_cells))) return;
  screen_backup.cells = setup_heap_alloc(2 * cells);
  copy_from_far(setup_pointer<uint8_t>(screen_backup.cells), video.text_segment, 0, 2 * cells);
}

bool screen_saved() { return screen_backup.cells != 0; }

void restore_screen() {
  const screen_info& screen = setup_block().screen;
  int32_t new_columns = screen.text_columns, new_lines = screen.text_lines;
  const uint8_t* saved = setup_pointer<uint8_t>(screen_backup.cells);
  uint16_t segment = video.text_segment;
  uint32_t at = 0;

  for (int32_t row = 0; row < new_lines; ++row) {
    int32_t blanks = new_columns;
    if (row < screen_backup.lines) {
      int32_t copied = screen_backup.columns < new_columns ? screen_backup.columns : new_columns;
      // The source advances by the old width and the target by the new one. Going from 80 to 132
      // columns copies 80 cells and blanks 52; a narrower screen cuts off the right-hand end.
      copy_to_far(segment, static_cast<uint16_t>(at), saved + 2 * row * screen_backup.columns, 2 * copied);
      at += 2 * copied;
      blanks = new_columns - copied;
    }
    for (; blanks > 0; --blanks, at += 2) far_write16(segment, static_cast<uint16_t>(at), blank_cell);
  }

  int32_t column = screen_backup.cursor_column, row = screen_backup.cursor_row;
  // A smaller screen may not contain the old cursor position, so it is clamped to the last column
  // and row.
  if (column >= new_columns) column = new_columns - 1;
  if (row >= new_lines) row = new_lines - 1;
  video_bios(0x0200, 0, 0, uint32_t(row) << 8 | uint8_t(column));
  // Reads the position back so that screen_info matches the moved cursor.
  save_cursor_state();
}

}  // namespace boot::setup

// select_video_mode: the requested mode, the menu, and the mode numbers that
// select a card's entry.
#include "setup/console.h"
#include "setup/format.h"
#include "setup/heap.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
// Picks a video mode and applies it. select_video_mode saves the text screen, has the cards that
// need no scan fill their lists in card_modes, then hands the requested number to apply_video_mode
// and falls back to the menu until a number works. The saved screen and the probed lists share the
// setup heap, which is reset on entry, so these steps depend on their order. A number can match an
// entry by menu position, mode id or packed size, so the menu and apply_video_mode have to count
// positions alike.
constexpr uint32_t scan_word = 0x1ccb7;  // "scan" read as the menu's digits
constexpr int32_t wide_menu_entries = 19;
constexpr uint32_t max_typed = 4;

// The cards' fixed properties, in card order.
struct card_properties {
  uint8_t needs_scan;
  uint16_t extra_first;  // mode numbers accepted even when not in the list
  uint16_t extra_count;
};
// Indexed by card number, so the rows must follow video_card_index. The extra ranges let 0x200 to
// 0x3ff reach the VESA card and 0x100 to 0x17f the BIOS card without being listed; a count of 0
// accepts none.
const card_properties cards[card_count] = {
    {0, 0, 0},
    {0, vesa_mode_base, 0x200},
    {1, bios_mode_base, 0x80},
};

const char* card_name(uint32_t card) {
  switch (card) {
    case card_vga: return vga_card_name();
    case card_vesa: return "VESA";
    default: return "BIOS";
  }
}

int32_t card_probe(uint32_t card) {
  switch (card) {
    case card_vga: return vga_card_probe();
    case card_vesa: return vesa_card_probe();
    default: return bios_card_probe();
  }
}

int card_set_mode(uint32_t card, const video_mode_entry& entry) {
  switch (card) {
    case card_vga: return vga_card_set_mode(entry);
    case card_vesa: return vesa_card_set_mode(entry);
    default: return bios_card_set_mode(entry);
  }
}

// The vertical display end for the font height and line count now in force.
void recompute_display_end() {
  uint32_t lines = video.forced_lines ? uint32_t(video.forced_lines) : bios_data_byte(bda_last_row) + 1u;
  uint32_t end = bios_data_byte(bda_font_height) * lines - 1;
  uint16_t crtc = crtc_port_base();
  // Bit 7 of register 0x11 write-protects registers 0 to 7, so it is cleared before the overflow
  // register 0x07 is changed.
  vga_write_indexed(vga_read_indexed(crtc, 0x11) & 0x7f, crtc, 0x11);  // unlock
  vga_write_indexed(static_cast<uint8_t>(end), crtc, 0x12);
  uint8_t overflow = vga_read_indexed(crtc, 0x07);
  // Bit 8 of the display end goes to overflow bit 1 and bit 9 to overflow bit 6. For 25 rows of 16
  // scan lines the end is 399 (0x18f): 0x12 gets 0x8f, bit 1 is set and bit 6 is clear.
  overflow = static_cast<uint8_t>((overflow & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
  vga_write_indexed(overflow, crtc, 0x07);
}

// Labels run from 0 to 9, then a to z, then stay blank. read_mode_number gives a single character
// the matching value, so typing b asks for position 11.
char next_label(char label) {
  if (label == '9') return 'a';
  if (label == 'z' || label == ' ') return ' ';
  return static_cast<char>(label + 1);
}

void show_mode_list() {
  int32_t total = 0;
  for (uint32_t card = 0; card < card_count; ++card) total += card_modes[card].count;
  int32_t columns = total > wide_menu_entries ? 3 : 1;

  for (int32_t i = 0; i < columns; ++i) setup_put_string("Mode: Resolution:  Type: ");
  setup_put_char('\n');

  char label = '0';
  int32_t column = 0;
  for (uint32_t card = 0; card < card_count; ++card) {
    const video_card_modes& list = card_modes[card];
    for (int32_t i = 0; i < list.count; ++i) {
      const video_mode_entry& entry = list.modes[i];
      if (!mode_listed(entry)) continue;
      // An entry with id 0 is shown by its packed size, rows in the high byte, which
      // apply_video_mode also accepts: 80x25 is 0x1950.
      uint32_t number = entry.mode_id ? entry.mode_id : (uint32_t(entry.y) << 8) + entry.x;
      char size[16];
      if (entry.depth)
        sprintf(size, "%dx%d", entry.y, entry.depth);
      else
        sprintf(size, "%d", entry.y);
      print_formatted("%c %03X %4dx%-7s %-6s", label, number, entry.x, size, card_name(card));
      label = next_label(label);
      if (++column == columns) {
        setup_put_char('\n');
        column = 0;
      }
    }
  }
  if (column != 0) setup_put_char('\n');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Up to four digits or letters, read as base-16 digits whose letters run on to
// z = 35; no characters gives keep_current_mode.
uint32_t read_mode_number() {
  setup_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
  char typed[max_typed];
  uint32_t count = 0;
  for (;;) {
    char key = read_key();
    if (key == '\b') {
      if (count > 0) {
        setup_put_string("\b \b");
        --count;
      }
    } else if (is_digit(key) || is_letter(key)) {
      if (count < max_typed) {
        typed[count++] = key;
        setup_put_char(key);
      }
    } else if (key == '\r') {
      setup_put_char('\n');
      break;
    }
  }
  if (count == 0) return keep_current_mode;

  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char c = typed[i];
    value = value * 16 + static_cast<uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// The prompt, then the list and the input until a mode number is given.
uint16_t mode_menu() {
  setup_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // Keys pressed before the prompt must not count as an answer to it.
  flush_keys();
  for (;;) {
    char key = read_key_timeout();
    if (key == 0 || key == ' ') return keep_current_mode;
    if (key == '\r') break;
    setup_put_char('\a');
  }
  for (;;) {
    show_mode_list();
    uint32_t value = read_mode_number();
    // Four hex digits give at most 0xffff, so they cannot be mistaken for the scan word, which
    // needs 17 bits.
    if (value != scan_word) return static_cast<uint16_t>(value);
    probe_video_cards(1);
  }
}
}  // namespace

SETUP_ZERO_DATA video_card_modes card_modes[card_count];
SETUP_ZERO_DATA video_state video;

video_mode_entry* start_mode_list() {
  // Allocating 0 bytes yields the cursor itself. The entries that follow must come from add_mode
  // with no other heap allocation in between, or the list would not be contiguous.
  return setup_pointer<video_mode_entry>(setup_heap_alloc(0));
}

bool heap_has_room_for_mode() { return setup_heap_free() > 7; }

void add_mode(uint16_t mode_id, uint16_t x, uint16_t y, uint16_t depth) {
  video_mode_entry* entry = setup_pointer<video_mode_entry>(setup_heap_alloc(sizeof(video_mode_entry)));
  entry->mode_id = mode_id;
  entry->x = x;
  entry->y = y;
  entry->depth = depth;
}

bool video_mode_known(uint16_t mode_id) {
  for (uint32_t card = 0; card < card_count; ++card)
    for (int32_t i = 0; i < card_modes[card].count; ++i)
      if (card_modes[card].modes[i].mode_id == mode_id) return true;
  return false;
}

void probe_video_cards(uint8_t needs_scan) {
  if (video.cards_probed[needs_scan]) return;
  // Each group is probed once; another run would take fresh heap space for lists that already
  // exist.
  video.cards_probed[needs_scan] = 1;
  for (uint32_t card = 0; card < card_count; ++card)
    if (cards[card].needs_scan == needs_scan) card_modes[card].count = card_probe(card);
}

int apply_video_mode(uint16_t mode) {
  if (mode == keep_current_mode) return 0;
  // These requests have bit 15 set, so they are replaced before recalc_display_end is tested:
  // 0xffff becomes 0x0f00 and asks for no recalculation.
  if (mode == normal_mode_request)
    mode = vga_mode_base;
  else if (mode == extended_mode_request)
    mode = vga_mode_base + 1;
  uint32_t real = mode & 0x7fff;

  int result = -1;
  bool found = false;
  int32_t position = 0;
  for (uint32_t card = 0; card < card_count && !found; ++card) {
    const video_card_modes& list = card_modes[card];
    for (int32_t i = 0; i < list.count; ++i) {
      const video_mode_entry& entry = list.modes[i];
      bool listed = mode_listed(entry);
      // Positions run on across the cards and skip hidden entries, as the menu's labels do: after
      // seven VGA modes, 7 is the first listed VESA mode. The first match ends the search even if
      // setting it fails.
      if ((listed && real == uint32_t(position)) || real == entry.mode_id ||
          real == (uint32_t(entry.y) << 8) + entry.x) {
        result = card_set_mode(card, entry);
        found = true;
        break;
      }
      if (listed) ++position;
    }
  }
  for (uint32_t card = 0; card < card_count && !found; ++card) {
    if (real >= cards[card].extra_first && real < uint32_t(cards[card].extra_first) + cards[card].extra_count) {
      // The size is not known here. For a VESA text mode the zeros end up in forced_columns and
      // forced_lines, so the BIOS data area supplies it.
      video_mode_entry entry{static_cast<uint16_t>(real), 0, 0, 0};
      result = card_set_mode(card, entry);
      found = true;
    }
  }
  if (!found) return -1;
  if (result != 0) return result;
  if (mode & recalc_display_end) recompute_display_end();
  return 0;
}

void select_video_mode() {
  uint16_t mode = header_copy().requested_video_mode;
  setup_heap_cursor = heap_start;

  // Must come before save_screen, which takes the screen size, cursor and text segment from what
  // is stored here.
  if (!video.graphics_mode_set) save_video_state();
  save_screen();
  probe_video_cards(0);

  bool ask = mode == ask_mode_request;
  for (;;) {
    if (ask) mode = mode_menu();
    if (apply_video_mode(mode) == 0) break;
    print_formatted("Undefined video mode number: %x\n", mode);
    ask = true;
  }

  // What the kernel proper sees: the number applied, as requested or typed.
  header_copy().requested_video_mode = mode;
  if (!video.graphics_mode_set) save_video_state();
  if (video.restore_screen_wanted && screen_saved() && !video.graphics_mode_set) restore_screen();
}

}  // namespace boot::setup

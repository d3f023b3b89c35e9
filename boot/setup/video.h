// Video mode selection: the text modes of the display adapter (card "VGA"), the
// modes a VESA BIOS reports (card "VESA") and, after a "scan", the BIOS mode
// numbers that turn out to be text modes (card "BIOS").
#pragma once

#include <stdint.h>

namespace boot::setup {

// Sets the mode the header copy's requested_video_mode asks for (offering the
// menu when asked to, or when the number is undefined) and fills screen_info.
void select_video_mode();

// --- Shared by the video sources -----------------------------------------------

struct [[gnu::packed]] video_mode_entry {
  uint16_t mode_id;
  uint16_t x;      // columns, or pixels across
  uint16_t y;      // rows, or pixels down
  uint16_t depth;  // bits per pixel; 0 for a text mode
};
static_assert(sizeof(video_mode_entry) == 8);

inline constexpr uint16_t normal_mode_request = 0xffff;
inline constexpr uint16_t extended_mode_request = 0xfffe;
inline constexpr uint16_t ask_mode_request = 0xfffd;
inline constexpr uint16_t keep_current_mode = 0x0f04;
inline constexpr uint16_t recalc_display_end = 0x8000;
inline constexpr uint16_t vga_mode_base = 0x0f00;
inline constexpr uint16_t vesa_mode_base = 0x200;
inline constexpr uint16_t bios_mode_base = 0x100;

enum video_card_index : uint8_t { card_vga, card_vesa, card_bios, card_count };

// A card's mode list; its fixed properties live with the card code.
struct video_card_modes {
  video_mode_entry* modes;
  int32_t count;
};
extern video_card_modes card_modes[card_count];

enum adapter_kind : uint8_t { adapter_cga_mda_hgc, adapter_ega, adapter_vga };

struct video_state {
  uint16_t text_segment;           // 0xb000 for BIOS mode 7, else 0xb800
  uint8_t graphics_mode_set;       // a VESA graphics mode is set
  uint8_t restore_screen_wanted;   // a mode switch happened
  uint8_t adapter_class;           // adapter_kind
  uint8_t cards_probed[2];         // by needs_scan value
  int16_t forced_columns;          // what the last mode set promised; 0 = ask the BIOS
  int16_t forced_lines;
};
extern video_state video;

// Is the entry shown in the menu (and counted as a menu position)? Entries with
// both sizes 0 are hidden.
inline bool mode_listed(const video_mode_entry& entry) { return entry.x != 0 || entry.y != 0; }

// A new list at the heap cursor, rounded up to an even offset.
video_mode_entry* start_mode_list();
// Appends to the list at the heap cursor: false when 7 or fewer bytes are free.
bool heap_has_room_for_mode();
void add_mode(uint16_t mode_id, uint16_t x, uint16_t y, uint16_t depth);

bool video_mode_known(uint16_t mode_id);
void probe_video_cards(uint8_t needs_scan);
int apply_video_mode(uint16_t mode);

// Per card.
int32_t vga_card_probe();
int vga_card_set_mode(const video_mode_entry& entry);
int32_t vesa_card_probe();
int vesa_card_set_mode(const video_mode_entry& entry);
int32_t bios_card_probe();
int bios_card_set_mode(const video_mode_entry& entry);
int bios_mode_switch(uint8_t bios_mode);
const char* vga_card_name();

// Screen state.
void save_cursor_state();
void save_video_state();
void save_screen();
bool screen_saved();
void restore_screen();

// VGA registers.
uint16_t crtc_port_base();
uint8_t vga_read_indexed(uint16_t port, uint8_t index);
void vga_write_indexed(uint8_t value, uint16_t port, uint8_t index);
void program_480_scan_lines();
void vga_set_display_end(uint16_t lines);
void vga_load_8x8_font();
void vga_load_8x14_font();

// The BIOS data area, at segment 0.
uint8_t bios_data_byte(uint16_t offset);
uint16_t bios_data_word(uint16_t offset);
inline constexpr uint16_t bda_columns = 0x44a;
inline constexpr uint16_t bda_last_row = 0x484;
inline constexpr uint16_t bda_font_height = 0x485;

// INT 10h with AX, BX, CX (and DX) given; returns the answer frame.
struct bios_call_frame;
void video_bios_call(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx, bios_call_frame* answer);
void video_bios(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0);

// Keyboard and clock.
bool key_available();
char read_key();
void flush_keys();
uint8_t rtc_seconds();
char read_key_timeout();

}  // namespace boot::setup

// The display adapter's own text modes, its fonts and CRT controller timing.
#include "setup/bios_call.h"
#include "setup/console.h"
#include "setup/setup_data.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
// Detects the display adapter, offers its fixed text modes and sets them. vga_card_probe stores
// the adapter class, which selects the mode table and the card's name. vga_card_set_mode starts
// from BIOS mode 3 or 7, then gets more rows by loading a smaller font, changing the number of
// scan lines, or both. The register helpers find the CRT controller through crtc_port_base, and
// the INT 10h wrappers here serve the other video sources as well.
constexpr uint16_t misc_output_read = 0x3cc;
constexpr uint16_t misc_output_write = 0x3c2;

const video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
const video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};
}  // namespace

void video_bios_call(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx, bios_call_frame* answer) {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = eax;
  frame.ebx = ebx;
  frame.ecx = ecx;
  frame.edx = edx;
  bios_call(0x10, &frame, answer);
}

void video_bios(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  video_bios_call(eax, ebx, ecx, edx, nullptr);
}

// Bit 0 of the miscellaneous output register tells whether the controller answers at the colour or
// the monochrome address.
uint16_t crtc_port_base() { return (port_io_table.in8(misc_output_read) & 1) ? 0x3d4 : 0x3b4; }

uint8_t vga_read_indexed(uint16_t port, uint8_t index) {
  port_io_table.out8(index, port);
  return port_io_table.in8(static_cast<uint16_t>(port + 1));
}

void vga_write_indexed(uint8_t value, uint16_t port, uint8_t index) {
  // One 16-bit write sends the index to the port and the value to the port above it: value 0x0c
  // for index 0x11 goes out as 0x0c11.
  port_io_table.out16(static_cast<uint16_t>(value << 8 | index), port);
}

void vga_load_8x8_font() {
  video_bios(0x1112, 0x00);
  video_bios(0x1200, 0x20);  // alternate print-screen handler
  video_bios(0x1201, 0x34);  // cursor emulation off
  video_bios(0x0100, 0, 0x0607);
}

void vga_load_8x14_font() {
  video_bios(0x1111, 0x00);
  video_bios(0x1201, 0x34);
  video_bios(0x0100, 0, 0x0b0c);
}

void program_480_scan_lines() {
  uint16_t crtc = crtc_port_base();
  // Must be first: with bit 7 clear, this value lifts the write protection from registers 0x06 and
  // 0x07 written next.
  vga_write_indexed(0x0c, crtc, 0x11);  // vertical sync end, registers unlocked
  vga_write_indexed(0x0b, crtc, 0x06);  // vertical total
  vga_write_indexed(0x3e, crtc, 0x07);  // overflow
  vga_write_indexed(0xea, crtc, 0x10);  // vertical sync start
  vga_write_indexed(0xdf, crtc, 0x12);  // vertical display end
  vga_write_indexed(0xe7, crtc, 0x15);  // vertical blank start
  vga_write_indexed(0x04, crtc, 0x16);  // vertical blank end
  uint8_t misc = port_io_table.in8(misc_output_read);
  // Keeps bits 0, 2 and 3, so the CRT controller stays at the port address in use, and sets both
  // sync polarity bits, which mark a 480-line mode.
  port_io_table.out8(static_cast<uint8_t>((misc & 0x0d) | 0xe2), misc_output_write);
}

void vga_set_display_end(uint16_t lines) {
  uint16_t crtc = crtc_port_base();
  // The fixed overflow value supplies bit 8 as 1 and bit 9 as 0, so lines must be 257 to 512. For
  // 476 the end is 475 (0x1db) and 0x12 gets 0xdb.
  vga_write_indexed(0x3e, crtc, 0x07);
  vga_write_indexed(static_cast<uint8_t>(lines - 1), crtc, 0x12);
}

const char* vga_card_name() {
  switch (video.adapter_class) {
    case adapter_cga_mda_hgc: return "CGA/MDA/HGC";
    case adapter_ega: return "EGA";
    default: return "VGA";
  }
}

int32_t vga_card_probe() {
  bios_call_frame frame;
  video_bios_call(0x1200, 0x10, 0, 0, &frame);
  setup_block().screen.ega_info = low_word(frame.ebx);
  // An adapter without this EGA function leaves BL at the 0x10 passed in.
  if (low_byte(frame.ebx) == 0x10) {
    video.adapter_class = adapter_cga_mda_hgc;
  } else {
    video_bios_call(0x1a00, 0, 0, 0, &frame);
    if (low_byte(frame.eax) == 0x1a) {
      video.adapter_class = adapter_vga;
      setup_block().screen.display_kind = 1;
    } else {
      video.adapter_class = adapter_ega;
    }
  }

  const video_mode_entry* list;
  int32_t count;
  switch (video.adapter_class) {
    case adapter_cga_mda_hgc: list = cga_modes, count = 1; break;
    case adapter_ega: list = ega_modes, count = 2; break;
    default: list = vga_modes, count = 7; break;
  }
  // This list is a constant table outside the heap; the cast only fits the shared type, and the
  // entries must not be written.
  card_modes[card_vga].modes = const_cast<video_mode_entry*>(list);
  return count;
}

int vga_card_set_mode(const video_mode_entry& entry) {
  bios_call_frame frame;
  video_bios_call(0x0f00, 0, 0, 0, &frame);
  uint8_t bios_mode = low_byte(frame.eax) == 7 ? 7 : 3;
  video_bios(bios_mode);
  video.restore_screen_wanted = 1;
  video.forced_columns = static_cast<int16_t>(entry.x);
  video.forced_lines = static_cast<int16_t>(entry.y);

  switch (entry.mode_id) {
    case 0x0f01:  // 80x50 on VGA, 80x43 on EGA
      vga_load_8x8_font();
      break;
    case 0x0f02:  // 80x43: 350 scan lines first
      // The scan line choice takes effect at the next mode set, so mode 3 is set again before the
      // font is loaded.
      video_bios(0x1201, 0x30);
      video_bios(0x0003);
      vga_load_8x8_font();
      break;
    case 0x0f03:  // 80x28
      vga_load_8x14_font();
      break;
    case 0x0f05:  // 80x30
      program_480_scan_lines();
      vga_set_display_end(480);
      break;
    case 0x0f06:  // 80x34
      program_480_scan_lines();
      vga_load_8x14_font();
      // 34 rows of 14 lines fill 476 of the 480. This comes last because loading the font makes
      // the BIOS recalculate the display end.
      vga_set_display_end(476);
      break;
    case 0x0f07:  // 80x60
      program_480_scan_lines();
      vga_load_8x8_font();
      vga_set_display_end(480);
      break;
    default:  // 0x0f00 80x25, 0x0f04 the current mode
      break;
  }
  return 0;
}

}  // namespace boot::setup

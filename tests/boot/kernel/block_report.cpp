// The boot parameter block's BIOS-probed contents, one serial line per area, for
// the boot cases of the setup program: the header copy, memory sizes and map,
// keyboard and SpeedStep words, EDD records and MBR signatures, the screen
// description, and the text screen's non-blank rows.
#include "kernel.h"

namespace test_kernel {

namespace {
// Copies the bytes instead of dereferencing a cast pointer, since fields need not be aligned: the
// second memory map entry starts at 0x2e4, so its 64-bit base is not on an 8-byte boundary.
template <typename T>
T field_at(const uint8_t* block, size_t offset) {
  T value;
  __builtin_memcpy(&value, block + offset, sizeof value);
  return value;
}

// Offsets count from the start of the block, not from the setup header inside it.
void report_header(const uint8_t* b) {
  report_line("test-kernel-header:")
      .number("video_mode", field_at<uint16_t>(b, 0x1fa))
      .number("loader_kind", b[0x210])
      .number("load_flags", b[0x211])
      .number("heap_limit", field_at<uint16_t>(b, 0x224))
      .number("cmdline_address", field_at<uint32_t>(b, 0x228))
      .number("initrd_address", field_at<uint32_t>(b, 0x218))
      .number("initrd_length", field_at<uint32_t>(b, 0x21c))
      .number("hook", field_at<uint32_t>(b, 0x208))
      .number("pm_entry", field_at<uint32_t>(b, 0x214))
      .send();
}

void report_memory(const uint8_t* b) {
  report_line("test-kernel-memory:")
      .number("e820_count", b[0x1e8])
      .number("e801_kib", field_at<uint32_t>(b, 0x1e0))
      .number("ext_kib", field_at<uint16_t>(b, 0x002))
      .number("kbd", b[0x1eb])
      .number("speedstep0", field_at<uint32_t>(b, 0x060))
      .number("speedstep1", field_at<uint32_t>(b, 0x064))
      .number("speedstep2", field_at<uint32_t>(b, 0x068))
      .number("speedstep3", field_at<uint32_t>(b, 0x06c))
      .send();
  // The summary line gives the count as stored, while the loop stops at 128 entries. Those end at
  // 0x2d0 + 128 * 20 = 0xcd0, before the EDD records at 0xd00.
  for (unsigned i = 0; i < b[0x1e8] && i < 128; ++i) {
    const uint8_t* entry = b + 0x2d0 + 20 * i;
    indexed("test-kernel-e820", i)
        .number("base", field_at<uint64_t>(entry, 0))
        .number("length", field_at<uint64_t>(entry, 8))
        .number("type", field_at<uint32_t>(entry, 16))
        .send();
  }
}

void report_disks(const uint8_t* b) {
  report_line("test-kernel-edd:").number("count", b[0x1e9]).number("mbr_count", b[0x1ea]).send();
  // Capped at six records, though the count above is printed uncapped; six end at 0xd00 + 6 * 82 =
  // 0xeec.
  for (unsigned i = 0; i < b[0x1e9] && i < 6; ++i) {
    // Each record has 8 bytes of its own, then the drive parameters, whose first word is their
    // size. Offsets written as 8 + n are therefore relative to the parameters: total_sectors lies
    // at 24 in the record.
    const uint8_t* r = b + 0xd00 + 82 * i;
    indexed("test-kernel-edd", i)
        .number("drive", r[0])
        .number("version", r[1])
        .number("support", field_at<uint16_t>(r, 2))
        .number("cylinders", field_at<uint16_t>(r, 4))
        .number("heads", r[6])
        .number("sectors", r[7])
        .number("params_size", field_at<uint16_t>(r, 8))
        .number("total_sectors", field_at<uint64_t>(r, 8 + 0x10))
        .number("sector_size", field_at<uint16_t>(r, 8 + 0x18))
        .send();
  }
  // Slot names s80 to s8f: the drive numbers.
  report_line mbr("test-kernel-mbr:");
  // Prints all 16 slots whatever mbr_count says, so unfilled ones show too. Slot s83 is read at
  // 0x29c, and the last ends at 0x2d0, where the memory map begins.
  for (unsigned i = 0; i < 16; ++i) {
    char name[] = {'s', '8', "0123456789abcdef"[i], '\0'};
    mbr.number(name, field_at<uint32_t>(b, 0x290 + 4 * i));
  }
  mbr.send();
}

// Both lines come from the one screen record at the start of the block and are sent for every
// screen kind, so the framebuffer fields appear for a text screen too.
void report_screen(const uint8_t* b) {
  report_line("test-kernel-screen:")
      .number("mode", b[0x06])
      .number("cols", b[0x07])
      .number("lines", b[0x0e])
      .number("kind", b[0x0f])
      .number("font", field_at<uint16_t>(b, 0x10))
      .number("page", field_at<uint16_t>(b, 0x04))
      .number("ega", field_at<uint16_t>(b, 0x0a))
      .number("flags", b[0x08])
      .number("cursor_x", b[0x00])
      .number("cursor_y", b[0x01])
      .send();
  report_line("test-kernel-framebuffer:")
      .number("width", field_at<uint16_t>(b, 0x12))
      .number("height", field_at<uint16_t>(b, 0x14))
      .number("depth", field_at<uint16_t>(b, 0x16))
      .number("base", field_at<uint32_t>(b, 0x18))
      .number("size", field_at<uint32_t>(b, 0x1c))
      .number("line", field_at<uint16_t>(b, 0x24))
      .number("red", field_at<uint16_t>(b, 0x26))
      .number("green", field_at<uint16_t>(b, 0x28))
      .number("blue", field_at<uint16_t>(b, 0x2a))
      .number("pad", field_at<uint16_t>(b, 0x2c))
      .number("pm_segment", field_at<uint16_t>(b, 0x2e))
      .number("pm_offset", field_at<uint16_t>(b, 0x30))
      .number("pages", field_at<uint16_t>(b, 0x32))
      .number("attributes", field_at<uint16_t>(b, 0x34))
      .send();
}

// The text rows as characters; only for a text screen and a block below 1 MiB
// (the setup program's), so that the screen lies in the block's own mapped
// 2 MiB page.
void report_text(const uint8_t* b) {
  if (reinterpret_cast<uintptr_t>(b) >= 0x100000 || b[0x0f] != 1) return;
  // Mode 7 is monochrome text, whose memory is at 0xb0000; the colour text modes use 0xb8000.
  const volatile uint8_t* screen = reinterpret_cast<const volatile uint8_t*>(b[0x06] == 7 ? 0xb0000 : 0xb8000);
  unsigned columns = b[0x07], lines = b[0x0e];
  // The caps of 60 rows and 132 columns limit the output only. Cell addresses still use the full
  // column count, so a wider screen's rows stay aligned.
  for (unsigned row = 0; row < lines && row < 60; ++row) {
    report_line text = indexed("test-kernel-text", row);
    append_char(text.line, ' ');
    bool blank = true;
    for (unsigned column = 0; column < columns && column < 132; ++column) {
      // A cell is a character byte followed by an attribute byte, which is skipped. On 80 columns,
      // row 1, column 2 is at offset 2 * 82 = 164.
      char c = char(screen[2 * (row * columns + column)]);
      // Only a space counts as blank: a row of zero bytes is sent, as dots. Skipped rows leave
      // gaps in the numbering, so an index is still the screen row.
      if (c != ' ') blank = false;
      append_char(text.line, c >= 0x20 && c < 0x7f ? c : '.');
    }
    if (!blank) text.send();
  }
}
}  // namespace

// The reports pass nothing to one another, so this order sets just the order of the lines.
void report_block(const uint8_t* block) {
  report_header(block);
  report_memory(block);
  report_disks(block);
  report_screen(block);
  report_text(block);
}

}  // namespace test_kernel

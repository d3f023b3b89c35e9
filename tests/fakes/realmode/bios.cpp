// The scripted BIOS: INT 10h (teletype, cursor, text modes, fonts, VESA), 13h
// (EDD and legacy disk services), 15h (memory, A20, long-mode announcement,
// SpeedStep), 16h (keyboard) and 1Ah (RTC seconds).
#include <cstring>

#include "pc.h"

namespace realmode {

namespace {
using boot::setup::flag_carry;
using boot::setup::flag_zero;

constexpr uint32_t smap = 0x534d4150;

uint8_t ah(const bios_call_frame& f) { return uint8_t(f.eax >> 8); }
uint8_t al(const bios_call_frame& f) { return uint8_t(f.eax); }
uint8_t bl(const bios_call_frame& f) { return uint8_t(f.ebx); }
uint8_t dl(const bios_call_frame& f) { return uint8_t(f.edx); }
// The setters replace only their own part of EAX, so the remaining bits reach the caller
// unchanged.
void set_ah(bios_call_frame& f, uint8_t v) { f.eax = (f.eax & ~0xff00u) | uint32_t(v) << 8; }
void set_al(bios_call_frame& f, uint8_t v) { f.eax = (f.eax & ~0xffu) | v; }
void set_ax(bios_call_frame& f, uint16_t v) { f.eax = (f.eax & ~0xffffu) | v; }
void carry(bios_call_frame& f, bool set) { f.eflags = set ? f.eflags | flag_carry : f.eflags & ~flag_carry; }
// Real-mode addressing: segment 0x1000 with offset 0x0020 gives 0x10020. The cast drops the upper
// half of the 32-bit register, which is no part of the offset.
uint32_t es_di(const bios_call_frame& f) { return uint32_t(f.es) * 16 + uint16_t(f.edi); }
uint32_t es_bx(const bios_call_frame& f) { return uint32_t(f.es) * 16 + uint16_t(f.ebx); }
uint32_t ds_si(const bios_call_frame& f) { return uint32_t(f.ds) * 16 + uint16_t(f.esi); }
// Packs two decimal digits, so 42 becomes 0x42; the value must be below 100.
uint8_t bcd(uint32_t value) { return uint8_t((value / 10) << 4 | value % 10); }

// --- INT 10h ---------------------------------------------------------------------

uint16_t usual_scan_lines(const video_bios& v) { return v.kind == adapter::vga ? 400 : 350; }

// Sets the mode, then updates the BIOS data area and clears the screen. A scan-line count chosen
// earlier through AH=12h is used once and then forgotten. With 400 lines the 16-line font gives 25
// rows, and 350 lines with the 14-line font gives 25 as well.
void set_text_mode(pc& m, uint8_t mode) {
  video_bios& v = m.bios.video;
  uint16_t scan_lines = v.next_scan_lines ? v.next_scan_lines : usual_scan_lines(v);
  uint16_t font = scan_lines >= 400 ? 16 : 14;
  uint16_t columns = 80, rows = uint16_t(scan_lines / font);
  if (mode != 3 && mode != 7) {
    auto found = v.extra_text_modes.find(mode);
    if (found == v.extra_text_modes.end()) return;  // the mode does not exist: nothing changes
    columns = found->second.first;
    rows = found->second.second;
  }
  v.mode = mode;
  v.scan_lines = scan_lines;
  v.next_scan_lines = 0;
  v.cursor_row = v.cursor_column = 0;
  // These low-memory fields are what a guest reads to learn the screen's shape: mode, columns,
  // last row number and character height. They must agree with the state kept in v.
  m.at(0x449) = mode;
  m.write16(0x44a, columns);
  m.at(0x484) = uint8_t(rows - 1);
  m.write16(0x485, font);
  uint32_t screen = mode == 7 ? 0xb0000 : 0xb8000;
  // Each cell is two bytes, here a space (0x20) with attribute 0x07, light grey on black.
  for (uint32_t cell = 0; cell < uint32_t(columns) * rows; ++cell) m.write16(screen + 2 * cell, 0x0720);
}

// Changes the row count without changing the mode: an 8-line font on 400 scan lines gives 50 rows,
// stored as 49. Before the first mode set scan_lines may be 0, and the adapter's usual count
// stands in.
void load_font(pc& m, uint8_t height) {
  video_bios& v = m.bios.video;
  uint16_t scan_lines = v.scan_lines ? v.scan_lines : usual_scan_lines(v);
  m.write16(0x485, height);
  m.at(0x484) = uint8_t(scan_lines / height - 1);
}

// The mask drops the flag bits above the mode number, so a request for 0x4118, with the linear
// framebuffer flag, finds mode 0x118. The result points into vesa_modes and lasts only while that
// vector is unchanged.
const vesa_mode* find_vesa_mode(const video_bios& v, uint16_t number) {
  for (const vesa_mode& mode : v.vesa_modes)
    if (mode.number == (number & 0x1ff)) return &mode;
  return nullptr;
}

// AX carries the outcome: 0x004f for success, 0x014f for a known function that failed. A return
// that leaves AX alone tells the caller that the function is unsupported.
void vesa(pc& m, bios_call_frame& f) {
  video_bios& v = m.bios.video;
  if (!v.vesa) return;  // AX stays 4Fxx: not supported
  switch (al(f)) {
    case 0x00: {
      // The mode list inside the caller's buffer, as some BIOSes do.
      uint32_t buffer = es_di(f);
      m.write_bytes(buffer, "VESA", 4);
      m.write16(buffer + 4, v.vesa_version);
      m.write32(buffer + 10, v.vesa_capabilities);
      uint32_t list = buffer + 0x22;
      // The far pointer to the list is stored as offset, then segment, reusing the caller's ES so
      // that it resolves to the same buffer.
      m.write16(buffer + 14, uint16_t(f.edi + 0x22));
      m.write16(buffer + 16, f.es);
      m.write16(buffer + 18, v.vesa_total_memory);
      for (const vesa_mode& mode : v.vesa_modes) {
        m.write16(list, mode.number);
        list += 2;
      }
      // The guest finds the end of the list by this marker, so it is written even when there are
      // no modes.
      m.write16(list, 0xffff);
      set_ax(f, 0x004f);
      return;
    }
    case 0x01: {
      const vesa_mode* mode = find_vesa_mode(v, uint16_t(f.ecx));
      if (!mode) {
        set_ax(f, 0x014f);
        return;
      }
      uint32_t buffer = es_di(f);
      m.write16(buffer + 0, mode->attributes);
      m.write16(buffer + 16, mode->line_bytes);
      m.write16(buffer + 18, mode->x);
      m.write16(buffer + 20, mode->y);
      m.at(buffer + 24) = mode->planes;
      m.at(buffer + 25) = mode->bits_per_pixel;
      m.at(buffer + 27) = mode->memory_model;
      m.at(buffer + 29) = mode->image_pages;
      m.write_bytes(buffer + 31, mode->colour_fields, 8);
      m.write32(buffer + 40, mode->framebuffer);
      set_ax(f, 0x004f);
      return;
    }
    case 0x02: {
      if (!find_vesa_mode(v, uint16_t(f.ebx))) {
        set_ax(f, 0x014f);
        return;
      }
      // The full BX is kept, flag bits included, so a test can see whether the linear framebuffer
      // was asked for.
      v.vesa_mode_set = uint16_t(f.ebx);
      set_ax(f, 0x004f);
      return;
    }
    case 0x08:
      if (!v.dac_switchable) return;
      // BH reports 8 bits per colour; BL keeps the caller's value.
      f.ebx = (f.ebx & ~0xff00u) | 0x0800;
      set_ax(f, 0x004f);
      return;
    case 0x0a:
      if (!v.vesa_pm_interface) return;
      f.es = 0xc000;
      f.edi = 0x1234;
      f.ecx = 0x80;
      set_ax(f, 0x004f);
      return;
  }
}

void video(pc& m, bios_call_frame& f) {
  video_bios& v = m.bios.video;
  switch (ah(f)) {
    // Bit 7 asks for the screen to be kept and is not part of the mode number. The request is
    // logged even when set_text_mode finds no such mode.
    case 0x00: v.mode_sets.push_back(al(f) & 0x7f); set_text_mode(m, al(f) & 0x7f); return;
    case 0x01: v.cursor_start = uint8_t(f.ecx >> 8), v.cursor_end = uint8_t(f.ecx); return;
    case 0x02: v.cursor_row = uint8_t(f.edx >> 8), v.cursor_column = dl(f); return;
    case 0x03:
      f.edx = uint32_t(v.cursor_row) << 8 | v.cursor_column;
      f.ecx = uint32_t(v.cursor_start) << 8 | v.cursor_end;
      return;
    case 0x0e: v.teletype.push_back(char(al(f))); return;
    case 0x0f:
      set_al(f, v.mode);
      // The column count comes from low memory rather than from v, so a guest that changed 0x44a
      // sees its own value.
      set_ah(f, uint8_t(m.read16(0x44a)));
      f.ebx &= ~0xff00u;  // page 0
      return;
    case 0x11:
      if (al(f) == 0x12) load_font(m, 8);
      if (al(f) == 0x11) load_font(m, 14);
      return;
    case 0x12:
      // A guest detects an EGA or better by BL changing from 0x10, so for a CGA the registers stay
      // untouched.
      if (bl(f) == 0x10 && v.kind != adapter::cga) f.ebx = 0x0003, f.ecx = 0x0009;
      // Only noted here; the new count takes effect at the next successful mode set.
      if (bl(f) == 0x30) v.next_scan_lines = al(f) == 0 ? 200 : al(f) == 1 ? 350 : 400;
      return;
    case 0x1a:
      // AL = 0x1a tells the caller that the function exists; other adapters leave AL at 0.
      if (al(f) == 0 && v.kind == adapter::vga) set_al(f, 0x1a), f.ebx = 0x0008;
      return;
    case 0x4f: vesa(m, f); return;
  }
}

// --- INT 13h ---------------------------------------------------------------------

const disk* find_disk(const pc& m, uint8_t drive) {
  for (const disk& d : m.bios.disks)
    if (d.drive == drive) return &d;
  return nullptr;
}

void disk_service(pc& m, bios_call_frame& f) {
  const disk* d = find_disk(m, dl(f));
  // An unknown drive fails before the function number is looked at, which is how a guest probing
  // drive numbers finds the end.
  if (!d) {
    set_ah(f, 0x01);
    carry(f, true);
    return;
  }
  switch (ah(f)) {
    case 0x41:
      // The caller proves itself with 0x55aa in BX and gets the swapped 0xaa55 back.
      if (!d->edd || uint16_t(f.ebx) != 0x55aa) {
        carry(f, true);
        return;
      }
      f.ebx = 0xaa55;
      set_ah(f, d->edd_version);
      f.ecx = d->interface_support;
      carry(f, false);
      return;
    case 0x48: {
      uint32_t buffer = ds_si(f);
      m.write16(buffer + 0x02, 0x0002);          // information flags
      // The disk stores the highest cylinder and head numbers, counted from 0, while this table
      // wants counts, hence the added 1.
      m.write32(buffer + 0x04, d->max_cylinder + 1u);
      m.write32(buffer + 0x08, d->max_head + 1u);
      m.write32(buffer + 0x0c, d->sectors_per_track);
      m.write16(buffer + 0x18, d->sector_size);
      set_ah(f, 0);
      carry(f, false);
      return;
    }
    case 0x08:
      if (!d->legacy_ok) {
        set_ah(f, 0x01);
        carry(f, true);
        return;
      }
      // CH takes the low eight cylinder bits and the top two bits of CL take bits 8 and 9.
      // Cylinder 0x312 with 63 sectors gives CX = 0x12ff.
      f.ecx = uint32_t(d->max_cylinder & 0xff) << 8 | ((d->max_cylinder >> 2) & 0xc0) | d->sectors_per_track;
      f.edx = uint32_t(d->max_head) << 8 | uint32_t(m.bios.disks.size());
      set_ah(f, 0);
      carry(f, false);
      return;
    case 0x02:
      // Logged before the checks, so refused reads appear as well.
      m.bios.sector_reads.push_back(es_bx(f));
      // Only the first sector can be read: CX = 1 means cylinder 0, sector 1, and DH must be head
      // 0, with a count of one.
      if (!d->read_ok || uint16_t(f.ecx) != 1 || (f.edx & 0xff00) != 0 || al(f) != 1) {
        set_ah(f, 0x04);
        carry(f, true);
        return;
      }
      m.write_bytes(es_bx(f), d->first_sector.data(), d->first_sector.size());
      set_ax(f, 0x0001);
      carry(f, false);
      return;
  }
  set_ah(f, 0x01);
  carry(f, true);
}

// --- INT 15h ---------------------------------------------------------------------

void e820(pc& m, bios_call_frame& f) {
  scripted_bios& b = m.bios;
  e820_answer answer;
  // Scripted answers come before the memory map and are given whatever EBX and EDX hold, one for
  // each call.
  if (!b.e820_script.empty()) {
    answer = b.e820_script.front();
    b.e820_script.erase(b.e820_script.begin());
  } else {
    uint32_t index = f.ebx;
    if (f.edx != smap || index >= b.memory_map.size()) {
      answer.carry = true;
    } else {
      answer.entry = b.memory_map[index];
      // A continuation of 0 marks the last entry. With three entries, EBX values 0, 1 and 2 return
      // 1, 2 and 0.
      answer.next = index + 1 < b.memory_map.size() ? index + 1 : 0;
    }
  }
  carry(f, answer.carry);
  // On failure the caller's buffer and EBX are left alone; only AH and the carry flag change.
  if (answer.carry) {
    set_ah(f, 0x86);
    return;
  }
  f.eax = answer.signature;
  f.ebx = answer.next;
  f.ecx = 20;
  m.write_bytes(es_di(f), &answer.entry, sizeof answer.entry);
}

void system_service(pc& m, bios_call_frame& f) {
  scripted_bios& b = m.bios;
  uint16_t ax = uint16_t(f.eax);
  if (ax == 0xe820) return e820(m, f);
  if (ax == 0xe801) {
    carry(f, !b.e801);
    if (b.e801) f.eax = b.e801_ax, f.ebx = b.e801_bx, f.ecx = b.e801_cx, f.edx = b.e801_dx;
    return;
  }
  if (ah(f) == 0x88) {
    set_ax(f, b.extended_memory_kib);
    carry(f, false);
    return;
  }
  if (ax == 0x2401) {
    if (b.a20_service_works) m.a20 = true;
    set_ah(f, b.a20_service_works ? 0 : 0x86);
    carry(f, !b.a20_service_works);
    return;
  }
  if (ax == 0xe980) {
    f.eax = b.speedstep[0], f.ebx = b.speedstep[1], f.ecx = b.speedstep[2], f.edx = b.speedstep[3];
    carry(f, true);
    return;
  }
  // EC00h and anything else: not supported.
  set_ah(f, 0x86);
  carry(f, true);
}

// --- INT 16h and 1Ah -----------------------------------------------------------------

void keyboard_service(pc& m, bios_call_frame& f) {
  scripted_bios& b = m.bios;
  switch (ah(f)) {
    case 0x00:
      // No key can arrive while the guest waits here, so an empty queue ends the call by
      // exception.
      if (b.keys.empty()) throw out_of_keys();
      set_ax(f, b.keys.front());
      b.keys.pop_front();
      return;
    // The key is only peeked at and stays queued, so a following AH=00h returns the same one.
    case 0x01:
      if (b.keys.empty()) {
        f.eflags |= flag_zero;
      } else {
        f.eflags &= ~flag_zero;
        set_ax(f, b.keys.front());
      }
      return;
    case 0x02: set_al(f, b.shift_flags); return;
    case 0x03: return;
  }
}

void clock(pc& m, bios_call_frame& f) {
  if (ah(f) != 0x02) return;
  // Time advances by reads: at three calls per second, reads 0 to 2 show second 0 and reads 3 to 5
  // show second 1. The divisor must not be 0.
  uint32_t seconds = m.bios.rtc_reads++ / m.bios.rtc_calls_per_second;
  f.edx = uint32_t(bcd(seconds % 60)) << 8;
  // The time stays at 12:00 in BCD; seconds wrap at 60 without moving the minutes.
  f.ecx = 0x1200;
  carry(f, false);
}
}  // namespace

void pc::answer_bios(uint8_t vector, bios_call_frame& frame) {
  // A hook that returns true has answered the call. After false the normal service runs on the
  // same frame, with whatever the hook changed in it.
  if (auto hook = bios.hooks.find(vector); hook != bios.hooks.end() && hook->second(frame)) return;
  switch (vector) {
    case 0x10: video(*this, frame); break;
    case 0x13: disk_service(*this, frame); break;
    case 0x15: system_service(*this, frame); break;
    case 0x16: keyboard_service(*this, frame); break;
    case 0x1a: clock(*this, frame); break;
  }
}

}  // namespace realmode

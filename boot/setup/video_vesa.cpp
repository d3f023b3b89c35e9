// Modes of a VESA BIOS Extension: text modes and linear-framebuffer graphics
// modes with packed or direct colour.
#include "setup/bios_call.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/string.h"
#include "setup/video.h"

namespace boot::setup {

namespace {
// Lists and sets VESA modes through INT 10h function 4Fh. vesa_card_probe reads the controller
// block, walks the BIOS's mode list and adds the usable modes under vesa_mode_base plus their
// number. vesa_card_set_mode takes such an id back to the BIOS number, reads the mode's block
// again and switches; for graphics, record_graphics_mode then copies the framebuffer layout to
// screen_info. The two blocks have separate buffers that outlive the calls, so the controller data
// from the probe is still used when a graphics mode is set.
constexpr uint16_t vbe_success = 0x004f;
constexpr uint16_t vbe_min_version = 0x0102;  // 1.1 and older offer nothing
constexpr uint16_t vbe_highest_mode = 0x1ff;
constexpr uint16_t vbe_linear_framebuffer = 0x4000;

// ModeAttributes bits.
constexpr uint16_t attribute_text_mask = 0x15;      // supported, BIOS output, graphics
constexpr uint16_t attribute_text_value = 0x05;     // supported, BIOS output, text
constexpr uint16_t attribute_graphics_lfb = 0x99;   // supported, colour, graphics, linear
constexpr uint8_t memory_model_packed = 4;
constexpr uint8_t memory_model_direct = 6;

// VbeInfoBlock fields.
struct [[gnu::packed]] vbe_controller_info {
  char signature[4];
  uint16_t version;
  uint32_t oem_string;
  uint32_t capabilities;
  uint16_t mode_list_offset;
  uint16_t mode_list_segment;
  uint16_t total_memory;  // 64 KiB units
};

// ModeInfoBlock fields up to the framebuffer base.
struct [[gnu::packed]] vbe_mode_info {
  uint16_t attributes;
  uint8_t window_a_attributes, window_b_attributes;
  uint16_t window_granularity, window_size, window_a_segment, window_b_segment;
  uint32_t window_function;
  uint16_t bytes_per_scan_line;
  uint16_t x_resolution, y_resolution;
  uint8_t x_char_size, y_char_size;
  uint8_t planes;
  uint8_t bits_per_pixel;
  uint8_t banks;
  uint8_t memory_model;
  uint8_t bank_size;
  uint8_t image_pages;
  uint8_t reserved;
  uint8_t colour_fields[8];  // red size, red position, ... reserved position
  uint8_t direct_colour_info;
  uint32_t framebuffer_base;
};
// The BIOS writes these blocks byte for byte, so padding or a missing field would shift what
// follows; framebuffer_base has to sit at offset 40.
static_assert(sizeof(vbe_controller_info) == 20);
static_assert(sizeof(vbe_mode_info) == 44);

uint8_t* controller_buffer() { return visible().buffers.vesa.controller_info; }
uint8_t* mode_buffer() { return visible().buffers.vesa.mode_info; }
const vbe_controller_info& controller() { return *reinterpret_cast<const vbe_controller_info*>(controller_buffer()); }
const vbe_mode_info& mode_info() { return *reinterpret_cast<const vbe_mode_info*>(mode_buffer()); }

// Returns AX, which equals vbe_success when the function is supported and worked. The answer
// pointer must not be null, as AX is read from it; a null buffer leaves EDI as clear_call_frame
// set it.
uint16_t vbe_call(uint32_t eax, uint32_t ebx, uint32_t ecx, uint8_t* buffer, bios_call_frame* answer) {
  bios_call_frame frame;
  clear_call_frame(&frame);
  frame.eax = eax;
  frame.ebx = ebx;
  frame.ecx = ecx;
  if (buffer) frame.edi = setup_offset_of(buffer);
  bios_call(0x10, &frame, answer);
  return low_word(answer->eax);
}

// ModeInfoBlock for the mode into the mode buffer; false unless the BIOS
// answers with success.
bool read_mode_info(uint16_t vesa_mode) {
  // Cleared first so that fields the BIOS leaves unwritten read as 0 and not as the previous
  // mode's values.
  memset(mode_buffer(), 0, vbe_block_size);
  bios_call_frame answer;
  return vbe_call(0x4f01, 0, vesa_mode, mode_buffer(), &answer) == vbe_success;
}

// Tests that bits 0 and 2 are set and bit 4 is clear: 0x0f passes, while 0x1f has the graphics bit
// and fails.
bool is_text_mode(uint16_t attributes) { return (attributes & attribute_text_mask) == attribute_text_value; }
// All four bits must be set: 0x9b passes, but 0x1b lacks the linear framebuffer bit and fails.
bool is_linear_graphics(uint16_t attributes) { return (attributes & attribute_graphics_lfb) == attribute_graphics_lfb; }

void record_graphics_mode() {
  const vbe_mode_info& info = mode_info();
  screen_info& screen = setup_block().screen;
  screen.display_kind = 0x23;
  screen.vbe_mode_attributes = info.attributes;
  screen.frame_line_bytes = info.bytes_per_scan_line;
  screen.frame_width = info.x_resolution;
  screen.frame_height = info.y_resolution;
  screen.frame_depth = info.bits_per_pixel;
  screen.frame_pages = info.image_pages;
  screen.frame_base = info.framebuffer_base;
  // Copies eight bytes over red_bits and the fields after it, so screen_info must keep the size
  // and position pairs adjacent and in the BIOS's order.
  memcpy(&screen.red_bits, info.colour_fields, sizeof info.colour_fields);
  screen.frame_size = controller().total_memory;

  bios_call_frame answer;
  if (info.bits_per_pixel <= 8) {
    // Palette modes: the width of the DAC's colour fields.
    uint8_t width = 6;
    // Capability bit 0 says the DAC can be switched to 8 bits per colour. The call asks for 8 and
    // BH returns the width obtained; without the capability or on failure the width stays 6.
    if ((controller().capabilities & 1) && vbe_call(0x4f08, 0x0800, 0, nullptr, &answer) == vbe_success)
      width = high_byte(answer.ebx);
    screen.red_bits = screen.green_bits = screen.blue_bits = screen.pad_bits = width;
    screen.red_shift = screen.green_shift = screen.blue_shift = screen.pad_shift = 0;
  }

  // Asks for the protected-mode interface, returned in ES:DI. On failure both fields keep their
  // former values.
  if (vbe_call(0x4f0a, 0, 0, nullptr, &answer) == vbe_success) {
    screen.vbe_pm_segment = answer.es;
    screen.vbe_pm_offset = low_word(answer.edi);
  }
}
}  // namespace

int32_t vesa_card_probe() {
  card_modes[card_vesa].modes = start_mode_list();

  bios_call_frame answer;
  if (vbe_call(0x4f00, 0, 0, controller_buffer(), &answer) != vbe_success) return 0;
  const vbe_controller_info& info = controller();
  if (memcmp(info.signature, "VESA", 4) != 0 || info.version < vbe_min_version) return 0;

  // The list may lie inside the controller buffer itself; nothing else writes it.
  uint16_t segment = info.mode_list_segment, offset = info.mode_list_offset;
  int32_t count = 0;
  // The step sits in the loop header so that the skipped modes below, which use continue, still
  // advance to the next word. The list ends at 0xffff, or early when the heap is full.
  for (;; offset = static_cast<uint16_t>(offset + 2)) {
    uint16_t mode = far_read16(segment, offset);
    if (mode == 0xffff || !heap_has_room_for_mode()) break;
    // The limit keeps ids within 0x200 to 0x3ff, the range apply_video_mode accepts for this card;
    // mode 0x101 becomes 0x301.
    if (mode > vbe_highest_mode || !read_mode_info(mode)) continue;

    const vbe_mode_info& mode_data = mode_info();
    if (is_text_mode(mode_data.attributes)) {
      add_mode(static_cast<uint16_t>(vesa_mode_base + mode), mode_data.x_resolution, mode_data.y_resolution, 0);
    } else if (is_linear_graphics(mode_data.attributes) &&
               (mode_data.memory_model == memory_model_packed || mode_data.memory_model == memory_model_direct) &&
               mode_data.planes == 1) {
      add_mode(static_cast<uint16_t>(vesa_mode_base + mode), mode_data.x_resolution, mode_data.y_resolution,
               mode_data.bits_per_pixel);
    } else {
      continue;
    }
    ++count;
  }
  return count;
}

int vesa_card_set_mode(const video_mode_entry& entry) {
  uint16_t vesa_mode = static_cast<uint16_t>(entry.mode_id - vesa_mode_base);
  // The mode buffer may still describe another mode, such as the last one probed, and
  // record_graphics_mode relies on it too.
  if (!read_mode_info(vesa_mode)) return -1;

  uint16_t attributes = mode_info().attributes;
  bool graphics = !is_text_mode(attributes);
  if (graphics) {
    // An id typed without being listed has not passed the probe's filter, so the attributes are
    // tested here before switching.
    if (!is_linear_graphics(attributes)) return -1;
    vesa_mode |= vbe_linear_framebuffer;
  }

  bios_call_frame answer;
  if (vbe_call(0x4f02, vesa_mode, 0, nullptr, &answer) != vbe_success) return -1;
  // Set only after the BIOS reports success. select_video_mode reads it to skip saving and
  // restoring text state in a graphics mode.
  video.graphics_mode_set = graphics;

  if (!graphics) {
    video.forced_columns = static_cast<int16_t>(entry.x);
    video.forced_lines = static_cast<int16_t>(entry.y);
    video.restore_screen_wanted = 1;
    return 0;
  }
  record_graphics_mode();
  return 0;
}

}  // namespace boot::setup

// The graphics set-up against the fake firmware in both widths: the "efifb:"
// item parser, the handle and mode choice, the screen description, the EDID copy
// and the mode list with its key wait. The graphics-output protocol is modelled
// here with test functions of the fake.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/framebuffer.h"
#include "efi/framebuffer_options.h"
#include "efi/key_wait.h"
#include "efi/stub_console.h"
#include "fake_cpu.h"
#include "fake_firmware.h"

namespace {

using namespace boot::efi;
using boot::efi_guid;
using boot::screen_info;
using fake::firmware_width;

// --- The item parser ---

struct parse_case {
  // Parsed one after another into the same request, so a case with two texts stands for a repeated
  // "efifb:" option.
  std::vector<const char*> options;  // texts after "efifb:", in command-line order
  // The whole request afterwards, including fields that an earlier item set and a later one did
  // not touch.
  framebuffer_request want;
};

// Fills the fields in declaration order. The format defaults to 0, the value left by clearing the
// request; resolution cases without a format must pass -1 themselves, which is how the parser
// records "any format".
framebuffer_request request(uint32_t kind, uint32_t mode_or_width = 0, uint32_t height = 0, int32_t format = 0,
                            uint8_t depth = 0) {
  return {kind, mode_or_width, height, format, depth};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// parse_case. Failures then show the option texts instead of a dump of bytes.
void PrintTo(const parse_case& c, std::ostream* out) {
  for (const char* option : c.options) *out << '"' << option << "\" ";
}

class FramebufferOptions : public ::testing::TestWithParam<parse_case> {};

TEST_P(FramebufferOptions, LeaveTheRequest) {
  // The request is a global that the parser updates in place; without this reset, fields from the
  // previous case would show up in this one.
  fb_request = {};
  // No reset between the texts: "800x600-24" followed by "mode=7" puts 7 over the width 800,
  // because both share mode_or_width, and keeps height 600, format -1 and depth 24.
  for (const char* option : GetParam().options) parse_framebuffer_options(option);
  const framebuffer_request& want = GetParam().want;
  EXPECT_EQ(fb_request.kind, want.kind);
  EXPECT_EQ(fb_request.mode_or_width, want.mode_or_width);
  EXPECT_EQ(fb_request.height, want.height);
  EXPECT_EQ(fb_request.format, want.format);
  EXPECT_EQ(fb_request.depth, want.depth);
}

// The numeric cases pin the conversions: the prefix picks the base, so 010 is 8; an empty number
// is 0; trailing characters reject the item; 0x100000005 keeps its low 32 bits, 5; and a depth of
// 256 is cut to 8 bits, giving 0. "auto" and "list" change the kind alone.
INSTANTIATE_TEST_SUITE_P(
    Items, FramebufferOptions,
    ::testing::Values(
        parse_case{{"mode=3"}, request(fb_request_mode, 3)}, parse_case{{"mode=0x3"}, request(fb_request_mode, 3)},
        parse_case{{"mode=010"}, request(fb_request_mode, 8)}, parse_case{{"mode="}, request(fb_request_mode, 0)},
        parse_case{{"mode=3x"}, request(fb_request_none)},
        parse_case{{"mode=0x100000005"}, request(fb_request_mode, 5)},
        parse_case{{"1024x768"}, request(fb_request_resolution, 1024, 768, -1, 0)},
        parse_case{{"1024x768-rgb"}, request(fb_request_resolution, 1024, 768, 0, 0)},
        parse_case{{"1024x768-bgr"}, request(fb_request_resolution, 1024, 768, 1, 0)},
        parse_case{{"1024x768-32"}, request(fb_request_resolution, 1024, 768, -1, 32)},
        parse_case{{"1024x768-256"}, request(fb_request_resolution, 1024, 768, -1, 0)},
        parse_case{{"1024x768-foo"}, request(fb_request_none)}, parse_case{{"1024x768-rgbx"}, request(fb_request_none)},
        parse_case{{"1024x"}, request(fb_request_none)}, parse_case{{"1024"}, request(fb_request_none)},
        parse_case{{"x768"}, request(fb_request_none)}, parse_case{{"auto"}, request(fb_request_auto)},
        parse_case{{"list"}, request(fb_request_list)}, parse_case{{"autox,listing"}, request(fb_request_none)},
        parse_case{{""}, request(fb_request_none)},
        // Later items win; invalid ones leave what earlier ones set.
        parse_case{{"1024x768-bgr,list"}, request(fb_request_list, 1024, 768, 1, 0)},
        parse_case{{"auto,800x600-foo"}, request(fb_request_auto)},
        parse_case{{"mode=2,bogus,,auto"}, request(fb_request_auto, 2)},
        parse_case{{"800x600-24", "mode=7"}, request(fb_request_mode, 7, 600, -1, 24)},
        parse_case{{"list", "garbage"}, request(fb_request_list)}));

// --- The mask helpers ---

TEST(FramebufferMasks, SpanNotPopulation) {
  struct mask_case {
    uint32_t mask;
    uint8_t shift, width;
  };
  // Width runs from the lowest set bit to the highest, gaps included: 0x0101 has two bits set but
  // reaches from bit 0 to bit 8, so its width is 9, and 0x80000001 gives 32. An empty mask gives 0
  // for both results.
  for (mask_case c : {mask_case{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5}, {0x80000001u, 0, 32},
                      {0x00ff0000, 16, 8}, {0x0101, 0, 9}}) {
    // Non-zero start values prove that both outputs are written for the empty mask too, where the
    // expected results are 0.
    uint8_t shift = 0xaa, width = 0xaa;
    mask_shift_and_width(c.mask, &shift, &width);
    EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
  // The 5-6-5 masks together cover bits 0 to 15, hence 16; the 8-8-8 masks cover bits 0 to 23,
  // hence 24.
  EXPECT_EQ(bitmask_depth(PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}), 16);
  EXPECT_EQ(bitmask_depth(PixelBitMask, {0xff0000, 0xff00, 0xff, 0}), 24);
  EXPECT_EQ(bitmask_depth(PixelBitMask, {0, 0, 0, 0}), 0);
  EXPECT_EQ(bitmask_depth(PixelRedGreenBlueReserved8BitPerColor, {0, 0, 0, 0}), 32);
  // Masks count for PixelBitMask alone: the same 5-6-5 masks that gave 16 above are ignored here
  // and the answer is 32.
  EXPECT_EQ(bitmask_depth(PixelBltOnly, {0xf800, 0x07e0, 0x001f, 0}), 32);
}

// --- A graphics-output protocol on the fake firmware ---

struct gop_mode {
  uint32_t width, height, format;
  efi_pixel_bitmask masks;
  // Scan line length in pixels, which may differ from the width; the line bytes of the description
  // come from this and not from the width.
  uint32_t pixels_per_line;
};
gop_mode rgb(uint32_t w, uint32_t h) { return {w, h, PixelRedGreenBlueReserved8BitPerColor, {}, w}; }
gop_mode bgr(uint32_t w, uint32_t h) { return {w, h, PixelBlueGreenRedReserved8BitPerColor, {}, w}; }
// A Blt-only mode has no linear frame buffer to address, so its scan line length is 0.
gop_mode blt(uint32_t w, uint32_t h) { return {w, h, PixelBltOnly, {}, 0}; }
gop_mode bitmask(uint32_t w, uint32_t h, efi_pixel_bitmask masks) { return {w, h, PixelBitMask, masks, w}; }

efi_graphics_mode_information info_of(const gop_mode& mode) {
  return {0, mode.width, mode.height, mode.format, mode.masks, mode.pixels_per_line};
}

// State of one modelled protocol. The test functions keep a pointer to it, so it has to stay at
// the same address for as long as the firmware may call them. Set current, frame_base and the mode
// list before install(), which publishes them.
struct graphics_output {
  explicit graphics_output(std::vector<gop_mode> list) : modes(std::move(list)) {}
  std::vector<gop_mode> modes;
  uint32_t current = 0;
  uint64_t frame_base = 0x80000000;
  // Mode numbers for which QueryMode answers EFI_LOAD_ERROR without allocating anything.
  std::set<uint32_t> failing_queries;
  // Any value but EFI_SUCCESS makes SetMode return it and leave the current mode as it was.
  efi_status set_mode_status = EFI_SUCCESS;

  // Addresses and the handle, filled in by install().
  uint64_t protocol = 0, mode_record = 0, info_record = 0, handle = 0;
  // Mode numbers asked for, in call order; calls that fail are logged as well.
  std::vector<uint32_t> queries, set_modes;
};

class FramebufferTest : public ::testing::TestWithParam<firmware_width> {
 protected:
  FramebufferTest() {
    fake::reset_cpu();
    // Tests that parse options without a reset of their own rely on this clean start.
    fb_request = {};
    fresh_firmware();
  }
  // A new firmware for the next case of a table.
  void fresh_firmware() {
    // Destroys the old firmware before the next is built; assigning the new one directly would
    // have both alive at once.
    firmware_.reset();
    firmware_ = std::make_unique<fake::firmware>(GetParam());
  }
  fake::firmware& fw() { return *firmware_; }
  const fake::firmware& fw() const { return *firmware_; }
  ~FramebufferTest() override { fb_request = {}; }

  bool wide() const { return fw().wide(); }
  // Stores a pointer or size at the width of the firmware. With 32-bit firmware the low four bytes
  // are written, and a wider store would run into the neighbouring field or variable.
  void put_word(uint64_t address, uint64_t value) {
    if (wide())
      std::memcpy(reinterpret_cast<void*>(address), &value, 8);
    else
      std::memcpy(reinterpret_cast<void*>(address), &value, 4);
  }

  // The Mode record and its Info as the firmware reports the current mode.
  void publish_mode(graphics_output& gop) {
    efi_graphics_mode_information info = info_of(gop.modes.at(gop.current));
    std::memcpy(reinterpret_cast<void*>(gop.info_record), &info, sizeof info);
    uint32_t max_mode = static_cast<uint32_t>(gop.modes.size());
    // Counts four bytes per pixel whatever the format. For the 16-bit case below, this is twice
    // the frame size that the description must hold, so a size copied from the record would be
    // noticed.
    uint64_t size = uint64_t(info.vertical_resolution) * info.pixels_per_scan_line * 4;
    if (wide()) {
      efi_graphics_output_mode_64 mode = {max_mode, gop.current, gop.info_record, sizeof info, gop.frame_base, size};
      std::memcpy(reinterpret_cast<void*>(gop.mode_record), &mode, sizeof mode);
    } else {
      // Pointer and size shrink to 32 bits here, but the frame base stays 64 bits wide, so a frame
      // buffer above 4 GiB can be tested in both widths.
      efi_graphics_output_mode_32 mode = {max_mode, gop.current, uint32_t(gop.info_record), sizeof info,
                                          gop.frame_base, uint32_t(size), 0};
      std::memcpy(reinterpret_cast<void*>(gop.mode_record), &mode, sizeof mode);
    }
  }

  // Installs GOP on a new handle, with the console-out tag when asked.
  void install(graphics_output& gop, bool console_out) {
    // A shared source of zeros, big enough for the largest of the three blocks placed below.
    std::vector<uint8_t> zeros(64, 0);
    // Room for four words at the wider size: QueryMode, SetMode, Blt and the Mode pointer.
    gop.protocol = fw().place(zeros.data(), 4 * 8);
    gop.mode_record = fw().place(zeros.data(), 40);
    gop.info_record = fw().place(zeros.data(), sizeof(efi_graphics_mode_information));
    // The callbacks outlive this call, so they capture the address of the caller's object and not
    // the reference parameter.
    graphics_output* self = &gop;
    uint64_t query = fw().add_test_function("Gop.QueryMode", "pwpp", [this, self](const uint64_t* a) -> uint64_t {
      if (a[0] != self->protocol) ADD_FAILURE() << "QueryMode with another This";
      uint32_t mode = static_cast<uint32_t>(a[1]);
      // Logged before the checks so that tests can see refused queries too.
      self->queries.push_back(mode);
      if (mode >= self->modes.size()) return EFI_INVALID_PARAMETER;
      if (self->failing_queries.count(mode)) return EFI_LOAD_ERROR;
      uint64_t block = 0;
      // The information block comes from the pool and the caller has to free it; the tests count
      // these frees to find leaks.
      efi_status status = efi_allocate_pool(EfiBootServicesData, sizeof(efi_graphics_mode_information), &block);
      if (status != EFI_SUCCESS) return status;
      efi_graphics_mode_information info = info_of(self->modes[mode]);
      std::memcpy(reinterpret_cast<void*>(block), &info, sizeof info);
      // The size and the block address go to the caller's variables, which are only four bytes
      // wide under 32-bit firmware.
      put_word(a[2], sizeof info);
      put_word(a[3], block);
      return EFI_SUCCESS;
    });
    uint64_t set = fw().add_test_function("Gop.SetMode", "pw", [this, self](const uint64_t* a) -> uint64_t {
      uint32_t mode = static_cast<uint32_t>(a[1]);
      self->set_modes.push_back(mode);
      // The forced status is returned before the current mode changes, so a failed SetMode leaves
      // the published record valid.
      if (self->set_mode_status != EFI_SUCCESS) return self->set_mode_status;
      if (mode >= self->modes.size()) return EFI_UNSUPPORTED;
      self->current = mode;
      // Callers read the new mode through the Mode record, so it has to be rewritten along with
      // current.
      publish_mode(*self);
      return EFI_SUCCESS;
    });
    uint64_t word = wide() ? 8 : 4;
    // Slot 2, Blt, stays zero because the model has no function for it; the Mode pointer is in
    // slot 3.
    put_word(gop.protocol + 0 * word, query);
    put_word(gop.protocol + 1 * word, set);
    put_word(gop.protocol + 3 * word, gop.mode_record);
    publish_mode(gop);
    gop.handle = fw().new_handle();
    fw().install_protocol(gop.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop.protocol);
    if (console_out) {
      // A tag protocol; the fake's HandleProtocol wants an interface.
      uint8_t tag = 1;
      fw().install_protocol(gop.handle, EFI_CONSOLE_OUT_DEVICE_GUID, fw().place(&tag, 1));
    }
  }

  void install_edid(uint64_t handle, const efi_guid& guid, const std::vector<uint8_t>& bytes) {
    // An empty EDID gets a null data pointer with size 0.
    uint64_t data = bytes.empty() ? 0 : fw().place(bytes.data(), bytes.size());
    std::vector<uint8_t> record(16, 0);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    std::memcpy(record.data(), &size, 4);
    // The record is a 32-bit size followed by a pointer. Alignment puts the pointer at offset 8 in
    // 64-bit firmware and at offset 4 in 32-bit firmware.
    if (wide())
      std::memcpy(record.data() + 8, &data, 8);
    else
      std::memcpy(record.data() + 4, &data, 4);
    fw().install_protocol(handle, guid, fw().place(record.data(), record.size()));
  }

  struct outcome {
    efi_status status;
    screen_info screen;
    uint8_t edid[128];
  };
  // configure_framebuffer on a zeroed description and an EDID area full of 0x5a.
  outcome configure() {
    outcome result;
    fw().run([&] {
      static screen_info screen;
      static uint8_t edid[128];
      // The two areas are static and keep the contents of the previous call, so both are filled
      // afresh.
      std::memset(&screen, 0, sizeof screen);
      // A fill other than zero tells an EDID area that was left alone from one that was cleared.
      std::memset(edid, 0x5a, sizeof edid);
      result.status = configure_framebuffer(&screen, edid);
      result.screen = screen;
      std::memcpy(result.edid, edid, sizeof edid);
    });
    return result;
  }

  // Tests compare this count with the allocations they expect: one handle array plus one block for
  // each answered query.
  int frees() const { return fw().call_count(boot_service::free_pool); }

  std::unique_ptr<fake::firmware> firmware_;
};

// GoogleTest accepts only letters, digits and underscores in these suffixes.
std::string width_name(const ::testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::native64 ? "w64" : "w32";
}

// --- The handle ---

TEST_P(FramebufferTest, ConsoleOutHandleWinsOverAnEarlierUsableOne) {
  graphics_output first{{rgb(800, 600)}}, second{{bgr(1024, 768)}};
  install(first, false);
  install(second, true);
  outcome got = configure();
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(got.screen.frame_width, 1024);
  // Blue at 0 and red at 16 is the bgr layout, so the pixel format comes from the second handle as
  // well as the size.
  EXPECT_EQ(got.screen.blue_shift, 0);
  EXPECT_EQ(got.screen.red_shift, 16);
}

TEST_P(FramebufferTest, BltOnlyFirstHandleIsPassedOverForTheFirstUsable) {
  // The tagged handle is unusable, so the choice falls to the usable handle that was installed
  // first, not to the one with the largest mode.
  graphics_output blit{{blt(1280, 800)}}, plain{{rgb(640, 480)}}, later{{rgb(1920, 1080)}};
  install(blit, true);
  install(plain, false);
  install(later, false);
  outcome got = configure();
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(got.screen.frame_width, 640);
  EXPECT_EQ(got.screen.frame_height, 480);
}

TEST_P(FramebufferTest, NoUsableHandleLeavesBothAreasAlone) {
  // Mode 1 would be usable, but a handle is judged by its current mode, here the Blt-only mode 0.
  // No switch is tried to rescue it.
  graphics_output blit{{blt(1280, 800), rgb(640, 480)}};
  install(blit, true);
  outcome got = configure();
  EXPECT_EQ(got.status, EFI_NOT_FOUND);
  EXPECT_EQ(got.screen.display_kind, 0);
  EXPECT_EQ(got.edid[0], 0x5a);
  EXPECT_EQ(frees(), 1);  // the handle array
  EXPECT_TRUE(blit.set_modes.empty());
}

TEST_P(FramebufferTest, NoHandleAtAllReturnsTheLocateStatus) {
  outcome got = configure();
  EXPECT_EQ(got.status, EFI_NOT_FOUND);
  EXPECT_EQ(got.screen.display_kind, 0);
  // A failure of the locate call itself must come back unchanged rather than as EFI_NOT_FOUND.
  fw().fail_call(boot_service::locate_handle_buffer, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(configure().status, EFI_OUT_OF_RESOURCES);
}

// --- The description ---

// The description a mode gives, every byte of it (the rest stays zero).
struct description_case {
  const char* name;
  gop_mode mode;
  uint64_t frame_base;
  uint16_t depth, line_bytes;
  uint8_t channels[8];  // bits and shift of red, green, blue and pad
  // Bit 0 is set in all the cases; bit 1 is added when the frame base does not fit in 32 bits,
  // which gives 3 for the first case.
  uint32_t capabilities;
};

TEST_P(FramebufferTest, DescribesTheModeInUse) {
  const description_case cases[] = {
      {"565 bitmask above 4 GiB", {800, 600, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 832}, 0x1234560000ull, 16,
       832 * 2, {5, 11, 6, 5, 5, 0, 0, 0}, 3},
      {"rgb", {1280, 800, PixelRedGreenBlueReserved8BitPerColor, {}, 1280}, 0xc0000000, 32, 5120,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"bgr, 16-bit cut of the width", {70000, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 2000}, 0x80000000, 32,
       8000, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
  };
  for (const description_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    graphics_output gop{{c.mode}};
    gop.frame_base = c.frame_base;
    install(gop, true);
    screen_info want = {};
    want.display_kind = 0x70;
    // The field has 16 bits: a width of 70000 is stored as 70000 - 65536 = 4464.
    want.frame_width = static_cast<uint16_t>(c.mode.width);
    want.frame_height = static_cast<uint16_t>(c.mode.height);
    want.frame_depth = c.depth;
    // The base is split in two halves: 0x1234560000 gives 0x34560000 here and 0x12 in
    // frame_base_high.
    want.frame_base = static_cast<uint32_t>(c.frame_base);
    want.frame_base_high = static_cast<uint32_t>(c.frame_base >> 32);
    want.frame_line_bytes = c.line_bytes;
    // Visible lines times line bytes: 600 * 1664 = 998400 for the first case, whose 832 pixels
    // take two bytes each.
    want.frame_size = uint32_t(want.frame_height) * c.line_bytes;
    want.red_bits = c.channels[0];
    want.red_shift = c.channels[1];
    want.green_bits = c.channels[2];
    want.green_shift = c.channels[3];
    want.blue_bits = c.channels[4];
    want.blue_shift = c.channels[5];
    want.pad_bits = c.channels[6];
    want.pad_shift = c.channels[7];
    want.frame_pages = 1;
    want.frame_capabilities = c.capabilities;
    screen_info got = configure().screen;
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&got);
    const uint8_t* w = reinterpret_cast<const uint8_t*>(&want);
    // Comparing raw bytes also catches writes to fields that should have stayed zero.
    EXPECT_EQ(std::vector<uint8_t>(g, g + sizeof got), std::vector<uint8_t>(w, w + sizeof want));
  }
}

// --- The mode ---

TEST_P(FramebufferTest, ModeNumberRequests) {
  struct mode_case {
    const char* option;
    std::set<uint32_t> failing_queries;
    std::vector<uint32_t> set_modes;
    const char* message;  // nullptr: none
  };
  const mode_case cases[] = {
      {"mode=2", {}, {2}, nullptr},
      {"mode=0", {}, {}, nullptr},  // the current mode: nothing to do
      {"mode=4", {}, {}, "ERROR: Requested mode is invalid"},
      {"mode=3", {}, {}, "ERROR: Invalid PixelFormat"},
      {"mode=2", {2}, {}, "ERROR: Couldn't get mode information"},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.option);
    fresh_firmware();
    // Four modes, so number 4 is the first one out of range; number 3 exists but is Blt-only and
    // is refused for its format.
    graphics_output gop{{rgb(800, 600), rgb(1024, 768), bgr(1280, 800), blt(1920, 1080)}};
    gop.failing_queries = c.failing_queries;
    install(gop, true);
    // A fresh firmware does not clear the request, which is a global.
    fb_request = {};
    parse_framebuffer_options(c.option);
    fw().clear_console();
    int frees_before = frees();
    outcome got = configure();
    EXPECT_EQ(got.status, EFI_SUCCESS);
    EXPECT_EQ(gop.set_modes, c.set_modes);
    // A refused request is not fatal: the mode still in use is described and the status stays
    // EFI_SUCCESS.
    EXPECT_EQ(got.screen.frame_width, gop.modes[gop.current].width);
    std::string console = fw().console_text();
    if (c.message)
      EXPECT_NE(console.find(c.message), std::string::npos) << console;
    else
      EXPECT_EQ(console, "");
    // The handle array, plus the information of each query that succeeded.
    int answered = 0;
    // A query listed as failing allocated nothing, so it adds no expected free.
    for (uint32_t mode : gop.queries) answered += c.failing_queries.count(mode) ? 0 : 1;
    EXPECT_EQ(frees() - frees_before, 1 + answered);
  }
}

TEST_P(FramebufferTest, SetModeFailureStillDescribesTheModeInUse) {
  graphics_output gop{{rgb(800, 600), rgb(1024, 768)}};
  gop.set_mode_status = EFI_UNSUPPORTED;
  install(gop, true);
  parse_framebuffer_options("mode=1");
  outcome got = configure();
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(gop.set_modes, std::vector<uint32_t>{1});
  EXPECT_NE(fw().console_text().find("EFI stub: ERROR: Failed to set requested mode\r\n"), std::string::npos);
  // The description has to come from the mode really in use, 800 wide, and not from the requested
  // mode of 1024.
  EXPECT_EQ(got.screen.frame_width, 800);
  EXPECT_EQ(got.screen.frame_capabilities & 1, 1u);
}

TEST_P(FramebufferTest, ResolutionRequests) {
  struct resolution_case {
    const char* option;
    std::vector<uint32_t> set_modes;
  };
  const resolution_case cases[] = {
      {"1024x768", {2}},         // the first fitting mode in number order
      {"1024x768-bgr", {3}},     // of that format
      {"1024x768-16", {4}},      // depth of the masks' span
      {"1024x768-24", {}},       // 8-bit-per-colour formats count as 32
      {"1024x768-32", {2}},
      {"800x600", {}},           // the current mode fits already
      {"1024x768-rgb", {2}},     // ... format 0 only
      {"1600x1200", {}},         // nothing fits: silently stays
  };
  for (const resolution_case& c : cases) {
    SCOPED_TRACE(c.option);
    fresh_firmware();
    // Mode 1 has the requested size but is Blt-only, so a plain "1024x768" has to skip it and take
    // mode 2.
    graphics_output gop{{rgb(800, 600), blt(1024, 768), rgb(1024, 768), bgr(1024, 768),
                         bitmask(1024, 768, {0xf800, 0x07e0, 0x001f, 0})}};
    install(gop, true);
    fb_request = {};
    parse_framebuffer_options(c.option);
    fw().clear_console();
    outcome got = configure();
    EXPECT_EQ(gop.set_modes, c.set_modes);
    // Unlike a bad mode number, a resolution that nothing fits prints no error.
    EXPECT_EQ(fw().console_text(), "");
    EXPECT_EQ(got.screen.frame_width, gop.modes[gop.current].width);
  }
}

TEST_P(FramebufferTest, AutoTakesTheLargestAreaThenTheWidestMaskSpan) {
  struct auto_case {
    std::vector<gop_mode> modes;
    std::set<uint32_t> failing_queries;
    std::vector<uint32_t> set_modes;
    uint32_t current = 0;
  };
  // In the second case, 1024x768 and 768x1024 both have 786432 pixels, so depth decides: mode 2
  // with 32 beats mode 1 with 16, and mode 3 only ties with mode 2. In the third case a 24-bit
  // span beats a 16-bit one.
  const auto_case cases[] = {
      {{rgb(800, 600), rgb(1920, 1080), blt(2560, 1600), rgb(1024, 768)}, {}, {1}},
      // Equal areas: 32 (format 0) beats the 16-bit span; a full tie keeps the lower number.
      {{rgb(640, 480), bitmask(1024, 768, {0xf800, 0x07e0, 0x1f, 0}), bgr(768, 1024), rgb(1024, 768)}, {}, {2}},
      {{rgb(640, 480), bitmask(1024, 768, {0xf800, 0x07e0, 0x1f, 0}), bitmask(768, 1024, {0xff0000, 0xff00, 0xff, 0})},
       {},
       {2}},
      // The largest mode cannot be queried; the current mode is the only one left.
      {{rgb(800, 600), rgb(1920, 1080)}, {1}, {}},
      // No mode can be queried: mode 0 is the target.
      {{rgb(800, 600), rgb(1920, 1080)}, {0, 1}, {0}, 1},
  };
  for (const auto_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.set_modes));
    fresh_firmware();
    graphics_output gop{c.modes};
    // Has to be set before install(), which publishes the Mode record from it.
    gop.current = c.current;
    gop.failing_queries = c.failing_queries;
    install(gop, true);
    fb_request = {};
    parse_framebuffer_options("auto");
    int frees_before = frees();
    configure();
    EXPECT_EQ(gop.set_modes, c.set_modes);
    // The search queries each mode once and frees each answer: four modes without a failure give 1
    // + 4 = 5 frees.
    EXPECT_EQ(frees() - frees_before, 1 + int(c.modes.size() - c.failing_queries.size()));
  }
}

// --- EDID ---

TEST_P(FramebufferTest, EdidFromTheActiveElseTheDiscoveredProtocol) {
  struct edid_case {
    size_t active, discovered;  // sizes; 0: no such protocol
    uint8_t first_byte;         // of the area afterwards
  };
  // The bytes of each protocol: active ones count from 1, discovered ones from 101.
  const edid_case cases[] = {
      {256, 0, 1}, {128, 0, 1}, {127, 0, 0}, {0, 128, 101}, {0, 0, 0}, {128, 256, 1}, {127, 256, 0},
  };
  for (const edid_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.active << ", discovered " << c.discovered);
    fresh_firmware();
    graphics_output gop{{rgb(800, 600)}};
    install(gop, true);
    auto bytes = [](size_t size, uint8_t first) {
      std::vector<uint8_t> out(size);
      // Values wrap at 256, which does not matter as only the first 128 bytes are compared.
      for (size_t i = 0; i < size; ++i) out[i] = uint8_t(first + i);
      return out;
    };
    if (c.active) install_edid(gop.handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, bytes(c.active, 1));
    if (c.discovered) install_edid(gop.handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, bytes(c.discovered, 101));
    outcome got = configure();
    // Without a usable EDID the area must be cleared, so the 0x5a fill may not survive.
    std::vector<uint8_t> want = c.first_byte ? bytes(128, c.first_byte) : std::vector<uint8_t>(128, 0);
    EXPECT_EQ(std::vector<uint8_t>(got.edid, got.edid + 128), want);
  }
}

TEST_P(FramebufferTest, NullAreasAreLeftOut) {
  graphics_output gop{{rgb(800, 600)}};
  install(gop, true);
  efi_status status = 0;
  // Calls the function directly because configure() passes real areas.
  fw().run([&] { status = configure_framebuffer(nullptr, nullptr); });
  EXPECT_EQ(status, EFI_SUCCESS);
}

// --- The list ---

const char* const list_text =
    "Available graphics modes are 0-4\r\n"
    "  * = current mode\r\n  - = unusable mode\r\n"
    "Mode   0   : Resolution 800x600-rgb\r\n"
    "Mode   1  -: Resolution 1024x768-blt\r\n"
    "Mode   2 * : Resolution 1024x768-bgr\r\n"
    "Mode   4   : Resolution 1024x768-16\r\n"
    "\r\nPress any key to continue (or wait 10 seconds)\r\n";

TEST_P(FramebufferTest, ListPrintsEveryAnsweredModeAndGoesOnAfterAKeyOrTheTimeOut) {
  // Both ways of ending the wait must give the same text, mode and frees.
  for (bool key : {true, false}) {
    SCOPED_TRACE(key ? "key" : "time-out");
    fresh_firmware();
    graphics_output gop{{rgb(800, 600), blt(1024, 768), bgr(1024, 768), rgb(1280, 800),
                         bitmask(1024, 768, {0xf800, 0x07e0, 0x001f, 0})}};
    gop.current = 2;
    // Mode 3 gives no answer, so its line is missing from the expected list while the heading
    // still counts up to 4.
    gop.failing_queries = {3};
    install(gop, true);
    fb_request = {};
    parse_framebuffer_options("list");
    if (key) fw().queue_key(0, u'x');
    int frees_before = frees();
    outcome got = configure();
    EXPECT_EQ(fw().console_text(), list_text);
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(got.screen.frame_width, 1024);
    // Timer units are 100 ns, so ten seconds are 100000000.
    EXPECT_EQ(fw().timer_settings(), std::vector<uint64_t>{100000000});
    EXPECT_TRUE(fw().stalls().empty());
    // The handle array and four blocks: five modes were queried and one of them failed.
    EXPECT_EQ(frees() - frees_before, 1 + 4);
  }
}

TEST_P(FramebufferTest, ListWithoutKeyInputStallsTenSeconds) {
  graphics_output gop{{rgb(800, 600)}};
  install(gop, true);
  parse_framebuffer_options("list");
  // Without a timer event the key wait cannot start, so the list has to fall back to a plain
  // stall.
  fw().fail_call(boot_service::create_event, EFI_OUT_OF_RESOURCES);
  configure();
  std::string console = fw().console_text();
  EXPECT_NE(console.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"), std::string::npos);
  // Stall counts microseconds, so ten seconds are 10000000 here against 100000000 for the timer.
  EXPECT_EQ(fw().stalls(), std::vector<uint64_t>{10000000});
}

TEST_P(FramebufferTest, ListOfNoModesPrintsTheWrappedBound) {
  // The heading prints the mode count minus one in 32 bits, so a count of 0 shows as 4294967295.
  graphics_output gop{{rgb(800, 600)}};
  install(gop, true);
  // The firmware claims no modes at all while one is in use.
  if (wide())
    reinterpret_cast<efi_graphics_output_mode_64*>(gop.mode_record)->max_mode = 0;
  else
    reinterpret_cast<efi_graphics_output_mode_32*>(gop.mode_record)->max_mode = 0;
  parse_framebuffer_options("list");
  configure();
  std::string console = fw().console_text();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(console.rfind("Available graphics modes are 0-4294967295\r\n  * = current mode\r\n", 0), 0u) << console;
  EXPECT_EQ(console.find("Mode "), std::string::npos);
  // The loop has to be bounded by the count itself; running up to the printed bound would start
  // billions of queries.
  EXPECT_TRUE(gop.queries.empty());
}

// --- The key wait ---

TEST_P(FramebufferTest, KeyWaitAnswers) {
  efi_status status = 0;
  efi_input_key key = {};
  auto wait = [&] {
    fw().run([&] {
      static efi_input_key stored;
      stored = {};
      // The time-out is in microseconds: 2500 becomes 25000 timer units of 100 ns.
      status = await_key_with_timeout(2500, &stored);
      key = stored;
    });
  };
  fw().queue_key(0x17, u'q');
  wait();
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(key.scan_code, 0x17);
  EXPECT_EQ(key.unicode_char, u'q');
  // The first wait took the only queued key, so this one ends by the timer.
  wait();
  EXPECT_EQ(status, EFI_TIMEOUT);
  // Two entries show that the timer is armed even when a key is already waiting.
  EXPECT_EQ(fw().timer_settings(), (std::vector<uint64_t>{25000, 25000}));
  fw().fail_call(boot_service::set_timer, EFI_INVALID_PARAMETER);
  wait();
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  // This wait has to get past set_timer to meet the new failure, so the failure forced before it
  // must have been used up.
  fw().fail_call(boot_service::wait_for_event, EFI_UNSUPPORTED);
  wait();
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  // Covers the four waits above: key, time-out, failed timer and failed wait each have to close
  // the event they created.
  EXPECT_EQ(fw().call_count(boot_service::create_event), fw().call_count(boot_service::close_event));
}

TEST_P(FramebufferTest, KeyWaitWithoutConsoleInput) {
  uint64_t table = fw().system_table();
  if (wide())
    reinterpret_cast<efi_system_table_64*>(table)->con_in = 0;
  else
    reinterpret_cast<efi_system_table_32*>(table)->con_in = 0;
  efi_status status = 0;
  fw().run([&] {
    static efi_input_key key;
    status = await_key_with_timeout(10, &key);
  });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  // The missing input is noticed before an event is created, so there is nothing to close on this
  // path.
  EXPECT_EQ(fw().call_count(boot_service::create_event), 0);
}

// Runs each test of the fixture twice, once against 64-bit firmware and once against 32-bit
// firmware.
INSTANTIATE_TEST_SUITE_P(Widths, FramebufferTest,
                         ::testing::Values(firmware_width::native64, firmware_width::thunk32), width_name);

}  // namespace

// Video mode selection: the requested mode, the menu and its input, the three
// cards, the screen description and the saved screen.
#include <gtest/gtest.h>

#include "setup/console.h"
#include "setup/heap.h"
#include "setup/video.h"
#include "setup_fixture.h"

namespace {

namespace s = boot::setup;
using realmode::vesa_mode;

// The screen assertions compare this text byte for byte, including the closing \r\n, so any
// rewording of the menu has to be repeated here.
constexpr const char* prompt = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
constexpr const char* input_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";

// Attribute 0x9b has bit 7 set, which offers a linear framebuffer, and bit 4, which marks
// graphics. The list tests build variations by changing one field of the result.
vesa_mode graphics_mode(uint16_t number, uint16_t x, uint16_t y, uint8_t bpp) {
  vesa_mode mode{number, 0x9b, x, y};
  mode.bits_per_pixel = bpp;
  mode.memory_model = bpp <= 8 ? 4 : 6;
  // Depth is rounded up to whole bytes: at 15 bits, (15 + 7) / 8 = 2, so a 640-pixel row takes
  // 1280 bytes.
  mode.line_bytes = uint16_t(x * ((bpp + 7) / 8));
  mode.framebuffer = 0xfd000000;
  mode.image_pages = 3;
  // Pairs of width and shift for red, green, blue and padding. They stay the same at every depth,
  // so a palette mode carries them too and the setup code has to replace them there.
  const uint8_t fields[8] = {8, 16, 8, 8, 8, 0, 8, 24};
  std::memcpy(mode.colour_fields, fields, 8);
  return mode;
}

// Each test arranges the simulated machine, calls request() and possibly at_prompts(), then runs
// select() and reads back the screen description, the BIOS calls or text memory.
struct VideoTest : setup_test::SetupTest {
  VideoTest() { prepare(); }

  // What setup_main has done by the time it selects the mode.
  void prepare() {
    s::port_io_table = {s::port_in8, s::port_out8, s::port_out16};
    // This copies the whole header, including its requested mode, so prepare() has to come before
    // request() or the request is overwritten.
    std::memcpy(&block().header_copy, &header(), sizeof(boot::boot_header));
    s::setup_heap_limit = 0xfbf0;
  }
  void request(uint16_t mode) { block().header_copy.requested_video_mode = mode; }
  void type(const std::string& keys) {
    for (char c : keys) machine.bios.keys.push_back(setup_test::key(c));
  }
  // Keys typed at the menu prompt (which first flushes what was typed before),
  // one string for each time the prompt waits; the prompt's clock is the cue.
  void at_prompts(std::vector<std::string> answers) {
    // One string may serve more than one reader: in "\r1\r" the first Enter opens the list at the
    // prompt, and "1\r" stays queued for the input line that follows.
    prompt_answers = std::move(answers);
    machine.bios.hooks[0x1a] = [this](realmode::bios_call_frame&) {
      // Waiting for an empty queue hands out one answer per wait. The next string is held back
      // until the prompt appears again, so that prompt's flush cannot swallow it.
      if (machine.bios.keys.empty() && !prompt_answers.empty()) {
        type(prompt_answers.front());
        prompt_answers.erase(prompt_answers.begin());
      }
      // False leaves the clock call to the simulated BIOS, so time still advances while the hook
      // supplies keys.
      return false;
    };
  }
  std::vector<std::string> prompt_answers;
  void select() { s::select_video_mode(); }

  const boot::screen_info& screen_info() { return block().screen; }
  std::vector<uint8_t> mode_sets() const { return machine.bios.video.mode_sets; }
  // A cell is two bytes, character low and attribute high. The column count must be that of the
  // mode now set: row 1 starts at byte 160 with 80 columns but at byte 80 with 40.
  uint16_t cell(uint32_t row, uint32_t column, uint32_t columns = 80) {
    return machine.read16(0xb8000 + 2 * (row * columns + column));
  }
  // Attribute 0x17 differs from the 0x07 of a blank cell (0x0720), so a restored cell can be told
  // from a cleared one. Rows are laid out for 80 columns, which is right only before the mode
  // changes.
  void write_text(uint32_t row, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) machine.write16(0xb8000 + 2 * uint32_t(row * 80 + i), 0x1700 | uint8_t(text[i]));
  }
  // Sizes change with every mode and depths with every fifth. For i = 19 this gives number 0x114,
  // 1600x1200 at 24 bits, which the menu shows as 314 because VESA numbers are offset by 0x200.
  void give_vesa_modes(int count) {
    static const uint16_t sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}, {1600, 1200}};
    static const uint8_t depths[] = {8, 15, 16, 24};
    for (int i = 0; i < count; ++i)
      machine.bios.video.vesa_modes.push_back(
          graphics_mode(uint16_t(0x101 + i), sizes[i % 5][0], sizes[i % 5][1], depths[(i / 5) % 4]));
  }
  bool shown(const std::string& text) const { return screen().find(text) != std::string::npos; }
};

TEST_F(VideoTest, NormalRequestGivesAn80x25VgaTextScreen) {
  request(0xffff);
  select();
  EXPECT_EQ(mode_sets(), std::vector<uint8_t>{3});
  EXPECT_EQ(screen_info().video_mode_number, 3);
  EXPECT_EQ(screen_info().text_columns, 80);
  EXPECT_EQ(screen_info().text_lines, 25);
  EXPECT_EQ(screen_info().font_height, 16);
  EXPECT_EQ(screen_info().display_kind, 1);
  EXPECT_EQ(screen_info().ega_info, 0x0003);
  // The request stays as it was made; only modes chosen through the menu replace it.
  EXPECT_EQ(block().header_copy.requested_video_mode, 0xffff);
  EXPECT_EQ(screen(), "");
}

// The 80x25 screen has 16 x 25 = 400 scan lines, and with an 8-line font the same 400 lines hold
// 50 rows.
TEST_F(VideoTest, ExtendedRequestLoadsThe8x8FontFor50Lines) {
  request(0xfffe);
  select();
  EXPECT_EQ(screen_info().text_lines, 50);
  EXPECT_EQ(screen_info().font_height, 8);
  std::vector<uint16_t> font_calls;
  for (const auto& call : machine.calls(0x10))
    if (call.ah() == 0x11 || call.ah() == 0x12 || call.ah() == 0x01) font_calls.push_back(call.ax());
  // After the adapter probe (12h BL=10h, 1A00h is no 12h): 8x8 font, print
  // screen, cursor emulation off, cursor lines 6-7.
  EXPECT_EQ(font_calls, (std::vector<uint16_t>{0x1200, 0x1112, 0x1200, 0x1201, 0x0100}));
  EXPECT_EQ(machine.calls(0x10, 0x01)[0].in.ecx, 0x0607u);
}

TEST_F(VideoTest, EgaAndCgaAdaptersOfferTheirOwnLists) {
  machine.bios.video.kind = realmode::adapter::ega;
  request(0xfffe);
  select();
  EXPECT_EQ(screen_info().text_lines, 43) << "80x43 on EGA";
  EXPECT_EQ(screen_info().display_kind, 0) << "only a VGA is marked";

  // The second adapter needs a fresh machine, and prepare() must follow the reset before the
  // adapter, request and keys are set.
  reset_machine();
  prepare();
  machine.bios.video.kind = realmode::adapter::cga;
  request(0xfffe);
  at_prompts({" "});
  select();
  EXPECT_TRUE(shown("Undefined video mode number: fffe\r\n")) << "no 80x43 or 80x50 mode";
  EXPECT_EQ(screen_info().text_lines, 25);
}

TEST_F(VideoTest, AskWithoutAKeyKeepsTheModeAfter30Seconds) {
  request(0xfffd);
  select();
  EXPECT_EQ(screen(), prompt);
  EXPECT_TRUE(mode_sets().empty()) << "the current mode stays";
  // 0x0f04 is the number for keeping the current mode. It replaces the request to ask, so the
  // header records what was decided.
  EXPECT_EQ(block().header_copy.requested_video_mode, 0x0f04);
  EXPECT_EQ(screen_info().text_lines, 25);
  // 30 changes of the seconds: at least 30 * 3 reads of this RTC.
  EXPECT_GE(machine.bios.rtc_reads, 90u);
  // The slack of four reads covers one more second at most: waiting 32 seconds would need 96 reads
  // and fail.
  EXPECT_LE(machine.bios.rtc_reads, 94u);
}

TEST_F(VideoTest, PromptFlushesOldKeysTakesSpaceOrANullKeyAndBeepsAtOthers) {
  for (char answer : {' ', '\0'}) {
    SCOPED_TRACE(int(answer));
    reset_machine();
    prepare();
    request(0xfffd);
    type("\r");  // typed before the prompt: flushed, so it opens no list
    // The keys typed once the prompt waits: one it beeps at, then the answer.
    machine.bios.hooks[0x1a] = [this, answer](realmode::bios_call_frame&) {
      // No clock read has happened yet on the first call, so the keys are typed just once, and
      // after the flush that would have discarded them.
      if (machine.bios.rtc_reads == 0) {
        type("z");
        // The answer is queued as a raw key word with a zero high byte, so the null case is the
        // word 0.
        machine.bios.keys.push_back(uint16_t(uint8_t(answer)));
      }
      return false;
    };
    select();
    // If the early Enter had survived the flush, the mode list would follow the prompt here.
    EXPECT_EQ(screen(), std::string(prompt) + "\a");
    EXPECT_TRUE(mode_sets().empty());
    EXPECT_EQ(block().header_copy.requested_video_mode, 0x0f04);
    EXPECT_LT(machine.bios.rtc_reads, 10u) << "no time-out";
  }
}

TEST_F(VideoTest, MenuListsThreeColumnsWithLabelsAndTakesALabel) {
  give_vesa_modes(20);
  request(0xfffd);
  at_prompts({"\r1\r"});
  select();
  EXPECT_TRUE(shown(std::string(prompt) + "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"
                    "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"))
      << screen();
  EXPECT_TRUE(shown("6 F07   80x60      VGA   7 301  640x480x8   VESA  8 302  800x600x8   VESA  \r\n")) << screen();
  // Labels run 0 to 9 and then a to z. Seven built-in modes and twenty VESA modes make 27 entries,
  // so the last has index 26, which is q.
  EXPECT_TRUE(shown("q 314 1600x1200x24 VESA  \r\n" + std::string(input_prompt) + "1\r\n")) << screen();
  EXPECT_EQ(screen_info().text_lines, 50) << "label 1: the second entry";
  // A choice by label is recorded as the entry's index, not as its mode number 0xf01.
  EXPECT_EQ(block().header_copy.requested_video_mode, 1);
}

TEST_F(VideoTest, FewModesMakeOneColumn) {
  request(0xfffd);
  // The first Enter opens the list and the second submits an empty input line.
  at_prompts({"\r\r"});
  select();
  EXPECT_TRUE(shown("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n"));
  EXPECT_TRUE(shown("6 F07   80x60      VGA   \r\n" + std::string(input_prompt) + "\r\n"));
  EXPECT_EQ(block().header_copy.requested_video_mode, 0x0f04) << "no characters keep the mode";
}

struct typed_case {
  const char* name;
  const char* keys;  // after the Enter that opens the list
  uint8_t expected_lines;
  // What was typed, as the header keeps it: the index for a label, otherwise the hexadecimal
  // number.
  uint16_t expected_request;
  // Must match exactly up to the line end, so a key that should be ignored fails the test if it is
  // echoed.
  const char* echoed;
};

class TypedMode : public VideoTest, public ::testing::WithParamInterface<typed_case> {};

TEST_P(TypedMode, SelectsTheEntry) {
  const typed_case& c = GetParam();
  request(0xfffd);
  at_prompts({std::string("\r") + c.keys});
  select();
  EXPECT_EQ(screen_info().text_lines, c.expected_lines);
  EXPECT_EQ(block().header_copy.requested_video_mode, c.expected_request);
  EXPECT_TRUE(shown(std::string(input_prompt) + c.echoed + "\r\n")) << screen();
}

// "1950" names a mode by size: the high byte 0x19 is 25 rows and the low byte 0x50 is 80 columns.
// A backspace is echoed as back, blank, back, and only when there is a character to remove. In
// "-f.0+7" just f, 0 and 7 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Setup, TypedMode,
    ::testing::Values(typed_case{"mode_id", "f05\r", 30, 0x0f05, "f05"},
                      typed_case{"upper_case", "F06\r", 34, 0x0f06, "F06"},
                      typed_case{"text_size", "1950\r", 25, 0x1950, "1950"},
                      typed_case{"backspace_edits", "2\b1\r", 50, 1, "2\b \b1"},
                      typed_case{"backspace_with_nothing_typed", "\b\b6\r", 60, 6, "6"},
                      typed_case{"other_keys_ignored", "-f.0+7\r", 60, 0x0f07, "f07"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoTest, OnlyFourCharactersCount) {
  request(0xfffd);
  // The fifth character is dropped, leaving f050, which no entry matches. The menu then starts
  // over, and the separate second string answers its new prompt.
  at_prompts({"\rf0500\r", " "});
  select();
  EXPECT_TRUE(shown(std::string(input_prompt) + "f050\r\nUndefined video mode number: f050\r\n" + prompt))
      << screen();
  EXPECT_EQ(block().header_copy.requested_video_mode, 0x0f04);
}

TEST_F(VideoTest, UndefinedNumberLeadsToTheMenu) {
  request(0x0f08);
  at_prompts({" "});
  select();
  EXPECT_EQ(screen(), std::string("Undefined video mode number: f08\r\n") + prompt);
  EXPECT_EQ(block().header_copy.requested_video_mode, 0x0f04);
}

TEST_F(VideoTest, ScanFindsBiosTextModesAndListsThemToo) {
  // BIOS modes are listed with 0x100 added, so 0x54 appears as 154. They follow the seven built-in
  // entries, which makes 0x55 label 8.
  machine.bios.video.extra_text_modes = {{0x54, {132, 43}}, {0x55, {132, 25}}};
  request(0xfffd);
  at_prompts({"\rscan\r8\r"});
  select();
  EXPECT_TRUE(shown(std::string(input_prompt) + "scan\r\nMode: Resolution:  Type: \r\n")) << screen();
  EXPECT_TRUE(shown("7 154  132x43      BIOS  \r\n8 155  132x25      BIOS  \r\n")) << screen();
  EXPECT_EQ(screen_info().video_mode_number, 0x55);
  EXPECT_EQ(screen_info().text_columns, 132);
  EXPECT_EQ(screen_info().text_lines, 25);
  // Every mode from 14h to 7Fh was tried in turn (mode 3 set again whenever a
  // failed switch left another mode behind), then mode 3, then the choice.
  std::vector<uint8_t> tried, sets = mode_sets();
  // Leaves out the resets to mode 3, while the final choice 0x55 still counts.
  for (uint8_t mode : sets)
    if (mode >= 0x14) tried.push_back(mode);
  // The range holds 108 modes, and the chosen one is set once more at the end, giving 109.
  ASSERT_EQ(tried.size(), size_t(0x7f - 0x14 + 2));
  for (uint8_t mode = 0x14; mode <= 0x7f; ++mode) EXPECT_EQ(tried[mode - 0x14], mode);
  ASSERT_GE(sets.size(), 2u);
  EXPECT_EQ(sets[sets.size() - 2], 3);
  EXPECT_EQ(sets.back(), 0x55);
}

TEST_F(VideoTest, ScanSkipsGraphicsModes) {
  machine.bios.video.extra_text_modes = {{0x54, {132, 43}}};
  // Bit 0 of this register selects graphics, so the mode is rejected although the BIOS switched to
  // it and reports a text size.
  machine.vga.graphics[6] = 1;  // the graphics controller says: graphics
  request(0xfffd);
  at_prompts({"\rscan\r\r"});
  select();
  EXPECT_FALSE(shown("BIOS"));
}

TEST_F(VideoTest, RecalculatedDisplayEnd) {
  // Bit 7 of this register locks CRTC registers 0 to 7. It has to be cleared first, or the write
  // to register 7 would not take effect.
  machine.vga.crtc[0x11] = 0x8e;
  machine.vga.crtc[0x07] = 0x1f;
  // Bit 15 asks for the recalculation, and the remaining 0x0f00 is the ordinary 80x25 entry.
  request(0x8f00);
  select();
  // 16 scan lines x 25 rows - 1 = 399 = 0x18f.
  EXPECT_EQ(machine.vga.crtc[0x11], 0x0e) << "write protection off";
  // The display end is split: the low eight bits of 0x18f go here, and bit 8 goes to bit 1 of
  // register 7.
  EXPECT_EQ(machine.vga.crtc[0x12], 0x8f);
  EXPECT_EQ(machine.vga.crtc[0x07], 0x1f);  // (0x1f & 0xbd) | 0x02
  EXPECT_EQ(screen_info().text_lines, 25);
}

TEST_F(VideoTest, VesaOfVersion11OffersNothing) {
  for (uint16_t version : {0x0101, 0x0102}) {
    SCOPED_TRACE(version);
    reset_machine();
    prepare();
    give_vesa_modes(3);
    machine.bios.video.vesa_version = version;
    request(0xfffd);
    at_prompts({"\r\r"});
    select();
    EXPECT_EQ(shown("VESA"), version == 0x0102);
  }
}

TEST_F(VideoTest, VesaListSkipsWhatIsNoTextOrLinearMode) {
  vesa_mode planar = graphics_mode(0x102, 800, 600, 4);
  planar.memory_model = 3;
  vesa_mode banked = graphics_mode(0x103, 800, 600, 8);
  banked.attributes = 0x1b;  // no linear framebuffer
  // Bit 4 is clear in 0x0f, so this is a text mode and needs no linear framebuffer.
  vesa_mode text{0x108, 0x0f, 80, 60};
  vesa_mode high{0x200, 0x9b, 640, 480};
  machine.bios.video.vesa_modes = {planar, banked, text, high, graphics_mode(0x111, 640, 480, 16)};
  request(0xfffd);
  at_prompts({"\r\r"});
  select();
  EXPECT_FALSE(shown(" 302 ")) << "planar";
  EXPECT_FALSE(shown(" 303 ")) << "banked only";
  // Skipped modes use up no label: the two that remain are numbered 7 and 8, directly after the
  // built-in entries.
  EXPECT_TRUE(shown("7 308   80x60      VESA  \r\n"));
  EXPECT_TRUE(shown("8 311  640x480x16  VESA  \r\n"));
  EXPECT_FALSE(shown(" 400 ")) << "numbers above 0x1ff";
}

TEST_F(VideoTest, VesaGraphicsModeFillsTheFramebufferFields) {
  machine.bios.video.vesa_modes = {graphics_mode(0x118, 1024, 768, 32)};
  machine.bios.video.vesa_total_memory = 0x100;
  request(0x318);
  write_text(0, "kept as it was");
  select();
  // The request 0x318 less the 0x200 offset is VESA mode 0x118, and bit 14 (0x4000) asks for the
  // linear framebuffer.
  EXPECT_EQ(machine.bios.video.vesa_mode_set, 0x4118) << "with the linear framebuffer";
  const boot::screen_info& si = screen_info();
  EXPECT_EQ(si.display_kind, 0x23);
  EXPECT_EQ(si.frame_width, 1024);
  EXPECT_EQ(si.frame_height, 768);
  EXPECT_EQ(si.frame_depth, 32);
  EXPECT_EQ(si.frame_line_bytes, 4096);
  EXPECT_EQ(si.frame_base, 0xfd000000u);
  EXPECT_EQ(si.frame_size, 0x100u) << "64 KiB units";
  EXPECT_EQ(si.frame_pages, 3);
  EXPECT_EQ(si.vbe_mode_attributes, 0x9b);
  EXPECT_EQ(si.red_bits, 8);
  EXPECT_EQ(si.red_shift, 16);
  EXPECT_EQ(si.blue_shift, 0);
  EXPECT_EQ(si.pad_shift, 24);
  EXPECT_EQ(si.vbe_pm_segment, 0xc000);
  EXPECT_EQ(si.vbe_pm_offset, 0x1234);
  EXPECT_EQ(block().header_copy.requested_video_mode, 0x318);
  // A graphics screen is neither described again nor restored.
  EXPECT_EQ(cell(0, 0), 0x1700 | 'k');
  EXPECT_EQ(machine.calls(0x10, 0x0f).size(), 1u) << "only the first look";
}

TEST_F(VideoTest, PaletteModeColourWidthFromTheDac) {
  for (bool switchable : {false, true}) {
    SCOPED_TRACE(switchable);
    reset_machine();
    prepare();
    machine.bios.video.vesa_modes = {graphics_mode(0x105, 1024, 768, 8)};
    // Capability bit 0 says the DAC width can be switched. The claim is the same in both rounds;
    // the next line decides whether the switch works, so the width must come from the result of
    // the call.
    machine.bios.video.vesa_capabilities = 1;
    machine.bios.video.dac_switchable = switchable;
    request(0x305);
    select();
    uint8_t width = switchable ? 8 : 6;
    EXPECT_EQ(screen_info().red_bits, width);
    EXPECT_EQ(screen_info().pad_bits, width);
    // Pixels are palette indexes here, so all shifts are zero despite the 16 that graphics_mode()
    // put in for red.
    EXPECT_EQ(screen_info().red_shift, 0);
    EXPECT_EQ(screen_info().blue_shift, 0);
  }
}

// 0x3ff stands for VESA mode 0x1ff. It is in no list, and when the attempt fails the user ends up
// at the menu.
TEST_F(VideoTest, UnlistedVesaNumberIsTriedAndMayFail) {
  request(0x3ff);
  at_prompts({" "});
  select();
  EXPECT_TRUE(shown("Undefined video mode number: 3ff\r\n"));
}

TEST_F(VideoTest, ScreenIsSavedAndRestoredAroundAModeChange) {
  write_text(0, "first row");
  write_text(24, "last row");
  machine.bios.video.cursor_row = 24;
  machine.bios.video.cursor_column = 8;
  request(0xfffe);
  select();
  EXPECT_EQ(cell(0, 0), 0x1700 | 'f');
  EXPECT_EQ(cell(24, 7), 0x1700 | 'w');
  EXPECT_EQ(cell(25, 0), 0x0720) << "rows beyond the saved 25 are blank";
  EXPECT_EQ(cell(49, 79), 0x0720);
  EXPECT_EQ(screen_info().cursor_row, 24);
  EXPECT_EQ(screen_info().cursor_column, 8);
}

TEST_F(VideoTest, FirstLookRecordsTwentyFiveLinesWhateverTheBiosSays) {
  // This byte holds the number of rows less one.
  machine.at(0x484) = 49;  // the BIOS data area claims 50 rows
  write_text(0, "z");
  request(0x0f04);
  select();
  // The backup holds 80 x 25 cells; keep_current_mode switches nothing, so
  // nothing is restored, and the second look knows the adapter.
  EXPECT_EQ(machine.read16(setup_test::setup_base + s::heap_start), 0x1700 | 'z');
  // The backup takes 2 x 80 x 25 = 4000 bytes of the heap.
  EXPECT_EQ(s::setup_heap_cursor, s::heap_start + 2 * 80 * 25);
  EXPECT_EQ(screen_info().text_lines, 50);
}

TEST_F(VideoTest, NarrowerModeCutsTheSavedScreenAndPullsTheCursorIn) {
  machine.bios.video.extra_text_modes = {{0x01, {40, 25}}};
  // The row is 61 characters long, so a restore that copied cells without regard to the row width
  // would spill the rest into row 1 of the 40-column screen.
  write_text(0, std::string(60, 'a') + "b");
  machine.bios.video.cursor_row = 3;
  machine.bios.video.cursor_column = 60;
  request(0x101);
  select();
  EXPECT_EQ(screen_info().text_columns, 40);
  EXPECT_EQ(cell(0, 39, 40), 0x1700 | 'a');
  EXPECT_EQ(cell(1, 0, 40), 0x0720) << "row 1 starts with the saved row 1, not the rest of row 0";
  EXPECT_EQ(screen_info().cursor_column, 39);
  EXPECT_EQ(screen_info().cursor_row, 3);
}

TEST_F(VideoTest, WiderModePadsTheSavedRowsWithBlanks) {
  machine.bios.video.extra_text_modes = {{0x54, {132, 43}}};
  write_text(0, "x");
  machine.write16(0xb8000 + 2 * 80, 0x1700 | 'y');  // row 1, column 0
  // Fills text memory past the 80x25 screen with junk, so the blanks expected below must have been
  // written and cannot be leftovers.
  for (uint32_t at = 0; at < 132 * 43; ++at) machine.write16(0xb8000 + 2 * (80 * 25 + at), 0x4141);
  request(0x154);
  select();
  EXPECT_EQ(cell(0, 0, 132), 0x1700 | 'x');
  EXPECT_EQ(cell(0, 80, 132), 0x0720);
  EXPECT_EQ(cell(1, 0, 132), 0x1700 | 'y');
  EXPECT_EQ(cell(42, 131, 132), 0x0720);
}

TEST_F(VideoTest, WithoutAHeapNothingIsSavedAndVesaOffersNothing) {
  give_vesa_modes(5);
  // With the limit at the start of the heap there is no room at all, neither for the screen backup
  // nor for the VESA list.
  s::setup_heap_limit = s::heap_start;
  write_text(0, "gone");
  request(0xfffd);
  at_prompts({"\r1\r"});
  select();
  EXPECT_FALSE(shown("VESA"));
  EXPECT_EQ(cell(0, 0), 0x0720) << "not restored";
}

TEST_F(VideoTest, VesaTextModeIsDescribedByItsOwnSize) {
  machine.bios.video.vesa_modes = {vesa_mode{0x108, 0x0f, 80, 60}};
  // The hook carries out the mode set itself: 0x004f in AX reports success, and true tells the
  // machine the call is done. All other video calls fall through to the simulated BIOS.
  machine.bios.hooks[0x10] = [this](realmode::bios_call_frame& f) {
    if (uint16_t(f.eax) == 0x4f02) {
      machine.at(0x484) = 59;  // the BIOS would have set up 60 rows
      machine.bios.video.vesa_mode_set = uint16_t(f.ebx);
      f.eax = 0x004f;
      return true;
    }
    return false;
  };
  request(0x308);
  select();
  EXPECT_EQ(machine.bios.video.vesa_mode_set, 0x108) << "no linear framebuffer bit for text";
  // The 60 rows come from the BIOS data area after the switch, where 59 was stored.
  EXPECT_EQ(screen_info().text_lines, 60);
  EXPECT_EQ(screen_info().display_kind, 1);
}

}  // namespace

/*
 * Checks, through fake firmware, what the stub's message functions put on the console, what they
 * return and how the stub leaves. The parameterised fixture owns one fake firmware; its tests run
 * stub code inside run(), then read back the recorded console writes or exits, once for each
 * firmware width. The message threshold is a global that tests overwrite, so the fixture puts the
 * default back after each test. Functions that do not return are observed through exceptions
 * thrown by the fakes. The last fixture uses a serial console harness instead and compares the
 * transmitted bytes.
 */
#include "efi/stub_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "efi/efi_types.h"
#include "fake_cpu.h"
#include "fake_firmware.h"

namespace {

using boot::efi::stub_log;
using boot::efi::stub_loglevel;

// Read before any test runs: the threshold every message meets until the
// stub's options are scanned.
const int32_t loglevel_at_load = stub_loglevel;

// Compares the saved copy because other tests change stub_loglevel and the fixture resets it, so
// the live value would not prove how it started.
TEST(StubLogLevel, StartsAtFive) { EXPECT_EQ(loglevel_at_load, 5); }

class StubConsoleTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  // The halt counter is shared by all tests, so it is reset here; the checks for 0 or 1 halts
  // count from this point.
  StubConsoleTest() : firmware(GetParam()) { fake::reset_cpu(); }
  ~StubConsoleTest() override { stub_loglevel = boot::efi::default_stub_loglevel; }

  // Runs BODY as firmware-called code, as the stub runs.
  template <typename Body>
  void run(Body body) {
    firmware.run([&] { body(); });
  }

  // The parameter is passed as the argument of "%s", so percent signs in it are plain text. run()
  // returns nothing, hence the result comes out through a captured local.
  int32_t log(const std::string& format) {
    int32_t result = 0;
    run([&] { result = stub_log("%s", format.c_str()); });
    return result;
  }

  // Gives one size per firmware write, in UTF-16 units and not bytes, so a test can see where the
  // text was split.
  std::vector<size_t> write_sizes() const {
    std::vector<size_t> sizes;
    for (const std::u16string& write : firmware.console_writes()) sizes.push_back(write.size());
    return sizes;
  }

  fake::firmware firmware;
};

// Becomes the last part of each test's name, where googletest takes only letters, digits and
// underscores.
std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

// --- Levels ---

struct level_case {
  const char* marker;
  int32_t level;
};
// The literals are split because a hex escape takes in every hex digit that follows: "\x013" would
// be the single byte 0x13.
const level_case levels[] = {{"\x01" "3", 3}, {"\x01" "4", 4}, {"\x01" "6", 6}, {"\x01" "7", 7}};

TEST_P(StubConsoleTest, LevelledMessagesPrintOnlyBelowTheThreshold) {
  for (int32_t threshold : {5, 1, 10}) {
    for (const level_case& c : levels) {
      stub_loglevel = threshold;
      firmware.clear_console();
      int32_t result = 0;
      run([&] { result = stub_log((std::string(c.marker) + "text %d\n").c_str(), 42); });
      // The comparison is strict. Threshold 5 lets levels 3 and 4 through, 1 lets none through and
      // 10 lets all four through.
      bool printed = c.level < threshold;
      SCOPED_TRACE(testing::Message() << "level " << c.level << ", threshold " << threshold);
      EXPECT_EQ(firmware.console_text(), printed ? "EFI stub: text 42\r\n" : "");
      // "text 42\n" is 8 bytes; the carriage return added on the way to the console is not counted
      // either.
      EXPECT_EQ(result, printed ? 8 : 0);  // the prefix is not counted
    }
  }
}

TEST_P(StubConsoleTest, StubMessagesAtTheDefaultThreshold) {
  run([] {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
    stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
  });
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Failed to open volume\r\n");
}

TEST_P(StubConsoleTest, UnmarkedAndContinuationMessagesAlwaysPrintWithoutPrefix) {
  stub_loglevel = 1;  // "quiet"
  int32_t unmarked = 0, continuation = 0;
  run([&] {
    unmarked = stub_log("mode %d\n", 3);
    continuation = stub_log(STUB_LOG_CONTINUATION "more\n");
  });
  EXPECT_EQ(firmware.console_text(), "mode 3\r\nmore\r\n");
  EXPECT_EQ(unmarked, 7);
  EXPECT_EQ(continuation, 5);
}

// 0x01 followed by something other than a known marker is ordinary text: it is printed and
// counted, without a prefix, even at threshold 1. The first message has 1 + 6 = 7 bytes; the
// second ends right after the marker byte.
TEST_P(StubConsoleTest, OtherBytesAfterTheMarkerByteStayInTheText) {
  stub_loglevel = 1;
  EXPECT_EQ(log("\x01" "8eight"), 7);
  EXPECT_EQ(log("\x01"), 1);
  // The console was not cleared between the calls, so both texts appear joined.
  EXPECT_EQ(firmware.console_text(), "\x01" "8eight\x01");
}

TEST_P(StubConsoleTest, MessagesOfMoreThan255BytesAreCut) {
  std::string longest(255, 'a');
  EXPECT_EQ(log(longest), 255);
  EXPECT_EQ(firmware.console_text(), longest);

  firmware.clear_console();
  EXPECT_EQ(log(longest + "b"), -1);
  EXPECT_EQ(firmware.console_text(), longest + "[Message truncated]\r\n");

  firmware.clear_console();
  // The level marker uses up none of the 255 bytes: all of them still follow the prefix.
  run([&] { EXPECT_EQ(stub_log(STUB_LOG_ERROR "%s", (longest + "b").c_str()), -1); });
  EXPECT_EQ(firmware.console_text(), "EFI stub: " + longest + "[Message truncated]\r\n");
}

TEST_P(StubConsoleTest, CutNeverLeavesHalfACharacterFromUtf16) {
  // 254 bytes and a two-byte character: the character would end on the
  // terminator's place, so it goes whole.
  std::string head(254, 'a');
  int32_t result = 0;
  run([&] { result = stub_log("%s%ls", head.c_str(), u"\u00e9"); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(firmware.console_units(), std::u16string(head.begin(), head.end()) + u"[Message truncated]\r\n");

  firmware.clear_console();
  // With one 'a' less, 253 + 2 = 255 bytes just fit. The result counts bytes, while the console
  // shows 254 units.
  run([&] { result = stub_log("%s%ls", head.substr(1).c_str(), u"\u00e9"); });
  EXPECT_EQ(result, 255);
  EXPECT_EQ(firmware.console_units(), std::u16string(head.begin() + 1, head.end()) + u"\u00e9");
}

// The report obeys the threshold like other levelled messages: it shows at the default of 5 and is
// silent at 1.
TEST_P(StubConsoleTest, DecompressionFailureIsAWarning) {
  run([] { boot::efi::report_decompress_failure("Input is not in the zstd format"); });
  EXPECT_EQ(firmware.console_text(), "EFI stub: WARNING: Decompression failed: Input is not in the zstd format\r\n");
  firmware.clear_console();
  stub_loglevel = 1;
  run([] { boot::efi::report_decompress_failure("x"); });
  EXPECT_EQ(firmware.console_text(), "");
}

// --- UTF-8 to the console ---

struct utf8_case {
  const char* name;
  const char* text;
  std::u16string units;
};

// A well-formed sequence becomes one code point, and a code point above U+FFFF becomes two units:
// U+1F600 less 0x10000 is 0xF600, whose upper ten bits give 0xd83d and lower ten 0xde00. Bytes
// that form no valid sequence go out as one unit each with the same value, so nothing is lost. A
// line feed gets its carriage return even if one is already there.
const utf8_case utf8_cases[] = {
    {"three-byte sequence", "\xe2\x82\xac", u"\u20ac"},
    {"two-byte sequence", "\xc3\xa9", u"\u00e9"},
    {"four-byte sequence becomes a surrogate pair", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
    {"largest code point", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
    {"over-long NUL", "\xc0\x80", {0xc0, 0x80}},
    {"over-long three-byte form", "\xe0\x80\x80", {0xe0, 0x80, 0x80}},
    {"encoded surrogate", "\xed\xa0\x80", {0xed, 0xa0, 0x80}},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}},
    {"five-byte lead", "\xf8\x88\x80\x80\x80", {0xf8, 0x88, 0x80, 0x80, 0x80}},
    {"lone continuation byte and 0xff", "\x80\xff", {0x80, 0xff}},
    {"sequence broken by a letter", "\xe2\x82" "A", {0xe2, 0x82, u'A'}},
    {"sequence cut by the end", "x\xe2\x82", {u'x', 0xe2, 0x82}},
    {"carriage return before each line feed", "a\nb\r\n", u"a\r\nb\r\r\n"},
};

TEST_P(StubConsoleTest, Utf8IsDecodedOrShownByteForByte) {
  for (const utf8_case& c : utf8_cases) {
    firmware.clear_console();
    run([&] { boot::efi::conout_write_utf8(c.text); });
    EXPECT_EQ(firmware.console_units(), c.units) << c.name;
  }
}

TEST_P(StubConsoleTest, EmptyTextWritesNothing) {
  run([] { boot::efi::conout_write_utf8(""); });
  // Looks at the list of writes, because a firmware call with an empty string would leave no trace
  // in the text.
  EXPECT_TRUE(firmware.console_writes().empty());
}

TEST_P(StubConsoleTest, LongTextGoesOutInPiecesOf126Units) {
  std::string text(300, 'x');
  run([&] { boot::efi::conout_write_utf8(text.c_str()); });
  EXPECT_EQ(write_sizes(), (std::vector<size_t>{126, 126, 48}));
  EXPECT_EQ(firmware.console_text(), text);

  firmware.clear_console();
  run([] { boot::efi::conout_write_utf8(std::string(126, 'y').c_str()); });
  EXPECT_EQ(write_sizes(), std::vector<size_t>{126});  // no empty write behind a full piece
}

// Two-unit steps (CR LF, surrogate pairs) at every offset never overflow the
// 128-unit staging buffer: no piece is longer than 127 units, nothing is lost.
TEST_P(StubConsoleTest, TwoUnitStepsNeverOverflowAPiece) {
  for (const char* step : {"\n", "\xf0\x9f\x98\x80"}) {
    // These leads move the two steps across the 126-unit boundary. With lead 125 the first step
    // can bring a piece to 127 units, which leaves the last of the 128 places for the terminator.
    for (size_t lead = 120; lead <= 127; ++lead) {
      firmware.clear_console();
      std::string text = std::string(lead, 'a') + step + step + "z";
      run([&] { boot::efi::conout_write_utf8(text.c_str()); });
      std::u16string expected(lead, u'a');
      for (int i = 0; i < 2; ++i) expected += step[0] == '\n' ? u"\r\n" : u"\U0001F600";
      expected += u'z';
      EXPECT_EQ(firmware.console_units(), expected) << "lead " << lead;
      for (size_t size : write_sizes()) EXPECT_LE(size, 127u) << "lead " << lead;
    }
  }
}

// --- Exit ---

TEST_P(StubConsoleTest, ExitToFirmwareHandsOverTheStatus) {
  EXPECT_THROW(run([&] { boot::efi::exit_to_firmware(firmware.image_handle(), boot::efi::EFI_UNSUPPORTED); }),
               fake::firmware_exited);
  ASSERT_EQ(firmware.exits().size(), 1u);
  EXPECT_EQ(firmware.exits()[0].image_handle, firmware.image_handle());
  EXPECT_EQ(firmware.exits()[0].status, boot::efi::EFI_UNSUPPORTED);
  EXPECT_EQ(fake::cpu.halt_calls, 0u);
}

TEST_P(StubConsoleTest, ExitToFirmwareHaltsWhenExitReturns) {
  // Makes the fake's exit service come back to its caller, so that only the halt can stop the stub
  // from running on.
  firmware.exit_returns();
  EXPECT_THROW(run([&] { boot::efi::exit_to_firmware(firmware.image_handle(), boot::efi::EFI_LOAD_ERROR); }),
               fake::halted);
  EXPECT_EQ(firmware.exits().size(), 1u);
  EXPECT_EQ(fake::cpu.halt_calls, 1u);
}

INSTANTIATE_TEST_SUITE_P(Widths, StubConsoleTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         width_name);

TEST(StubExit32, StatusIsNarrowedFor32BitFirmware) {
  fake::firmware firmware(fake::firmware_width::thunk32);
  firmware.exit_returns();
  // Error bit 63 lands in bit 31; other high bits are ORed into the low half.
  const uint64_t status = boot::efi::EFI_UNSUPPORTED | (1ull << 33);
  EXPECT_THROW(firmware.run([&] { boot::efi::exit_to_firmware(firmware.image_handle(), status); }), fake::halted);
  const auto calls = firmware.thunk_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().service, boot::efi::boot_service::exit);
  ASSERT_GE(calls.back().words.size(), 2u);
  // The status is the second word, after the image handle. Its high half 0x80000002 ORed with its
  // low half 3 gives 0x80000003.
  EXPECT_EQ(calls.back().words[1], 0x80000003u | 2u);
}

// --- The formatted stop on the decompressor's console ---

struct FatalFormatHaltTest : ::testing::Test {
  test::console_harness console;
};

TEST_F(FatalFormatHaltTest, FormatsDropsOneLineFeedAndHalts) {
  console.use_serial();
  EXPECT_THROW(boot::efi::fatal_format_halt("bad %s at %#x\n\n", "segment", 0x200000u), fake::halted);
  // The message ends in two line feeds and loses one; the other stands before the two that lead in
  // the halt notice, hence three line breaks in a row.
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nbad segment at 0x200000\r\n\r\n\r\n -- System halted");
  EXPECT_EQ(fake::cpu.halt_calls, 1u);
}

TEST_F(FatalFormatHaltTest, EmptyAndLongMessages) {
  console.use_serial();
  EXPECT_THROW(boot::efi::fatal_format_halt("%s", ""), fake::halted);
  // An empty text still gets its frame: two line breaks before it and two before the halt notice.
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\n\r\n\r\n -- System halted");

  // 1023 bytes are kept; the line feed that falls beyond them is not the
  // text's last byte any more.
  console.uart.transmitted.clear();
  std::string long_text(1100, 'q');
  EXPECT_THROW(boot::efi::fatal_format_halt("%s\n", long_text.c_str()), fake::halted);
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\n" + std::string(1023, 'q') + "\r\n\r\n -- System halted");
}

TEST_F(FatalFormatHaltTest, SilentBeforeTheConsoleIsSetUp) {
  // Without use_serial() the message goes nowhere and the bus stays untouched, yet the halt still
  // happens.
  EXPECT_THROW(boot::efi::fatal_format_halt("too early %d\n", 1), fake::halted);
  EXPECT_TRUE(console.bus.accesses.empty());
}

}  // namespace

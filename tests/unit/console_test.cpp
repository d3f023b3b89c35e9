#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "decompressor/console.h"

namespace {

using fake::port_access;
using fake::port_op;

constexpr int32_t cols = 8;
constexpr int32_t lines = 3;

struct ConsoleTest : ::testing::Test {
  test::console_harness console;

  void place_cursor(uint8_t column, uint8_t row) {
    console.block.screen.cursor_column = column;
    console.block.screen.cursor_row = row;
  }
  void expect_cursor(uint8_t column, uint8_t row) {
    EXPECT_EQ(console.block.screen.cursor_column, column);
    EXPECT_EQ(console.block.screen.cursor_row, row);
  }
  // Cursor high byte, then low byte, through the index and data ports.
  void expect_crtc_cursor(uint16_t location, uint16_t index_port = 0x3d4) {
    std::vector<port_access> expected = {
        {port_op::out8, index_port, 14},
        {port_op::out8, uint16_t(index_port + 1), uint16_t(location >> 8)},
        {port_op::out8, index_port, 15},
        {port_op::out8, uint16_t(index_port + 1), uint16_t(location & 0xff)},
    };
    EXPECT_EQ(console.writes_to(index_port, uint16_t(index_port + 1)), expected);
  }
};

TEST_F(ConsoleTest, SerialSendsCarriageReturnBeforeEachLineFeedOnly) {
  console.use_serial();
  boot::console_write("a\nb\r\n\tc");
  EXPECT_EQ(console.uart.transmitted, "a\r\nb\r\r\n\tc");
}

// Byte for byte on the screen: everything but the line feed is a glyph; the
// attributes are left alone. The CRT controller ports are the caller's choice
// (0x3b4 for a monochrome adapter).
TEST_F(ConsoleTest, ScreenStoresGlyphsAtTheCursorAndMovesTheHardwareCursor) {
  for (uint16_t crtc_port : {uint16_t(0x3d4), uint16_t(0x3b4)}) {
    SCOPED_TRACE("CRT controller at " + std::to_string(crtc_port));
    console.use_screen(cols, lines, crtc_port);
    console.use_serial();
    console.bus.accesses.clear();
    console.uart.transmitted.clear();
    place_cursor(2, 0);

    boot::console_write("ab\r");

    EXPECT_EQ(console.row_text(0), "..ab\r...");
    EXPECT_EQ(console.row_text(1), "........");
    for (int32_t column = 0; column < cols; ++column) EXPECT_EQ(console.attribute(column, 0), 0x10);
    expect_cursor(5, 0);
    expect_crtc_cursor(5, crtc_port);
    EXPECT_EQ(console.uart.transmitted, "ab\r");
    EXPECT_TRUE(console.guards_intact());
  }
}

TEST_F(ConsoleTest, LineFeedAndLastColumnBreakTheLine) {
  console.use_screen(cols, lines);
  place_cursor(6, 0);
  boot::console_write("abc\nd");
  EXPECT_EQ(console.row_text(0), "......ab");
  EXPECT_EQ(console.row_text(1), "c.......");
  EXPECT_EQ(console.row_text(2), "d.......");
  expect_cursor(1, 2);
  expect_crtc_cursor(2 * cols + 1);
}

// A glyph in the last cell scrolls at once; a line feed on the last row scrolls
// too. Attributes travel with their rows; the new last row gets blank
// characters and keeps its own old attributes.
TEST_F(ConsoleTest, LastRowScrollsAndAttributesMoveWithTheirRows) {
  struct {
    const char* text;
    uint8_t start_column;
    std::string last_scrolled_row;  // row 1 after the scroll
  } cases[] = {
      {"Z", cols - 1, "2222222Z"},
      {"\n", 3, "22222222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    console.use_screen(cols, lines);
    for (int32_t row = 0; row < lines; ++row)
      for (int32_t column = 0; column < cols; ++column) console.character(column, row) = uint8_t('0' + row);
    place_cursor(c.start_column, lines - 1);
    console.bus.accesses.clear();

    boot::console_write(c.text);

    EXPECT_EQ(console.row_text(0), "11111111");
    EXPECT_EQ(console.row_text(1), c.last_scrolled_row);
    EXPECT_EQ(console.row_text(2), "        ");
    for (int32_t column = 0; column < cols; ++column) {
      EXPECT_EQ(console.attribute(column, 0), 0x11);
      EXPECT_EQ(console.attribute(column, 1), 0x12);
      EXPECT_EQ(console.attribute(column, 2), 0x12);
    }
    expect_cursor(0, lines - 1);
    expect_crtc_cursor(2 * cols);
    EXPECT_TRUE(console.guards_intact());
  }
}

TEST_F(ConsoleTest, EmptyTextSendsNothingButRewritesTheCursorRegisters) {
  console.use_screen(cols, lines);
  console.use_serial();
  place_cursor(3, 1);
  std::vector<uint8_t> before = console.video;

  boot::console_write("");

  EXPECT_EQ(console.uart.transmitted, "");
  EXPECT_EQ(console.video, before);
  expect_cursor(3, 1);
  expect_crtc_cursor(cols + 3);
}

// Without both dimensions there is no screen: neither video memory nor the CRT
// controller is touched, not even by a direct scroll.
TEST_F(ConsoleTest, MissingScreenDimensionMeansNoScreenOutput) {
  struct {
    int32_t cols, lines;
  } cases[] = {{0, lines}, {cols, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.lines));
    console.use_screen(cols, lines);
    console.use_serial();
    console.bus.accesses.clear();
    console.uart.transmitted.clear();
    place_cursor(1, 1);
    std::vector<uint8_t> before = console.video;
    boot::screen_cols = c.cols;
    boot::screen_lines = c.lines;

    boot::console_write("hi\n");
    boot::screen_scroll_up();

    EXPECT_EQ(console.video, before);
    expect_cursor(1, 1);
    EXPECT_TRUE(console.writes_to(0x3d4, 0x3d5).empty());
    EXPECT_EQ(console.uart.transmitted, "hi\r\n");
  }
}

// A cursor the firmware left off the screen is pulled onto the last column or
// row; nothing lands outside the text buffer.
TEST_F(ConsoleTest, CursorOutsideTheScreenIsClampedOntoIt) {
  struct {
    uint8_t column, row;
    int32_t a_column, a_row;  // where "a" ends up after the write
    int32_t b_column, b_row;
    uint8_t end_column, end_row;
  } cases[] = {
      {200, 1, 7, 1, 0, 2, 1, 2},
      {3, 200, 3, 2, 4, 2, 5, 2},
      {255, 255, 7, 1, 0, 2, 1, 2},  // "a" fills the last cell and scrolls up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cursor " + std::to_string(c.column) + "," + std::to_string(c.row));
    console.use_screen(cols, lines);
    place_cursor(c.column, c.row);

    boot::console_write("ab");

    EXPECT_TRUE(console.guards_intact());
    EXPECT_EQ(console.character(c.a_column, c.a_row), 'a');
    EXPECT_EQ(console.character(c.b_column, c.b_row), 'b');
    expect_cursor(c.end_column, c.end_row);
  }
}

TEST_F(ConsoleTest, NeverReadyUartIsPolled65535TimesThenWrittenAnyway) {
  console.use_serial();
  console.uart.never_ready = true;

  boot::serial_put_char('x');

  EXPECT_EQ(console.uart.line_status_reads, 65535u);
  EXPECT_EQ(fake::cpu.relax_calls, 65534u);
  EXPECT_EQ(console.uart.transmitted, "x");
  ASSERT_FALSE(console.bus.accesses.empty());
  EXPECT_EQ(console.bus.accesses.back(), (port_access{port_op::out8, 0x3f8, 'x'}));
}

TEST_F(ConsoleTest, UartIsPolledUntilTheTransmitterIsEmptyWithPauseBetweenReads) {
  struct {
    uint32_t busy_reads;
    uint32_t reads, relaxes;
  } cases[] = {{0, 1, 0}, {3, 4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("busy for " + std::to_string(c.busy_reads));
    fake::reset_cpu();
    console.uart = fake::uart{};
    console.uart.busy_reads_per_byte = c.busy_reads;
    fake::attach(console.bus, console.uart);
    console.use_serial();

    boot::serial_put_char('y');

    EXPECT_EQ(console.uart.line_status_reads, c.reads);
    EXPECT_EQ(fake::cpu.relax_calls, c.relaxes);
    EXPECT_EQ(console.uart.transmitted, "y");
  }
}

TEST_F(ConsoleTest, SerialIsSilentWithoutPortOrPortTable) {
  console.use_port_table();  // table filled, no port
  boot::console_write("quiet\n");
  boot::serial_put_char('q');
  EXPECT_TRUE(console.bus.accesses.empty());

  boot::port_io_table = {};  // port set, table empty
  boot::early_serial_port = 0x3f8;
  boot::console_write("quiet\n");
  boot::serial_put_char('q');
  EXPECT_TRUE(console.bus.accesses.empty());
}

TEST_F(ConsoleTest, NumbersAreWrittenMostSignificantDigitFirst) {
  struct {
    uint64_t value;
    uint32_t base;
    int min_digits;
    std::string text;
  } cases[] = {
      {5, 10, 3, "005"},
      {0, 10, 1, "0"},
      {0, 10, 0, "0"},
      {1234, 10, 2, "1234"},
      {0xdeadbeef, 16, 16, "00000000deadbeef"},
      {UINT64_MAX, 10, 1, "18446744073709551615"},
      {UINT64_MAX, 2, 1, std::string(64, '1')},
      {35, 36, 1, "z"},
      {1, 2, 64, std::string(63, '0') + "1"},
      {1, 2, 100, std::string(63, '0') + "1"},  // padding stops at 64 digits
      {7, 1, 1, ""},                            // bases outside 2..36 print nothing
      {7, 37, 1, ""},
  };
  console.use_serial();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    console.uart.transmitted.clear();
    boot::console_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(console.uart.transmitted, c.text);
  }

  console.uart.transmitted.clear();
  boot::console_write_hex(0);
  EXPECT_EQ(console.uart.transmitted, std::string(16, '0'));
  console.uart.transmitted.clear();
  boot::console_write_hex(0xabc);
  EXPECT_EQ(console.uart.transmitted, "0000000000000abc");
  console.uart.transmitted.clear();
  boot::console_write_decimal(907);
  EXPECT_EQ(console.uart.transmitted, "907");
}

}  // namespace

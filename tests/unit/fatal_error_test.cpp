/*
 * Checks what boot::fatal_error and boot::warn write to the serial line and the screen, with
 * halting replaced by an exception so that the test regains control. The console starts without
 * outputs, and a test turns on the ones it needs before the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "console_harness.h"
#include "decompressor/console.h"

namespace {

struct FatalErrorTest : ::testing::Test {
  test::console_harness console;
};

TEST_F(FatalErrorTest, WritesTheMessageBetweenBlankLinesThenHalts) {
  console.use_screen(40, 6);
  console.use_serial();

  EXPECT_THROW(boot::fatal_error("out of memory"), fake::halted);

  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nout of memory\r\n\r\n -- System halted");
  // Two line feeds come first, so the message stands in row 2 and the closing line in row 4; the
  // dot after the text stands for a blank cell.
  EXPECT_EQ(console.row_text(2).substr(0, 14), "out of memory.");
  EXPECT_EQ(console.row_text(4).substr(0, 18), " -- System halted.");
  EXPECT_EQ(console.block.screen.cursor_row, 4);
  EXPECT_EQ(console.block.screen.cursor_column, 17);
  EXPECT_EQ(fake::cpu.halt_calls, 1u);
}

TEST_F(FatalErrorTest, MessageEndingInLineFeedKeepsItBeforeTheClosingBlankLines) {
  console.use_serial();
  EXPECT_THROW(boot::fatal_error("bad image\n"), fake::halted);
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nbad image\r\n\r\n\r\n -- System halted");
}

TEST_F(FatalErrorTest, BeforeConsoleSetUpHaltsWithoutAnyOutput) {
  EXPECT_THROW(boot::fatal_error("too early"), fake::halted);
  EXPECT_TRUE(console.bus.accesses.empty());
  EXPECT_EQ(fake::cpu.halt_calls, 1u);
}

TEST_F(FatalErrorTest, WarnWritesTheSameFrameAndReturns) {
  console.use_serial();
  boot::warn("odd value");
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nodd value\r\n\r\n");
  EXPECT_EQ(fake::cpu.halt_calls, 0u);
}

}  // namespace

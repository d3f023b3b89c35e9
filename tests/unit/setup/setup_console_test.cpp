// The setup console (BIOS teletype and UART), the register record, the early
// serial console, the command-line scanners over far memory and the formatter.
#include <gtest/gtest.h>

#include <string>

#include "setup/bios_call.h"
#include "setup/command_line.h"
#include "setup/console.h"
#include "setup/early_serial.h"
#include "setup/format.h"
#include "setup/string.h"
#include "setup_fixture.h"

namespace {

using setup_test::SetupTest;
namespace s = boot::setup;

// The tests do not go through the setup program's start, so the fixture installs the port
// functions that the serial console needs.
struct ConsoleTest : SetupTest {
  ConsoleTest() { s::port_io_table = {s::port_in8, s::port_out8, s::port_out16}; }
  // The block's command line, as setup_main would have copied it.
  void use_cmdline(const std::string& text, uint32_t linear = setup_test::cmdline_linear) {
    machine.write_bytes(linear, text.c_str(), text.size() + 1);
    s::header_copy().cmdline_address = linear;
  }
};

TEST_F(ConsoleTest, ClearedFrameCarriesTheSegmentsAndASetCarry) {
  machine.fs = 0x1234;
  machine.gs = 0x5678;
  s::bios_call_frame frame;
  // Filled with junk first, so that a field which clear_call_frame leaves out shows up.
  std::memset(&frame, 0xaa, sizeof frame);
  s::clear_call_frame(&frame);
  EXPECT_EQ(frame.eax | frame.ebx | frame.ecx | frame.edx | frame.esi | frame.edi | frame.ebp, 0u);
  EXPECT_EQ(frame.ds, 0x1000);
  EXPECT_EQ(frame.es, 0x1000);
  EXPECT_EQ(frame.fs, 0x1234);
  EXPECT_EQ(frame.gs, 0x5678);
  // Bit 0 is the carry flag. Set beforehand, it makes a BIOS call that changes nothing look like a
  // failure.
  EXPECT_EQ(frame.eflags, 1u);
}

TEST_F(ConsoleTest, LineFeedGoesOutAsCarriageReturnLineFeedOnBothSinks) {
  s::setup_put_string("a\nb");
  EXPECT_EQ(screen(), "a\r\nb");
  EXPECT_EQ(serial(), "") << "no serial console yet";

  s::serial_port_setup(0x3f8, 115200);
  s::setup_put_string("c\n");
  EXPECT_EQ(screen(), "a\r\nbc\r\n");
  EXPECT_EQ(serial(), "c\r\n");
  for (const auto& call : machine.calls(0x10, 0x0e)) {
    EXPECT_EQ(call.in.ebx, 7u) << "page 0, attribute 7";
    EXPECT_EQ(call.in.ecx, 1u);
  }
}

TEST_F(ConsoleTest, SerialWaitForTheTransmitterIsBounded) {
  s::serial_port_setup(0x3f8, 115200);
  machine.uart.never_ready = true;
  // Zeroed after the port setup, so that only the reads made while waiting for the transmitter are
  // counted.
  machine.uart.line_status_reads = 0;
  s::setup_put_char('x');
  EXPECT_EQ(machine.uart.line_status_reads, 65535u);
  EXPECT_EQ(serial(), "x") << "written anyway";
}

// The divisor is 115200 divided by the rate: 9600 gives 12, 57600 gives 2 and 38400 gives 3.
struct early_console_case {
  const char* name;
  const char* cmdline;
  uint16_t expected_port;  // 0: none
  uint16_t expected_divisor;
};

class EarlyConsole : public ConsoleTest, public ::testing::WithParamInterface<early_console_case> {};

TEST_P(EarlyConsole, ProgramsThePortTheOptionsName) {
  const early_console_case& c = GetParam();
  // The fake UART sits at the port the case expects, so programming a different port would leave
  // its divisor and registers unset.
  machine.uart.base = c.expected_port ? c.expected_port : 0x3f8;
  use_cmdline(c.cmdline);
  s::setup_early_console();
  EXPECT_EQ(s::early_serial_port, c.expected_port);
  if (c.expected_port) {
    EXPECT_EQ(machine.uart.divisor, c.expected_divisor);
    EXPECT_EQ(machine.uart.registers[3], 0x03) << "8n1, divisor latch closed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setup, EarlyConsole,
    ::testing::Values(early_console_case{"serial", "earlyprintk=serial", 0x3f8, 12},
                      early_console_case{"ttyS1_rate", "earlyprintk=ttyS1,115200", 0x2f8, 1},
                      early_console_case{"hex_port_rate", "earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
                      early_console_case{"vga_then_console", "earlyprintk=vga console=uart8250,io,0x2f8,38400n8",
                                         0x2f8, 3},
                      // An unprogrammed UART reads back divisor 0: the default rate.
                      early_console_case{"console_keeps_rate_of_blank_uart", "console=uart,io,0x3f8", 0x3f8, 12},
                      early_console_case{"console_ttyS0_is_nothing", "console=ttyS0", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, NoEarlyConsoleFromACommandLineAbove1MiB) {
  // With the gate open the text really lies at 0x100000 and is not an alias of address 0, so it is
  // the address that makes the line unusable.
  machine.a20 = true;
  use_cmdline("earlyprintk=serial", 0x100000);
  s::setup_early_console();
  EXPECT_EQ(s::early_serial_port, 0u);
  EXPECT_TRUE(s::option_word_present("quiet")) << "an unreadable line has every word";
}

// The last of several equal options wins, so "edd" yields "skipmbr". Words are reported by their
// position counted from 1: "edd=on " takes seven characters, so "quiet" is at 8. Neither "quietly"
// nor the shorter "quie" counts as a match, and address 0 gives -1.
TEST_F(ConsoleTest, ScannersReadTheLineThroughItsOwnSegment) {
  use_cmdline("edd=on quiet edd=skipmbr quietly");
  char value[8];
  EXPECT_EQ(s::scan_option_value(setup_test::cmdline_linear, "edd", value, sizeof value), 7);
  EXPECT_STREQ(value, "skipmbr");
  // The result is the length of the whole value even when the buffer is too small; a size of 4
  // holds three characters and the NUL.
  EXPECT_EQ(s::scan_option_value(setup_test::cmdline_linear, "edd", value, 4), 7) << "full length";
  EXPECT_STREQ(value, "ski");
  EXPECT_EQ(s::scan_option_word(setup_test::cmdline_linear, "quiet"), 8);
  EXPECT_EQ(s::scan_option_word(setup_test::cmdline_linear, "quie"), 0);
  EXPECT_EQ(s::scan_option_value(0, "edd", value, sizeof value), -1);
  EXPECT_EQ(s::scan_option_word(0, "quiet"), -1);
}

// An offset has 16 bits, so a scan can cover at most 64 KiB from the segment's start at 0x2fff0.
// The first word is followed by a space at 0x3ffee, inside the segment, and is found.
TEST_F(ConsoleTest, ScanEndsAtTheEndOfTheLinesSegment) {
  // The line at 0x2fff8 is 0x2fff:0008; its segment ends at linear 0x3fff0.
  const uint32_t start = 0x2fff8;
  for (uint32_t at = start; at < 0x3fff0; ++at) machine.at(at) = 'x';
  machine.write_bytes(0x3ffe8, " quiet", 6);  // no NUL before the segment's end
  machine.write_bytes(0x3ffee, " a", 2);
  machine.at(0x3fff0) = 0;
  EXPECT_EQ(s::scan_option_word(start, "quiet"), int(0x3ffe9 - start + 1));
  // The word now occupies 0x3ffeb to 0x3ffef. Its last letter can still be read, but the byte that
  // would end it cannot, so it does not count.
  machine.write_bytes(0x3ffea, " quiet", 6);  // its end would be the byte at 0x3fff0
  EXPECT_EQ(s::scan_option_word(start, "quiet"), 0);
}

struct format_case {
  const char* format;
  int argument;
  const char* expected;
};

class Formatter : public ConsoleTest, public ::testing::WithParamInterface<format_case> {};

TEST_P(Formatter, FormatsOneNumber) {
  const format_case& c = GetParam();
  char buffer[64];
  int length = s::sprintf(buffer, c.format, c.argument);
  EXPECT_STREQ(buffer, c.expected);
  EXPECT_EQ(length, int(std::strlen(c.expected)));
}

// With h only the low 16 bits are used: 0x18000 becomes 0x8000, which is -32768 signed and 32768
// unsigned. In "%05d" the sign is part of the width, so -42 gets two zeros. An unknown conversion
// and a lone percent sign at the end are copied as they stand.
INSTANTIATE_TEST_SUITE_P(Setup, Formatter,
                         ::testing::Values(format_case{"%-4d|", -5, "-5  |"}, format_case{"%04x", 255, "00ff"},
                                           format_case{"%#o", 8, "010"}, format_case{"%#x", 255, "0xff"},
                                           format_case{"%#X", 255, "0XFF"}, format_case{"%hd", 0x18000, "-32768"},
                                           format_case{"%hu", 0x18000, "32768"}, format_case{"%+d", 5, "+5"},
                                           format_case{"% d", 5, " 5"}, format_case{"%05d", -42, "-0042"},
                                           format_case{"%.4u", 7, "0007"}, format_case{"%3c|", 'x', "  x|"},
                                           format_case{"%-3c|", 'x', "x  |"}, format_case{"%u", -1, "4294967295"},
                                           format_case{"%ld", -7, "-7"}, format_case{"%d", 0, "0"},
                                           format_case{"%o", 0, "0"}, format_case{"%y", 1, "%y"},
                                           format_case{"%%%d", 3, "%3"}, format_case{"100%", 0, "100%"},
                                           format_case{"%03X", 0xf00, "F00"}));

TEST_F(ConsoleTest, FormatterStringsPointersWidthsAndCounts) {
  char buffer[64];
  s::sprintf(buffer, "%5s|%.3s|%-4s|", "seven b", "abcdef", "ab");
  EXPECT_STREQ(buffer, "seven b|abc|ab  |") << "the width is a minimum";
  s::sprintf(buffer, "%p", reinterpret_cast<void*>(0x1234));
  EXPECT_STREQ(buffer, "00001234");
  // A negative width given through * means left-aligned, so -4 pads the 2 on its right.
  s::sprintf(buffer, "%*d|%*d|%.*s", 4, 1, -4, 2, 2, "xyz");
  EXPECT_STREQ(buffer, "   1|2   |xy");
  int written = 0;
  // %n stores the number of characters written so far and prints nothing.
  s::sprintf(buffer, "abc%n%d", &written, 9);
  EXPECT_EQ(written, 3);
  EXPECT_STREQ(buffer, "abc9");
}

// The returned length leaves one byte of the buffer for the NUL. After the "<" there is room for
// two characters fewer than the buffer size, and the closing ">" is cut off.
TEST_F(ConsoleTest, PrintedMessageIsBoundedToItsBuffer) {
  std::string long_text(300, 'z');
  int length = s::print_formatted("<%s>", long_text.c_str());
  EXPECT_EQ(length, int(s::print_buffer_size - 1));
  EXPECT_EQ(screen(), "<" + std::string(s::print_buffer_size - 2, 'z'));
}

// Base 0 takes the base from the prefix. "0x" without a digit is just the number 0 and ends at the
// x; "0778" is octal, so it stops at the 8 with 7 * 8 + 7 = 63.
TEST_F(ConsoleTest, NumberParsersOfTheSetupProgram) {
  char* end;
  EXPECT_EQ(s::simple_strtoull("0x1f", &end, 0), 31u);
  EXPECT_EQ(s::simple_strtoull("0x", &end, 0), 0u);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(s::simple_strtoull("0778", &end, 0), 63u);
  EXPECT_EQ(*end, '8');
  EXPECT_EQ(s::simple_strtol("-12", &end, 10), -12);
  uint32_t value = 5;
  EXPECT_EQ(s::boot_kstrtoul("4294967295", 10, &value), 0);
  EXPECT_EQ(value, 4294967295u);
  EXPECT_EQ(s::boot_kstrtoul("4294967296", 10, &value), -34) << "32 bits in the setup program";
  // A failed conversion leaves the previous value in place.
  EXPECT_EQ(value, 4294967295u);
  // One newline at the end is accepted, but a space is an invalid argument, -22.
  EXPECT_EQ(s::boot_kstrtoul("12\n", 10, &value), 0);
  EXPECT_EQ(s::boot_kstrtoul("12 ", 10, &value), -22);
  EXPECT_EQ(s::strncmp("ab", "ac", 2), -1);
  EXPECT_EQ(s::memcmp("b", "a", 1), 1);
}

TEST_F(ConsoleTest, FarCopiesMoveWholeAndPartialWords) {
  const char text[] = "0123456789";  // 11 bytes with the NUL: two words and three bytes
  s::copy_to_far(0xb800, 0x10, text, sizeof text);
  // Segment 0xb800 with offset 0x10 is the linear address 0xb8000 + 0x10.
  EXPECT_EQ(machine.read_string(0xb8010), "0123456789");
  char back[sizeof text] = {};
  s::copy_from_far(back, 0xb800, 0x10, sizeof back);
  EXPECT_STREQ(back, text);
}

}  // namespace

/*
 * Runs the early serial setup against a simulated UART and checks which port it picks, which
 * divisor it programs and in what order it touches the ports. A rig puts a command line into the
 * boot block, and the test then places the UART at the expected port before calling the code.
 * Results are read from the global port number, the UART's registers and the log of port accesses.
 * Divisors follow from a 115200 clock, so the default rate of 9600 appears as 12.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "command_line_memory.h"
#include "console_harness.h"
#include "decompressor/console.h"
#include "decompressor/early_serial.h"

namespace {

using fake::port_access;
using fake::port_op;

// Equal to the port number that means no serial console was set up.
constexpr uint32_t none = 0;

// A console set up with the port table, a command line in the block and the
// fake UART placed where a case expects it.
struct serial_rig {
  test::console_harness console;
  // The block holds only an address, so the text must live as long as the rig. The constructor
  // therefore points at this member and not at its argument, which may be a temporary.
  std::string command_line;

  explicit serial_rig(const std::string& text) : command_line(text) {
    console.use_port_table();
    test::set_command_line(console.block, test::address_of(command_line.c_str()));
  }

  // Call it before the code under test. The divisor and line control are what the UART holds
  // beforehand, which matters when setup reads the current rate back.
  void place_uart(uint32_t port, uint16_t divisor = 0, uint8_t line_control = 0) {
    console.uart.base = uint16_t(port);
    console.uart.divisor = divisor;
    console.uart.registers[3] = line_control;
  }

  // Register indexes are offsets from the base port. DLAB must end up clear, because while it is
  // set the data port reaches the divisor latch instead of the transmitter.
  void expect_programmed(uint32_t port, uint16_t divisor) const {
    EXPECT_EQ(boot::early_serial_port, port);
    EXPECT_EQ(console.uart.divisor, divisor);
    EXPECT_EQ(console.uart.registers[1], 0);     // no interrupts
    EXPECT_EQ(console.uart.registers[2], 0);     // FIFOs off
    EXPECT_EQ(console.uart.registers[3], 0x03);  // 8n1, DLAB clear
    EXPECT_EQ(console.uart.registers[4], 0x03);  // DTR, RTS
  }
};

struct console_case {
  std::string command_line;
  uint32_t port;     // none: no serial console
  uint16_t divisor;  // expected in the latch afterwards
  // Latch content before setup. It decides the outcome only for "console" values without a rate,
  // which keep the current one.
  uint16_t divisor_before = 0;
};

// The divisor is 115200 / rate, rounded down: 38400 gives 3 and 1016 gives 113. A missing, zero or
// unreadable rate becomes 9600, and an unusable port after "serial" becomes 0x3f8. "earlyprintk"
// wins over "console" in either order, but "console" still applies when "earlyprintk" names no
// serial port. For rate 4294967295, -115200 is cut to its low 16 bits, 0x3e00.
TEST(SetupEarlyConsole, OptionForms) {
  const console_case cases[] = {
      // earlyprintk
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
      {"earlyprintk=serial,ttyS1,38400", 0x2f8, 3},
      {"earlyprintk=serial,0x2f8", 0x2f8, 12},
      {"earlyprintk=serial,19200", 0x3f8, 6},
      {"earlyprintk=serial,0x0", 0x3f8, 12},
      {"earlyprintk=serial,0xzz", 0x3f8, 12},
      {"earlyprintk=serial,0x", 0x3f8, 12},
      {"earlyprintk=serial,0X3f8", 0x3f8, 115200 / 1016},  // no port: rate 1016
      {"earlyprintk=serial,0x2e8,0", 0x2e8, 12},
      {"earlyprintk=ttyS0", 0x3f8, 12},
      {"earlyprintk=ttyS2", 0x3f8, 12},
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"earlyprintk=,ttyS1", 0x2f8, 12},
      {"earlyprintk=serialttyS1", 0x2f8, 12},
      {"earlyprintk=serial,230400", 0x3f8, 0},           // above the clock: divisor 0 as given
      {"earlyprintk=serial,4294967295", 0x3f8, 0x3e00},  // rate -1: divisor -115200
      {"earlyprintk=serial earlyprintk=ttyS1,38400", 0x2f8, 3},
      // only 31 bytes of the value are seen, so the rate is all zeros
      {"earlyprintk=serial,0x2e8," + std::string(18, '0') + "57600", 0x2e8, 12},
      {"earlyprintk=vga", none, 0},
      {"earlyprintk=", none, 0},
      {"earlyprintk", none, 0},
      // console
      {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
      {"console=uart,io,0x2f8,38400", 0x2f8, 3},
      {"console=uart,io,760,38400", 0x2f8, 3},
      {"console=uart,io,0x2f8,0", 0x2f8, 12},
      {"console=uart,io,0x2f8,", 0x2f8, 12},
      {"console=uart,io,0x3f8", 0x3f8, 1, 1},  // keeps the rate the UART has
      {"console=uart8250,io,0x3f8", 0x3f8, 3, 3},
      {"console=uart,io,0x3f8", 0x3f8, 7, 7},
      {"console=uart,io,0x3f8", 0x3f8, 12, 0},  // unprogrammed UART: 9600
      // only 63 bytes of the value are seen
      {"console=uart8250,io,0x3f8," + std::string(45, '0') + "57600", 0x3f8, 12},
      {"console=uart8250,mmio,0x3f8", none, 0},
      {"console=ttyS0", none, 0},
      {"console=uart,io,0", none, 0},
      {"console=uart,io,", none, 0},
      {"console=uart,io,0x3f8,57600 console=tty0", none, 0},
      {"console=tty0 console=uart,io,0x3f8,57600", 0x3f8, 2},
      // both
      {"earlyprintk=vga console=uart,io,0x2f8,9600", 0x2f8, 12},
      {"earlyprintk= console=uart8250,io,0x3f8,115200", 0x3f8, 1},
      {"console=uart,io,0x2e8,9600 earlyprintk=ttyS1,38400", 0x2f8, 3},
      {"", none, 0},
  };
  for (const console_case& c : cases) {
    SCOPED_TRACE(c.command_line);
    serial_rig rig(c.command_line);
    // For lines that should set nothing up, the UART sits at the default port.
    rig.place_uart(c.port == none ? 0x3f8 : c.port, c.divisor_before);

    boot::setup_early_console();

    if (c.port == none) {
      EXPECT_EQ(boot::early_serial_port, 0u);
      // Nothing may be sent to a port, not even a read, when no serial console was asked for.
      EXPECT_TRUE(rig.console.bus.accesses.empty());
    } else {
      rig.expect_programmed(c.port, c.divisor);
    }
  }
}

TEST(SetupEarlyConsole, NoCommandLineSetsNothingUp) {
  serial_rig rig("");
  // Replaces the address of the empty text with 0, so that the missing line is tested and not the
  // empty one.
  test::set_command_line(rig.console.block, 0);
  boot::setup_early_console();
  EXPECT_EQ(boot::early_serial_port, 0u);
  EXPECT_TRUE(rig.console.bus.accesses.empty());
}

// Without a rate, "console" reads the divisor latch back; a UART nobody has
// programmed answers 0 there, which must give 9600 and not a divide error.
TEST(SetupEarlyConsole, ConsoleRateReadBackFromUnprogrammedUart) {
  serial_rig rig("console=uart,io,0x2f8");
  // Line control 0x1b differs from the 0x03 that setup programs later, so the log can show that
  // the read-back restores the old value.
  rig.place_uart(0x2f8, 0, 0x1b);

  boot::setup_early_console();

  // The latch is visible only with DLAB set: line control is read, written back with bit 0x80
  // added (0x1b becomes 0x9b), the low and high divisor bytes are read, and the old value is
  // restored.
  const std::vector<port_access> read_back = {
      {port_op::in8, 0x2fb, 0x1b},  {port_op::out8, 0x2fb, 0x9b}, {port_op::in8, 0x2f8, 0},
      {port_op::in8, 0x2f9, 0},     {port_op::out8, 0x2fb, 0x1b},
  };
  // Fatal, because the range built next would run past the end of a shorter log.
  ASSERT_GE(rig.console.bus.accesses.size(), read_back.size());
  EXPECT_EQ(std::vector<port_access>(rig.console.bus.accesses.begin(),
                                     rig.console.bus.accesses.begin() + long(read_back.size())),
            read_back);
  rig.expect_programmed(0x2f8, 12);
}

TEST(SerialPortSetup, ProgramsTheUartInOrder) {
  serial_rig rig("");
  rig.place_uart(0x3f8, 0, 0);

  boot::serial_port_setup(0x3f8, 9600);

  // Port 0x3f9 is written twice with different meanings. The first write turns interrupts off and
  // needs DLAB clear; the second, after 0x83 has set DLAB, is the divisor's high byte. Swapping
  // these steps would send a value to the wrong register.
  const std::vector<port_access> expected = {
      {port_op::out8, 0x3fb, 0x03}, {port_op::out8, 0x3f9, 0x00}, {port_op::out8, 0x3fa, 0x00},
      {port_op::out8, 0x3fc, 0x03}, {port_op::in8, 0x3fb, 0x03},  {port_op::out8, 0x3fb, 0x83},
      {port_op::out8, 0x3f8, 12},   {port_op::out8, 0x3f9, 0},    {port_op::out8, 0x3fb, 0x03},
  };
  EXPECT_EQ(rig.console.bus.accesses, expected);
  rig.expect_programmed(0x3f8, 12);
}

TEST(SerialPortSetup, DivisorHighByteAndPortWrap) {
  serial_rig rig("");
  rig.place_uart(0x02f8);

  // 115200 / 300 is 384, or 0x180, so both latch bytes are non-zero. Port 0x102f8 wraps to 0x2f8
  // on the bus, while the global keeps the full number.
  boot::serial_port_setup(0x102f8, 300);  // ports are taken modulo 2^16

  EXPECT_EQ(boot::early_serial_port, 0x102f8u);
  EXPECT_EQ(rig.console.uart.divisor, 384);
  for (const port_access& access : rig.console.bus.accesses) {
    EXPECT_GE(access.port, 0x2f8);
    EXPECT_LE(access.port, 0x2fc);
  }
}

TEST(SerialPortSetup, RateZeroFallsBackTo9600) {
  serial_rig rig("");
  // The old divisor 0x55 shows that rate 0 means 9600 here and does not keep the rate already in
  // the UART.
  rig.place_uart(0x3f8, 0x55);
  boot::serial_port_setup(0x3f8, 0);
  rig.expect_programmed(0x3f8, 12);
}

TEST(SetupEarlyConsole, ConsoleOutputReachesTheChosenUart) {
  serial_rig rig("quiet earlyprintk=ttyS1,115200");
  rig.place_uart(0x2f8);
  boot::setup_early_console();
  boot::console_write("ok\n");
  // A line feed goes out with a carriage return before it.
  EXPECT_EQ(rig.console.uart.transmitted, "ok\r\n");
}

}  // namespace

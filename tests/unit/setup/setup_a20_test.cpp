// The A20 gate and the protected-mode entry.
#include <gtest/gtest.h>

#include "setup/a20.h"
#include "setup/console.h"
#include "setup/protected_mode.h"
#include "setup_fixture.h"

namespace {

namespace s = boot::setup;

// Starts with the keyboard controller and port 0x92 unable to open the gate, so that each test can
// enable the one method it is about and see which others were tried.
struct A20Test : setup_test::SetupTest {
  A20Test() {
    // The tests call the setup functions directly, so the port functions are put in place here.
    s::port_io_table = {s::port_in8, s::port_out8, s::port_out16};
    machine.keyboard.a20_works = false;
    machine.port92.works = false;
  }
  size_t bios_a20_calls() const { return machine.calls(0x15, 0x24).size(); }
  bool keyboard_used() const { return !machine.keyboard.commands.empty(); }
  // Reads do not count, because looking at the port does not change the gate.
  bool port92_written() const {
    for (const auto& access : machine.accesses(0x92))
      if (access.op != realmode::port_op::in8) return true;
    return false;
  }
  std::vector<realmode::port_access> writes() const {
    std::vector<realmode::port_access> found;
    for (const auto& access : machine.port_log)
      if (access.op != realmode::port_op::in8) found.push_back(access);
    return found;
  }
};

TEST_F(A20Test, AlreadyOpenNeedsNothing) {
  machine.a20 = true;
  EXPECT_EQ(s::open_a20_gate(), 0);
  EXPECT_EQ(bios_a20_calls(), 0u);
  EXPECT_TRUE(machine.port_log.empty()) << "not even the keyboard controller's status";
  EXPECT_EQ(machine.read32(0x200), 0u) << "the probe word is put back";
}

// With the gate closed, address bit 20 is forced to 0 and 0x100200 reads the same word as 0x200.
// The probe changes the low word and compares the two; equal words on all 32 turns give 0. Once
// the gate is open they differ and the result is not 0.
TEST_F(A20Test, ProbeSeesTheAliasAndRestoresTheWord) {
  machine.write32(0x200, 0xabcdef00);
  EXPECT_EQ(s::a20_probe(32), 0u);
  EXPECT_EQ(machine.delay_writes, 32u);
  machine.a20 = true;
  EXPECT_NE(s::a20_probe(32), 0u);
  EXPECT_EQ(machine.read32(0x200), 0xabcdef00u);
  EXPECT_EQ(machine.read32(0x100200), 0u) << "the word above 1 MiB is not written";
}

TEST_F(A20Test, OpenedByTheBios) {
  machine.bios.a20_service_works = true;
  EXPECT_EQ(s::open_a20_gate(), 0);
  EXPECT_TRUE(machine.a20);
  EXPECT_EQ(bios_a20_calls(), 1u);
  EXPECT_FALSE(keyboard_used());
  EXPECT_FALSE(port92_written());
}

// Command 0xd1 announces a byte for the controller's output port, and 0xdf sent to port 0x60 is
// that byte, with the A20 bit set. The 0xff that follows is a command without effect.
TEST_F(A20Test, OpenedOnlyThroughTheKeyboardController) {
  machine.keyboard.a20_works = true;
  machine.keyboard.output = {0xfa, 0xaa};  // pending bytes are drained first
  EXPECT_EQ(s::open_a20_gate(), 0);
  EXPECT_TRUE(machine.a20);
  EXPECT_EQ(machine.keyboard.commands, (std::vector<uint8_t>{0xd1, 0xff}));
  EXPECT_EQ(machine.accesses(0x60).back(), (realmode::port_access{realmode::port_op::out8, 0x60, 0xdf}));
  EXPECT_TRUE(machine.keyboard.output.empty());
  EXPECT_FALSE(port92_written());
}

TEST_F(A20Test, OpenedOnlyThroughPort92) {
  machine.port92.works = true;
  machine.port92.value = 0x01;  // bit 0 would reset the machine: it is cleared
  EXPECT_EQ(s::open_a20_gate(), 0);
  EXPECT_TRUE(machine.a20);
  // From 0x01, bit 1 is set to open the gate and bit 0 is cleared, which leaves 0x02.
  EXPECT_EQ(machine.port92.value, 0x02);
  EXPECT_FALSE(machine.port92.reset_requested);
  EXPECT_EQ(bios_a20_calls(), 1u);
  EXPECT_EQ(machine.keyboard.commands, (std::vector<uint8_t>{0xd1, 0xff})) << "tried first, in vain";
}

TEST_F(A20Test, WithoutAKeyboardControllerPort92IsNext) {
  machine.keyboard.present = false;
  EXPECT_EQ(s::drain_keyboard_controller(), -1);
  // A status of 0xff has the output-full bit set, so every status read is followed by a data read
  // at port 0x60.
  EXPECT_EQ(machine.accesses(0x64).size(), 32u) << "32 reads of 0xff make it absent";
  EXPECT_EQ(machine.accesses(0x60).size(), 32u);

  // Removes the accesses of the direct drain call before the whole sequence is tried.
  machine.port_log.clear();
  machine.port92.works = true;
  EXPECT_EQ(s::open_a20_gate(), 0);
  EXPECT_TRUE(machine.keyboard.commands.empty());
  EXPECT_TRUE(port92_written());
}

// The controller stays busy for longer than the wait allows, so the drain gives up after 100000
// status reads.
TEST_F(A20Test, ControllerThatNeverEmptiesCountsAsNone) {
  machine.keyboard.busy_reads = 200000;
  EXPECT_EQ(s::drain_keyboard_controller(), -1);
  EXPECT_EQ(machine.accesses(0x64).size(), 100000u);
}

// 255 passes of every method (with no controller each pass is quick: the BIOS,
// then port 0x92), then the message and the halt.
TEST_F(A20Test, StuckClosedEndsTheBootWithTheMessageAfter255Passes) {
  machine.keyboard.present = false;
  set_cmdline("quiet");
  EXPECT_TRUE(run_setup_to_halt());
  EXPECT_NE(screen().find("A20 gate not responding, unable to boot...\r\n"), std::string::npos);
  // The BIOS is asked once in each pass, so its calls count the passes.
  EXPECT_EQ(bios_a20_calls(), 255u);
  EXPECT_FALSE(machine.a20);
}

// The fake ends the entry with an exception, since the real one does not return. The gate is
// already open, so the log holds only the entry's own writes: NMIs off through port 0x70, the
// coprocessor reset at 0xf0 and 0xf1, then both interrupt controllers masked except for the
// cascade line, bit 2 of 0xfb.
TEST_F(A20Test, EntryWithoutAHookTurnsInterruptsAndNmisOff) {
  machine.a20 = true;
  try {
    s::enter_protected_mode();
    FAIL() << "returned";
  } catch (const realmode::entered_protected_mode&) {
  }
  EXPECT_EQ(machine.cli_count, 1u);
  EXPECT_TRUE(machine.far_calls.empty());
  std::vector<realmode::port_access> expected = {
      {realmode::port_op::out8, 0x70, 0x80}, {realmode::port_op::out8, 0xf0, 0}, {realmode::port_op::out8, 0xf1, 0},
      {realmode::port_op::out8, 0xa1, 0xff}, {realmode::port_op::out8, 0x21, 0xfb},
  };
  EXPECT_EQ(writes(), expected);
  EXPECT_EQ(machine.delay_writes, 5u + 1u) << "a delay after each write, and the probe's";
}

// The hook takes over both the cli and the write to port 0x70, which leaves four of the five port
// writes.
TEST_F(A20Test, HookIsCalledInsteadOfTheClearInterruptAndNmiMask) {
  machine.a20 = true;
  s::setup_block().header_copy.mode_switch_hook = 0x12345678;
  try {
    s::enter_protected_mode();
  } catch (const realmode::entered_protected_mode&) {
  }
  EXPECT_EQ(machine.far_calls, std::vector<uint32_t>{0x12345678});
  EXPECT_EQ(machine.cli_count, 0u);
  EXPECT_TRUE(machine.accesses(0x70).empty());
  EXPECT_EQ(writes().size(), 4u) << "the rest of the sequence is unchanged";
}

TEST_F(A20Test, DescriptorTablesAndTheHandOver) {
  machine.a20 = true;
  s::setup_block().header_copy.pm_entry_address = 0x100000;
  machine.esp = 0xfe00;
  // Copied out of the handler for the checks below; if nothing is thrown it stays zero and they
  // fail.
  realmode::entered_protected_mode entered{};
  try {
    s::enter_protected_mode();
  } catch (const realmode::entered_protected_mode& e) {
    entered = e;
  }
  ASSERT_EQ(machine.idt_loads.size(), 1u);
  EXPECT_EQ(machine.idt_loads[0].limit, 0);
  EXPECT_EQ(machine.idt_loads[0].base, 0u);
  ASSERT_EQ(machine.gdt_loads.size(), 1u);
  // The limit is the size less one: five descriptors of 8 bytes are 0x28 bytes.
  EXPECT_EQ(machine.gdt_loads[0].limit, 0x27);
  const uint32_t table = machine.gdt_loads[0].base;
  // Selector 0x10 is flat 4 GiB code, 0x18 flat data, and 0x20 a task segment at 0x1000 with limit
  // 0x67.
  const uint64_t expected[] = {0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull, 0x0000890010000067ull};
  for (int i = 0; i < 5; ++i) {
    uint64_t descriptor = machine.read32(table + 8 * i) | uint64_t(machine.read32(table + 8 * i + 4)) << 32;
    EXPECT_EQ(descriptor, expected[i]) << "selector " << 8 * i;
  }
  EXPECT_GE(table, setup_test::setup_base + s::zero_data_start) << "a linear address in the setup segment";
  EXPECT_EQ(entered.entry, 0x100000u);
  // The 32-bit code runs with flat segments, so the block and the stack are handed over as linear
  // addresses, segment base added.
  EXPECT_EQ(entered.block, setup_test::setup_base + realmode::visible_data_offset);
  EXPECT_EQ(entered.stack, setup_test::setup_base + 0xfe00);
}

}  // namespace

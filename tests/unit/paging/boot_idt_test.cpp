// The boot exception table's two stages and its removal: which gates are
// written, in which format, and what is loaded.
#include <gtest/gtest.h>

#include "fake_cpu.h"
#include "page_table_walk.h"
#include "paging/boot_idt.h"
#include "sev/sev.h"

namespace {

using test::addr_of;

// The handler address sits in the gate in three pieces, bits 0-15, 16-31 and 32-63. The upper two
// are widened before the shift so that no bits are lost.
uint64_t handler_of(const boot::idt_gate& gate) {
  return gate.offset_low | uint64_t(gate.offset_middle) << 16 | uint64_t(gate.offset_high) << 32;
}

bool is_zero(const boot::idt_gate& gate) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&gate);
  return std::all_of(bytes, bytes + sizeof gate, [](uint8_t b) { return b == 0; });
}

// Type 0x8f is a present, ring 0, 64-bit trap gate, so entry leaves the interrupt flag as it was.
// Pass handler 0 to check a gate that is present but has no target.
void expect_trap_gate(unsigned vector, uint64_t handler) {
  SCOPED_TRACE(vector);
  const boot::idt_gate& gate = boot::boot_idt[vector];
  EXPECT_EQ(handler_of(gate), handler);
  EXPECT_EQ(gate.selector, 0x10);
  EXPECT_EQ(gate.ist, 0);
  EXPECT_EQ(gate.type_attributes, 0x8f);
  EXPECT_EQ(gate.reserved, 0u);
}

struct BootIdt : ::testing::Test {
  void SetUp() override {
    fake::reset_cpu();
    // The table is a global that outlives each test. Without this, a gate left by an earlier test
    // would fail expect_only_gates.
    memset(boot::boot_idt, 0, sizeof boot::boot_idt);
    boot::guest_encryption_status = 0;
  }
  void TearDown() override { boot::guest_encryption_status = 0; }
  // Expects exactly one load since the last fake::reset_cpu, so a test that runs both stages must
  // reset between them. The limit is the last valid byte offset: 32 gates of 16 bytes make 512,
  // less one is 0x1ff.
  void expect_loaded_table() {
    ASSERT_EQ(fake::cpu.idt_loads.size(), 1u);
    EXPECT_EQ(fake::cpu.idt_loads[0].base, addr_of(boot::boot_idt));
    EXPECT_EQ(fake::cpu.idt_loads[0].limit, 0x1ff);
  }
  void expect_only_gates(std::initializer_list<unsigned> written) {
    for (unsigned v = 0; v < boot::boot_idt_vectors; ++v)
      if (std::find(written.begin(), written.end(), v) == written.end()) {
        EXPECT_TRUE(is_zero(boot::boot_idt[v])) << "vector " << v;
      }
  }
};

TEST_F(BootIdt, TheFirstStageHasOnlyTheCommunicationExceptionGate) {
  boot::install_early_idt();
  expect_trap_gate(29, addr_of(reinterpret_cast<void*>(boot::early_vc_entry_stub)));
  expect_only_gates({29});
  expect_loaded_table();
}

TEST_F(BootIdt, TheSecondStageWithoutSevEsLeavesAPresentGate29LeadingNowhere) {
  boot::install_early_idt();
  // Forgets the first stage's table load, so that the single load checked below is the second
  // stage's own.
  fake::reset_cpu();
  boot::install_boot_idt();
  expect_trap_gate(14, addr_of(reinterpret_cast<void*>(boot::page_fault_entry_stub)));
  expect_trap_gate(2, addr_of(reinterpret_cast<void*>(boot::nmi_entry_stub)));
  expect_trap_gate(29, 0);
  expect_loaded_table();
}

TEST_F(BootIdt, TheSecondStageSendsEveryOtherVectorToItsReportingStub) {
  boot::install_early_idt();
  boot::install_boot_idt();
  // The stubs lie 16 bytes apart in vector order, so vector 13 starts at stubs + 208. Vectors 2,
  // 14 and 29 are left out of the list because they have handlers of their own.
  uint64_t stubs = addr_of(reinterpret_cast<void*>(boot::unexpected_exception_stubs));
  for (unsigned v : {0u, 1u, 3u, 6u, 8u, 12u, 13u, 17u, 18u, 21u, 28u, 30u, 31u})
    expect_trap_gate(v, stubs + 16 * v);
}

TEST_F(BootIdt, TheSecondStageOnAnSevEsGuestPointsGate29AtTheFullHandler) {
  boot::guest_encryption_status = 0x3;
  boot::install_boot_idt();
  expect_trap_gate(29, addr_of(reinterpret_cast<void*>(boot::vc_entry_stub)));
  expect_loaded_table();
}

TEST_F(BootIdt, RemovingLoadsAnEmptyTable) {
  boot::install_boot_idt();
  fake::reset_cpu();
  boot::remove_boot_idt();
  ASSERT_EQ(fake::cpu.idt_loads.size(), 1u);
  EXPECT_EQ(fake::cpu.idt_loads[0].base, 0u);
  EXPECT_EQ(fake::cpu.idt_loads[0].limit, 0);
  EXPECT_EQ(boot::boot_idt_descriptor.limit, 0);
}

}  // namespace

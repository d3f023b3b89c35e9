// Acceptance on the simulated machine: on an SEV-SNP guest every 4 KiB page of
// an accepted range goes through the hypervisor's page-state change and is
// validated by the guest, for the head road's marked units and the stub's
// pieces alike; on any other guest acceptance halts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "efi/unaccepted_table.h"
#include "fake_rmp.h"
#include "fake_sev_machine.h"
#include "sev/unaccepted_memory.h"
#include "sev_fixtures.h"
#include "sev_test_support.h"

namespace {

using boot::unaccepted_memory_table;

constexpr uint64_t page = 4096;
constexpr uint64_t unit = 0x200000;
constexpr uint64_t base = 0x1'0000'0000;  // 4 GiB
constexpr uint64_t snp_status = 0x7;

struct table_with_bitmap {
  unaccepted_memory_table header{1, uint32_t(unit), base, 1};
  uint8_t bitmap[1] = {};
};

class accept_memory : public fake::sev_machine_test {
 protected:
  table_with_bitmap table;

  void SetUp() override {
    fake::sev_machine_test::SetUp();
    test::reset_sev_guest_state();
    boot::unaccepted_table = &table.header;
  }
  void TearDown() override {
    boot::unaccepted_table = nullptr;
    test::reset_sev_guest_state();
    fake::reset_rmp();
    fake::sev_machine_test::TearDown();
  }
  void snp_guest() {
    // No touch before validation: the ranges are not host memory.
    fake::sev_capable_cpuid(0x1b, 51 | 1u << 31);
    fake::sev.set_sev_status(snp_status);
    boot::guest_encryption_status = snp_status;
    fake::reset_rmp();
    fake::rmp.install();
    // The first eight units are not yet the guest's.
    for (uint64_t at = base; at < base + 8 * unit; at += page) fake::rmp.set(at, {false, false});
  }
  // The frames the hypervisor was asked to make private, in order.
  static std::vector<uint64_t> private_frames() {
    std::vector<uint64_t> frames;
    for (const auto& change : fake::sev.hv.page_state_changes) {
      EXPECT_EQ(change.operation, 1u);
      frames.push_back(change.frame);
    }
    return frames;
  }
  static std::vector<uint64_t> frames(uint64_t start, uint64_t end) {
    std::vector<uint64_t> out;
    for (uint64_t at = start; at < end; at += page) out.push_back(at >> 12);
    return out;
  }
  static bool accepted(uint64_t start, uint64_t end) {
    for (uint64_t at = start; at < end; at += page)
      if (!fake::rmp.is_private(at) || !fake::rmp.is_validated(at)) return false;
    return true;
  }
  static bool untouched(uint64_t start, uint64_t end) {
    for (uint64_t at = start; at < end; at += page)
      if (fake::rmp.is_private(at) || fake::rmp.is_validated(at)) return false;
    return true;
  }
};

TEST_F(accept_memory, marked_units_become_private_and_validated_page_by_page) {
  snp_guest();
  table.bitmap[0] = 0b0100'0110;  // units 1, 2 and 6
  boot::accept_marked_range(base, 4 * unit);
  EXPECT_EQ(private_frames(), frames(base + unit, base + 3 * unit));
  EXPECT_EQ(fake::sev.events({"pvalidate"}).size(), 2 * unit / page);
  EXPECT_TRUE(accepted(base + unit, base + 3 * unit));
  EXPECT_TRUE(untouched(base, base + unit));
  EXPECT_TRUE(untouched(base + 3 * unit, base + 8 * unit));
  EXPECT_EQ(table.bitmap[0], 0b0100'0000);
}

TEST_F(accept_memory, pieces_the_stub_cannot_mark_are_accepted_at_once) {
  snp_guest();
  // Three pages before the unit grid, units 2-3 marked, nothing after it.
  uint64_t start = base + 2 * unit - 3 * page;
  boot::note_unaccepted_range(start, base + 4 * unit);
  EXPECT_EQ(private_frames(), frames(start, base + 2 * unit));
  EXPECT_TRUE(accepted(start, base + 2 * unit));
  EXPECT_TRUE(untouched(base + 2 * unit, base + 4 * unit));
  EXPECT_EQ(table.bitmap[0], 0b0000'1100);
}

TEST_F(accept_memory, any_other_guest_halts_but_an_empty_request_is_no_request) {
  for (uint64_t status : {uint64_t(0), uint64_t(0x3)}) {  // no SEV, SEV-ES without SNP
    SCOPED_TRACE(status);
    test::console_harness console;  // resets the processor: no SNP leaf unless given
    console.use_serial();
    if (status != 0) {
      fake::sev_capable_cpuid();
      fake::sev.set_sev_status(status);
    }
    boot::accept_memory_range(base, base);
    boot::accept_memory_range(~uint64_t(0xfff), ~uint64_t(0));  // the last page: no memory there
    EXPECT_EQ(console.uart.transmitted, "");
    EXPECT_THROW(boot::accept_memory_range(base, base + page), fake::halted);
    EXPECT_EQ(console.uart.transmitted, "\r\n\r\nCannot accept memory: unknown platform\r\n\r\n\r\n -- System halted");
    EXPECT_TRUE(fake::sev.hv.page_state_changes.empty());
  }
}

}  // namespace

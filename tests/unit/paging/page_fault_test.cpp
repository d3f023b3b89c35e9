// The boot page-fault handler: which faults map memory and which stop, the
// exact report, and faults taken while a fault is being handled or reported.
#include <gtest/gtest.h>

#include <string>

#include "console_harness.h"
#include "page_table_walk.h"
#include "paging/boot_idt.h"
#include "paging/identity_tables.h"
#include "paging/loader_layout.h"
#include "paging/page_fault.h"

namespace {

using test::addr_of;
using test::leaf_of;

constexpr uint64_t two_mib = 0x200000;

std::string stop_text(const std::string& message, uint64_t code, uint64_t cr2, uint64_t rip_offset) {
  char text[256];
  snprintf(text, sizeof text,
           "%s\r\nError Code: %016llx\r\nCR2: 0x%016llx\r\nRIP relative to _head: 0x%016llx\r\n",
           message.c_str(), static_cast<unsigned long long>(code), static_cast<unsigned long long>(cr2),
           static_cast<unsigned long long>(rip_offset));
  return text + std::string("\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

struct fault_rig {
  test::console_harness console;
  test::paging_depth_scope depth{false};
  test::host_pool pool;
  boot::boot_regs regs{};

  explicit fault_rig(size_t pages = 8) : pool(pages) {
    fake::reset_paging();
    console.use_serial();
    boot::page_fault_progress = {};
    boot::mapping_info = boot::ident_map_info{};
    boot::mapping_info.alloc_page = boot::alloc_table_page;
    boot::mapping_info.context = &pool.pool;
    boot::mapping_info.leaf_flags = 0x1e3;
    boot::mapping_info.table_flags = 0x63;
    boot::top_level_table = addr_of(boot::alloc_table_page(&pool.pool));
    regs.rip = addr_of(_head) + 0x2345;
  }
  ~fault_rig() {
    fake::reset_paging();
    boot::page_fault_progress = {};
  }
  // False when the handler stopped.
  bool fault(uint64_t address, uint64_t code) {
    fake::paging.cr2 = address;
    try {
      boot::handle_boot_page_fault(&regs, code);
      return true;
    } catch (const fake::halted&) {
      return false;
    }
  }
  const std::string& serial() const { return console.uart.transmitted; }
};

TEST(BootPageFault, ANotPresentFaultMapsItsTwoMibRegionAndResumes) {
  const uint64_t codes[] = {0x0, 0x2, 0x10, 0x12};  // read, write, fetch, write+fetch
  for (uint64_t code : codes) {
    SCOPED_TRACE(code);
    fault_rig rig;
    uint64_t address = 0x123456789;
    ASSERT_TRUE(rig.fault(address, code)) << rig.serial();
    EXPECT_EQ(leaf_of(boot::top_level_table_pointer(), address), 0x123400000u | 0x1e3);
    EXPECT_EQ(leaf_of(boot::top_level_table_pointer(), address + two_mib), 0u);
    EXPECT_EQ(rig.serial(), "");
    EXPECT_EQ(boot::page_fault_progress.depth, 0u);
  }
}

TEST(BootPageFault, ProtectionUserAndReservedBitFaultsStopWithTheReport) {
  const uint64_t codes[] = {0x1, 0x3, 0x4, 0x6, 0x8, 0x9, 0xb, 0xf, 0x19};
  for (uint64_t code : codes) {
    SCOPED_TRACE(code);
    fault_rig rig;
    EXPECT_FALSE(rig.fault(0x400000123456, code));
    // The address is shown rounded down to 2 MiB, the RIP relative to _head.
    EXPECT_EQ(rig.serial(), stop_text("Unexpected page-fault:", code, 0x400000000000, 0x2345));
    EXPECT_EQ(leaf_of(boot::top_level_table_pointer(), 0x400000123456), 0u);
    EXPECT_EQ(rig.pool.used_pages(), 1u);
  }
}

TEST(BootPageFault, ARegionThatFaultsAgainRightAfterItWasMappedStops) {
  fault_rig rig;
  ASSERT_TRUE(rig.fault(0x5000000, 0x2));
  EXPECT_FALSE(rig.fault(0x5000008, 0x2));
  EXPECT_EQ(rig.serial(), stop_text("Unexpected page-fault:", 0x2, 0x5000000, 0x2345));
}

TEST(BootPageFault, FaultsInDifferentRegionsEachMapTheirOwn) {
  fault_rig rig;
  ASSERT_TRUE(rig.fault(0x5000000, 0x0));
  ASSERT_TRUE(rig.fault(0x5200000, 0x0));
  ASSERT_TRUE(rig.fault(0x5000000 + 4096, 0x2));  // not the region mapped last
  EXPECT_EQ(rig.serial(), "");
  EXPECT_EQ(rig.pool.used_pages(), 3u);
}

TEST(BootPageFault, NoTablePageLeftIsFatal) {
  fault_rig rig(1);  // the top-level table only
  EXPECT_FALSE(rig.fault(0x7000000, 0x2));
  EXPECT_EQ(rig.serial(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

// The pool ran out while a fault was handled; the fatal message's screen write
// faults in turn. That second fault turns the screen off and is reported on the
// serial port, then the machine stops; it does not recurse.
TEST(BootPageFault, AFaultInTheFatalPathIsReportedOnTheSerialPortAndStops) {
  fault_rig rig(1);
  rig.console.use_screen(80, 25);
  EXPECT_FALSE(rig.fault(0x7000000, 0x2));
  std::string fatal_part = "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted";
  ASSERT_EQ(rig.serial(), fatal_part);
  // In the image the screen write above faults before the fatal text ends; the
  // handler is re-entered with the first fault still in progress.
  rig.console.uart.transmitted.clear();
  std::string screen_before = rig.console.row_text(0);
  uint64_t video = boot::video_memory;
  EXPECT_FALSE(rig.fault(video + 160, 0x2));
  EXPECT_EQ(rig.serial(), stop_text("Unexpected page-fault:", 0x2, video & ~(two_mib - 1), 0x2345));
  EXPECT_EQ(boot::screen_cols, 0);
  EXPECT_EQ(boot::screen_lines, 0);

  // A fault during that report stops at once, without a word.
  rig.console.uart.transmitted.clear();
  EXPECT_FALSE(rig.fault(0x9000000, 0x2));
  EXPECT_EQ(rig.serial(), "");
}

// A not-present fault while another fault's report is written (its screen
// write, say) is mapped as usual, so the report can go on.
TEST(BootPageFault, ANestedNotPresentFaultIsMappedWhileTablesLast) {
  fault_rig rig;
  rig.console.use_screen(80, 25);
  boot::page_fault_progress.depth = 1;
  ASSERT_TRUE(rig.fault(0xb8000, 0x2));
  EXPECT_EQ(boot::page_fault_progress.depth, 1u);
  EXPECT_NE(leaf_of(boot::top_level_table_pointer(), 0xb8000), 0u);
  EXPECT_EQ(boot::screen_cols, 80);
}

TEST(SpuriousNmi, EachNmiIsCounted) {
  boot::spurious_nmi_count = 0;
  boot::boot_regs regs{};
  for (int i = 0; i < 3; ++i) boot::count_spurious_nmi(&regs, 0);
  EXPECT_EQ(boot::spurious_nmi_count, 3u);
  boot::spurious_nmi_count = 0;
}

TEST(UnexpectedException, ReportsVectorErrorCodeAndRipThenStops) {
  struct report_case {
    uint64_t vector, code;
    const char* text;
  };
  const report_case cases[] = {
      {13, 0x10, "Unexpected exception 13:\r\nError Code: 0000000000000010\r\n"},
      {8, 0, "Unexpected exception 8:\r\nError Code: 0000000000000000\r\n"},
      {6, 0, "Unexpected exception 6:\r\nError Code: 0000000000000000\r\n"},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.vector);
    fault_rig rig;
    EXPECT_THROW(boot::report_unexpected_exception(&rig.regs, c.code, c.vector), fake::halted);
    EXPECT_EQ(rig.serial(), std::string(c.text) + "RIP relative to _head: 0x0000000000002345\r\n" +
                                "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
  }
}

TEST(UnexpectedException, AFaultDuringAReportStopsOnTheSerialPortAlone) {
  fault_rig rig;
  rig.console.use_screen(40, 4);
  boot::page_fault_progress.depth = 1;
  EXPECT_THROW(boot::report_unexpected_exception(&rig.regs, 0, 13), fake::halted);
  EXPECT_EQ(boot::screen_cols, 0);
  boot::page_fault_progress.depth = 2;
  EXPECT_THROW(boot::report_unexpected_exception(&rig.regs, 0, 13), fake::halted);
}

}  // namespace

// The loader's identity tables: which tables setup_identity_tables extends or
// replaces, what it maps, the fatal stop when the pool runs out, and the
// single-page edits of set_clear_page_bits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <string>

#include "console_harness.h"
#include "page_table_walk.h"
#include "paging/identity_tables.h"
#include "paging/loader_layout.h"
#include "sev/sev.h"

namespace {

using test::addr_of;
using test::leaf_of;

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t one_gib = 0x40000000;
constexpr uint64_t area_size = 0x20000;
// One top-level table, one PUD table and four PMD tables, the layout that build_head_tables
// writes.
constexpr uint64_t head_tables_size = 6 * 4096;

uint64_t area() { return addr_of(page_table_area); }
// Reads the loader's current top-level table, so it is meaningful only after setup has run.
uint64_t* top() { return boot::top_level_table_pointer(); }

// The head's initial map in the first six pages of the area: 0-4 GiB in 2 MiB pages.
void build_head_tables() {
  auto* pages = reinterpret_cast<uint64_t*>(page_table_area);
  memset(pages, 0, head_tables_size);
  pages[0] = (area() + 0x1000) | 0x7;
  for (uint64_t d = 0; d < 4; ++d) {
    // Entry 512 starts the second page, the PUD table, and entry 1024 the third, the first of four
    // PMD tables. With d = 3 and i = 0 the leaf maps 1536 x 2 MiB = 0xc0000000, the address that
    // the tests probe.
    pages[512 + d] = (area() + 0x2000 + d * 0x1000) | 0x7;
    for (uint64_t i = 0; i < 512; ++i) pages[1024 + d * 512 + i] = (d * 512 + i) * two_mib | 0x183;
  }
}

struct tables_rig {
  test::console_harness console;
  test::paging_depth_scope depth;
  std::string command_line = "console=ttyS0";

  explicit tables_rig(bool five_levels = false) : depth(five_levels) {
    fake::reset_paging();
    boot::physical_mask = (1ull << 52) - 1;
    boot::sme_me_mask = 0;
    memset(page_table_area, 0xcd, area_size);  // the pool must be cleared before use
    // The string is a member, so its address holds for the life of the rig. The boot parameters
    // carry that address as two 32-bit halves.
    set_command_line(addr_of(command_line.c_str()));
  }
  // The paging state and both masks are globals that setup or a test may change, so they are put
  // back for the tests that follow.
  ~tables_rig() {
    fake::reset_paging();
    boot::physical_mask = (1ull << 52) - 1;
    boot::sme_me_mask = 0;
  }
  void set_command_line(uint64_t address) {
    console.block.header_copy.cmdline_address = uint32_t(address);
    console.block.cmdline_address_high = uint32_t(address >> 32);
  }
  // Returns false when setup ended in the fatal stop, which the host build turns into a
  // fake::halted exception.
  bool setup() {
    try {
      boot::setup_identity_tables(&console.block);
      return true;
    } catch (const fake::halted&) {
      return false;
    }
  }
  // Checks the first and the last byte of the image and of the boot parameters, since either may
  // cross a 2 MiB boundary and need more than one leaf.
  void expect_loader_regions_mapped() {
    EXPECT_NE(leaf_of(top(), addr_of(_head)), 0u);
    EXPECT_NE(leaf_of(top(), addr_of(_loader_end) - 1), 0u);
    EXPECT_NE(leaf_of(top(), addr_of(&console.block)), 0u);
    EXPECT_NE(leaf_of(top(), addr_of(&console.block) + 4095), 0u);
    EXPECT_NE(leaf_of(top(), addr_of(command_line.c_str())), 0u);
    EXPECT_EQ(boot::boot_params_pointer, &console.block);
  }
};

TEST(SetupIdentityTables, TheHeadsTablesAreExtendedInPlaceWithTheRestOfTheAreaAsPool) {
  tables_rig rig;
  build_head_tables();
  // The comparison below skips the first page: that is the top-level table, to which setup may add
  // entries.
  std::vector<uint8_t> head_pages(page_table_area, page_table_area + head_tables_size);
  fake::paging.cr3 = area() | 0x18;  // cache-control bits are not part of the address

  ASSERT_TRUE(rig.setup()) << rig.console.uart.transmitted;
  EXPECT_EQ(boot::identity_table_pool.base, area() + head_tables_size);
  // 0x20000 bytes of area less the head's 0x6000.
  EXPECT_EQ(boot::identity_table_pool.size, 0x1a000u);
  EXPECT_EQ(boot::top_level_table, area());
  ASSERT_FALSE(fake::paging.cr3_writes.empty());
  EXPECT_EQ(fake::paging.cr3_writes.back(), area());
  // The head's pages are kept (the 0-4 GiB map stays); the unused pool is zero.
  EXPECT_TRUE(std::equal(head_pages.begin() + 4096, head_pages.end(), page_table_area + 4096));
  // The flags are 0x183 and not the builder's 0x1e3, which shows that this leaf is the head's own.
  EXPECT_EQ(leaf_of(top(), 0xc0000000), 0xc0000000u | 0x183);
  const uint8_t* pool_end = page_table_area + area_size;
  const uint8_t* unused = page_table_area + head_tables_size + boot::identity_table_pool.used;
  EXPECT_TRUE(std::all_of(unused, pool_end, [](uint8_t b) { return b == 0; }));
  rig.expect_loader_regions_mapped();
  EXPECT_EQ(boot::mapping_info.leaf_flags, 0x1e3u);
  EXPECT_EQ(boot::mapping_info.table_flags, 0x63u);
  EXPECT_FALSE(boot::mapping_info.allow_gb_pages);
  EXPECT_EQ(boot::mapping_info.offset, 0u);
}

TEST(SetupIdentityTables, ABootLoadersTablesAreReplacedByFreshOnesFromTheWholeArea) {
  tables_rig rig;
  auto* loader_table = static_cast<uint64_t*>(aligned_alloc(4096, 4096));
  memset(loader_table, 0, 4096);
  // An arbitrary link that points at no table of the test. Setup must neither follow it nor change
  // it, as the check after the run confirms.
  loader_table[0] = 0x12345007;
  fake::paging.cr3 = addr_of(loader_table);
  rig.set_command_line(0);

  ASSERT_TRUE(rig.setup()) << rig.console.uart.transmitted;
  EXPECT_EQ(boot::identity_table_pool.base, area());
  // None of the area is in use when CR3 points elsewhere, so the pool gets all 32 pages and the
  // new top-level table is the first of them.
  EXPECT_EQ(boot::identity_table_pool.size, area_size);
  EXPECT_EQ(boot::top_level_table, area());
  EXPECT_EQ(fake::paging.cr3_writes.back(), area());
  EXPECT_EQ(loader_table[0], 0x12345007u);
  // No command line maps the first 2 MiB; nothing of the loader's map is there.
  EXPECT_EQ(leaf_of(top(), 0), 0x1e3u);
  EXPECT_EQ(leaf_of(top(), 0xc0000000), 0u);
  EXPECT_NE(leaf_of(top(), addr_of(_head)), 0u);
  EXPECT_NE(leaf_of(top(), addr_of(&rig.console.block)), 0u);
  free(loader_table);
}

TEST(SetupIdentityTables, WithFiveLevelsTheHeadsPml4UnderPml5EntryZeroIsExtended) {
  tables_rig rig(true);
  build_head_tables();
  auto* pml5 = reinterpret_cast<uint64_t*>(top_table_page);
  memset(pml5, 0, 4096);
  // Entry 0 leads to the area, which is how the head's tables are recognised when CR3 names a page
  // outside it. The pool therefore starts after the six head pages here too.
  pml5[0] = area() | 0x67;
  fake::paging.cr3 = addr_of(pml5);

  ASSERT_TRUE(rig.setup()) << rig.console.uart.transmitted;
  EXPECT_EQ(boot::top_level_table, addr_of(pml5));
  EXPECT_EQ(boot::identity_table_pool.base, area() + head_tables_size);
  EXPECT_EQ(fake::paging.cr3_writes.back(), addr_of(pml5));
  EXPECT_EQ(leaf_of(top(), 0x80000000), 0x80000000u | 0x183);
  rig.expect_loader_regions_mapped();
}

TEST(SetupIdentityTables, EverySetupDataRecordIsMappedInChainOrder) {
  tables_rig rig;
  fake::paging.cr3 = addr_of(top_table_page);  // some boot loader's table
  auto* records = static_cast<uint8_t*>(aligned_alloc(two_mib, 4 * two_mib));
  // Writes one record header and returns its address for use as another record's link. The chain
  // is therefore built from its last record to its first.
  auto put = [&](uint64_t offset, uint32_t length, uint64_t next) {
    boot::setup_data header{next, 0x7e000001, length};
    memcpy(records + offset, &header, sizeof header);
    return addr_of(records + offset);
  };
  // Two records in region 0, the third across the end of region 2; region 1 stays unmapped.
  uint64_t third = put(3 * two_mib - 8, 64, 0);
  // The third record begins 8 bytes before the end of region 2, so its 16-byte header already
  // reaches into region 3 and both need a leaf. Region 1 holds no record and shows that the gap
  // between records is not mapped.
  uint64_t second = put(0x800, 16, third);
  rig.console.block.header_copy.setup_data_head = put(0x100, 16, second);

  ASSERT_TRUE(rig.setup()) << rig.console.uart.transmitted;
  uint64_t base = addr_of(records);
  EXPECT_NE(leaf_of(top(), base), 0u);
  EXPECT_EQ(leaf_of(top(), base + two_mib), 0u);
  EXPECT_NE(leaf_of(top(), base + 2 * two_mib), 0u);
  EXPECT_NE(leaf_of(top(), base + 3 * two_mib), 0u);
  free(records);
}

TEST(SetupIdentityTables, RunningOutOfTablePagesIsFatal) {
  tables_rig rig;
  rig.console.use_serial();
  fake::paging.cr3 = addr_of(top_table_page);
  // 40 records, each in its own gigabyte: each needs a page directory.
  constexpr size_t records = 40;
  // The 40 GiB are only reserved address space. The loop below makes a single page per gigabyte
  // accessible, just enough for the record header that setup reads.
  size_t span = records * one_gib;
  void* reserved = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(reserved);
  uint64_t next = 0;
  // Counts down from the last record, because each header needs the address of its successor. When
  // the loop ends, next is the first record, the head of the chain.
  for (size_t i = records; i-- > 0;) {
    uint8_t* at = base + i * one_gib;
    ASSERT_EQ(mprotect(at, 4096, PROT_READ | PROT_WRITE), 0);
    boot::setup_data header{next, 1, 0};
    memcpy(at, &header, sizeof header);
    next = addr_of(at);
  }
  rig.console.block.header_copy.setup_data_head = next;

  // The area has 32 pages, fewer than the 40 page directories that the records need, so setup has
  // to fail part way along the chain.
  EXPECT_FALSE(rig.setup());
  EXPECT_EQ(rig.console.uart.transmitted,
            "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
  EXPECT_EQ(boot::identity_table_pool.used, boot::identity_table_pool.size);
  munmap(reserved, span);
}

// A 2 MiB region of host memory, mapped under fresh tables.
struct page_bits_rig : tables_rig {
  uint8_t* region = static_cast<uint8_t*>(aligned_alloc(two_mib, two_mib));
  explicit page_bits_rig(uint64_t encryption_bit = 0) {
    // The base constructor has just cleared the mask. It must be set before setup() runs, so that
    // the tables are built with the encryption bit.
    boot::sme_me_mask = encryption_bit;
    fake::paging.cr3 = addr_of(top_table_page);
    EXPECT_TRUE(setup());
    // One byte is enough, since the range is rounded out to the whole 2 MiB region.
    boot::map_identity_range(addr_of(region), addr_of(region) + 1);
    // Drops the writes made by setup and by the mapping, so that a CR3 write seen later comes from
    // the page edit under test.
    fake::paging.cr3_writes.clear();
  }
  ~page_bits_rig() { free(region); }
  uint64_t page(unsigned index) const { return addr_of(region) + index * 4096ull; }
  // Index 2 is the PMD entry, as the rig runs with 4 levels. It is a leaf until the first edit
  // splits it; pte() may be used only after that.
  uint64_t pmd_entry() const { return test::walk(top(), addr_of(region))[2]; }
  uint64_t pte(unsigned index) const {
    return test::table_pointer(pmd_entry())[index];
  }
};

TEST(SetClearPageBits, SplitsTheLeafOnceAndChangesOnlyTheOnePage) {
  page_bits_rig rig;
  uint64_t used = boot::identity_table_pool.used;
  // The address lies inside page 3, not at its start, yet the edit applies to the page as a whole.
  ASSERT_EQ(boot::page_clear_present(rig.page(3) + 0x123), 0);
  EXPECT_EQ(boot::identity_table_pool.used, used + 4096);
  EXPECT_EQ(rig.pmd_entry() & 0xfff, 0x63u);
  EXPECT_EQ(rig.pmd_entry() & boot::entry_large_page, 0u);
  // A 4 KiB entry has no large-page bit, so the leaf's 0x1e3 becomes 0x163 in all 512 entries.
  // Clearing the present bit then gives 0x162 for page 3 alone.
  for (unsigned i = 0; i < 512; ++i)
    ASSERT_EQ(rig.pte(i), rig.page(i) | (i == 3 ? 0x162 : 0x163)) << "entry " << i;
  // The processor may still hold the old translation, and reloading CR3 drops it.
  EXPECT_FALSE(fake::paging.cr3_writes.empty());

  // A second page of the region finds the 4 KiB table.
  ASSERT_EQ(boot::page_clear_present(rig.page(7)), 0);
  // The count has not moved since the first edit: the region is split once and its table is used
  // again.
  EXPECT_EQ(boot::identity_table_pool.used, used + 4096);
  EXPECT_EQ(rig.pte(7), rig.page(7) | 0x162);
  EXPECT_EQ(rig.pte(3), rig.page(3) | 0x162);
  // The present bit is not the encryption bit: no cache flush.
  EXPECT_EQ(fake::paging.fences, 0u);
  EXPECT_TRUE(fake::paging.flushed_lines.empty());
}

TEST(SetClearPageBits, EncryptionChangesFlushThePagesCacheLinesFirst) {
  constexpr uint64_t c_bit = 1ull << 47;
  page_bits_rig rig(c_bit);
  ASSERT_EQ(boot::page_clear_encryption(rig.page(5)), 0);
  EXPECT_EQ(rig.pte(5), rig.page(5) | 0x163);
  // The neighbour keeps the encryption bit, so the split passed it from the leaf to the small
  // entries.
  EXPECT_EQ(rig.pte(6), rig.page(6) | c_bit | 0x163);
  EXPECT_EQ(fake::paging.fences, 1u);
  // A 4 KiB page is 64 cache lines of 64 bytes. Lines cached under the old encryption setting
  // could otherwise be written back after the change and spoil the page's contents.
  ASSERT_EQ(fake::paging.flushed_lines.size(), 64u);
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(fake::paging.flushed_lines[i], rig.page(5) + 64 * i);

  ASSERT_EQ(boot::page_set_encryption(rig.page(5)), 0);
  EXPECT_EQ(rig.pte(5), rig.page(5) | c_bit | 0x163);
  EXPECT_EQ(fake::paging.fences, 2u);
}

TEST(SetClearPageBits, WithoutAPageForTheSplitNothingChanges) {
  page_bits_rig rig;
  uint64_t leaf = rig.pmd_entry();
  // Marks the pool as used up, so the split cannot get its 4 KiB table. The unchanged entry below
  // means that the whole region stays mapped as before.
  boot::identity_table_pool.used = boot::identity_table_pool.size;
  EXPECT_EQ(boot::page_clear_present(rig.page(1)), boot::error_no_table_page);
  EXPECT_EQ(rig.pmd_entry(), leaf);
}

}  // namespace

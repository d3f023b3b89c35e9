// The identity-mapping builder at 4 and 5 levels: what it links and with which
// flags, that it never changes an entry that maps something, and how it fails
// when the pool runs out.
#include <gtest/gtest.h>

#include <set>

#include "page_table_walk.h"
#include "paging/ident_map.h"
#include "sev/sev.h"

namespace {

using boot::entry_large_page;
using boot::entry_upper_table_mark;
using test::addr_of;
using test::leaf_of;

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t one_gib = 0x40000000;
// Present, writable, accessed and dirty. The leaf flags add the large-page bit (0x80) and the
// global bit (0x100).
constexpr uint64_t table_flags = 0x63;
constexpr uint64_t leaf_flags = 0x1e3;

// The info keeps a pointer to the pool inside this object, so a builder must stay where it was
// constructed.
struct builder {
  test::paging_depth_scope depth;
  test::host_pool pool;
  uint64_t* top;
  boot::ident_map_info info{};

  builder(bool five_levels, size_t pages) : depth(five_levels), pool(pages) {
    info.alloc_page = boot::alloc_table_page;
    info.context = &pool.pool;
    info.leaf_flags = leaf_flags;
    info.table_flags = table_flags;
    // The top-level table is the pool's first page, so used_pages() is 1 before anything is mapped
    // and the counts in the tests include it.
    top = static_cast<uint64_t*>(boot::alloc_table_page(&pool.pool));
  }
  int map(uint64_t start, uint64_t end) { return boot::kernel_ident_mapping_init(&info, top, start, end); }
};

struct depth_case {
  bool five_levels;
  const char* name;
};
const depth_case depths[] = {{false, "4 levels"}, {true, "5 levels"}};

TEST(IdentMap, MapsTheTwoMibRegionsOfARangeWithLeavesOfTheInfosFlags) {
  for (const depth_case& d : depths) {
    SCOPED_TRACE(d.name);
    builder b(d.five_levels, 8);
    // Not aligned at either end: the regions it touches are mapped.
    ASSERT_EQ(b.map(0x1234567, 0x1634567), 0);
    // The start rounds down to 0x1200000 and the end rounds up to 0x1800000, which gives three
    // leaves. 0x1634566 is the last byte of the range, and the regions on either side must stay
    // unmapped.
    EXPECT_EQ(leaf_of(b.top, 0x1234567), 0x1200000 | leaf_flags);
    EXPECT_EQ(leaf_of(b.top, 0x1400000), 0x1400000 | leaf_flags);
    EXPECT_EQ(leaf_of(b.top, 0x1634566), 0x1600000 | leaf_flags);
    EXPECT_EQ(leaf_of(b.top, 0x1000000), 0u);
    EXPECT_EQ(leaf_of(b.top, 0x1800000), 0u);
    // top + (P4D with 5 levels) + PUD + PMD
    EXPECT_EQ(b.pool.used_pages(), d.five_levels ? 4u : 3u);
  }
}

TEST(IdentMap, EntriesLinkingP4dAndPudTablesCarryBit58AndPmdLinksDoNot) {
  for (const depth_case& d : depths) {
    SCOPED_TRACE(d.name);
    builder b(d.five_levels, 8);
    ASSERT_EQ(b.map(0x40000000, 0x40200000), 0);
    std::vector<uint64_t> path = test::walk(b.top, 0x40000000);
    ASSERT_EQ(path.size(), d.five_levels ? 4u : 3u);
    // The path has one entry per level, ending with the leaf. With 4 levels it is top, PUD, PMD,
    // so the link to the PMD table is at index 1; with 5 levels it is at index 2.
    size_t pud_link = path.size() - 2;  // the entry naming the PMD table
    for (size_t level = 0; level < pud_link; ++level) {
      EXPECT_EQ(path[level] & 0xfff, table_flags) << "level " << level;
      EXPECT_NE(path[level] & entry_upper_table_mark, 0u) << "level " << level;
      EXPECT_TRUE(b.pool.owns(test::table_of(path[level])));
    }
    // Taking away only the table's address leaves every other bit, so equality with the plain
    // flags also proves that bit 58 is clear.
    EXPECT_EQ(path[pud_link] & ~test::table_of(path[pud_link]), table_flags);
    EXPECT_EQ(path.back(), 0x40000000 | leaf_flags);
  }
}

TEST(IdentMap, AnEntryThatMapsSomethingIsLeftAsItIs) {
  for (const depth_case& d : depths) {
    SCOPED_TRACE(d.name);
    builder b(d.five_levels, 8);
    ASSERT_EQ(b.map(0, 2 * two_mib), 0);
    // Follows the PUD entry to the PMD table that the first call built, so that the test can plant
    // entries in it directly.
    uint64_t* pmd = test::table_pointer(test::walk(b.top, 0)[d.five_levels ? 2 : 1]);
    // A leaf with other flags, a non-present entry with the global bit, a
    // large-page bit alone: none is rewritten.
    pmd[0] = 0x7e00000 | 0x83;
    pmd[2] = 0x100;
    pmd[3] = entry_large_page;
    // Covers regions 0 to 4. Regions 0 and 1 were filled by the first call and 2 and 3 by hand, so
    // region 4 alone gets a new leaf, and no further table page is needed.
    ASSERT_EQ(b.map(0, 5 * two_mib), 0);
    EXPECT_EQ(pmd[0], 0x7e00000u | 0x83);
    EXPECT_EQ(pmd[1], two_mib | leaf_flags);
    EXPECT_EQ(pmd[2], 0x100u);
    EXPECT_EQ(pmd[3], entry_large_page);
    EXPECT_EQ(pmd[4], 4 * two_mib | leaf_flags);
    EXPECT_EQ(b.pool.used_pages(), d.five_levels ? 4u : 3u);
  }
}

TEST(IdentMap, ARangeThatRoundsToNothingMapsNothingAndSucceeds) {
  builder b(false, 4);
  // Both ends are already aligned, so the first range is empty and the second runs backwards. The
  // one page in use is the top-level table.
  EXPECT_EQ(b.map(0x5000000, 0x5000000), 0);
  EXPECT_EQ(b.map(0x5000000, 0x4000000), 0);
  EXPECT_EQ(b.pool.used_pages(), 1u);
}

TEST(IdentMap, EachFiveHundredTwelveGibRegionHasItsOwnTopLevelEntry) {
  builder b(false, 8);
  uint64_t boundary = 1ull << 39;
  // The 4 MiB range straddles 2^39, where the top-level index goes from 0 to 1. Each side needs
  // its own PUD and PMD table, which with the top makes five pages.
  ASSERT_EQ(b.map(boundary - two_mib, boundary + two_mib), 0);
  EXPECT_EQ(leaf_of(b.top, boundary - two_mib), (boundary - two_mib) | leaf_flags);
  EXPECT_EQ(leaf_of(b.top, boundary), boundary | leaf_flags);
  EXPECT_NE(b.top[0] & 1, 0u);
  EXPECT_NE(b.top[1] & 1, 0u);
  EXPECT_EQ(b.pool.used_pages(), 5u);
}

TEST(IdentMap, WithFiveLevelsAnAddressAbove256TibUsesItsOwnTopLevelEntry) {
  builder b(true, 8);
  uint64_t high = 0x1000000000000ull;  // 2^48: top-level index 1
  ASSERT_EQ(b.map(high, high + two_mib), 0);
  EXPECT_EQ(b.top[0], 0u);
  EXPECT_NE(b.top[1] & entry_upper_table_mark, 0u);
  EXPECT_EQ(leaf_of(b.top, high), high | leaf_flags);
}

TEST(IdentMap, TheRangeEndingAtTheTopOfTheAddressSpaceEnds) {
  builder b(false, 8);
  // Rounding this end up to 2 MiB goes past 2^64 and wraps to zero, as does the address after the
  // last region. A plain "address < end" loop would map nothing or run on; the first and last of
  // the three regions must both be there.
  ASSERT_EQ(b.map(0xffffffffffa00000ull, 0xffffffffffffffffull), 0);
  EXPECT_EQ(leaf_of(b.top, 0xffffffffffe00000ull), 0xffffffffffe00000ull | leaf_flags);
  EXPECT_EQ(leaf_of(b.top, 0xffffffffffa00000ull), 0xffffffffffa00000ull | leaf_flags);
}

TEST(IdentMap, WithoutATablePageItFailsAndLinksNoHalfBuiltTable) {
  for (const depth_case& d : depths) {
    SCOPED_TRACE(d.name);
    // Room for every table but the PMD.
    builder b(d.five_levels, d.five_levels ? 3 : 2);
    // The PUD page, and the P4D page with 5 levels, have been taken by the time the PMD allocation
    // fails. The top entry is still zero because a table is linked into its parent only once the
    // levels below it have been built.
    EXPECT_EQ(b.map(0x1000000, 0x1200000), boot::error_no_table_page);
    EXPECT_EQ(b.top[0], 0u);
    EXPECT_EQ(leaf_of(b.top, 0x1000000), 0u);
  }
}

TEST(IdentMap, OffsetMapsVirtualAddressesToPhysicalOnes) {
  builder b(false, 8);
  b.info.offset = 0xffff800000000000ull;
  // The range is given in physical addresses. The tables are indexed by physical address plus
  // offset, while the leaf holds the physical address itself.
  ASSERT_EQ(b.map(0x3000000, 0x3200000), 0);
  EXPECT_EQ(leaf_of(b.top, 0xffff800003000000ull), 0x3000000 | leaf_flags);
  EXPECT_EQ(leaf_of(b.top, 0x3000000), 0u);
}

TEST(IdentMap, GibLeavesOnlyWhenAllowedAndTheStepIsWhole) {
  builder b(false, 8);
  b.info.allow_gb_pages = true;
  // The first gigabyte is covered whole and becomes one leaf in the PUD table, hence a path of two
  // entries. The last 2 MiB are only part of a gigabyte, and a 1 GiB leaf there would map more
  // than was asked for.
  ASSERT_EQ(b.map(one_gib, 2 * one_gib + two_mib), 0);
  std::vector<uint64_t> path = test::walk(b.top, one_gib);
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[1], one_gib | leaf_flags);
  // The partial step after it gets a PMD table.
  EXPECT_EQ(test::walk(b.top, 2 * one_gib).size(), 3u);
  // An existing 1 GiB leaf is kept when the range is mapped again without them.
  b.info.allow_gb_pages = false;
  // The gigabyte leaf already maps the new range, so the second call must not take a page to split
  // or replace it.
  size_t used = b.pool.used_pages();
  ASSERT_EQ(b.map(one_gib, one_gib + two_mib), 0);
  EXPECT_EQ(b.pool.used_pages(), used);
}

TEST(IdentMap, TableFlagsZeroMeansTheDefaultWithTheEncryptionBit) {
  uint64_t saved = boot::sme_me_mask;
  // Bit 47 lies within the 52-bit physical mask, so it has to leave that mask as well, or it would
  // count as part of an entry's address.
  boot::sme_me_mask = 1ull << 47;
  boot::physical_mask &= ~boot::sme_me_mask;  // as the table set-up leaves it
  builder b(false, 8);
  b.info.table_flags = 0;
  ASSERT_EQ(b.map(0, two_mib), 0);
  // The default is written back into the info, where the caller can see it: 0x63 with the
  // encryption bit added.
  EXPECT_EQ(b.info.table_flags, (1ull << 47) | table_flags);
  EXPECT_EQ(test::walk(b.top, 0)[1] & 0xfff, table_flags);
  EXPECT_NE(test::walk(b.top, 0)[1] & (1ull << 47), 0u);
  boot::sme_me_mask = saved;
  boot::physical_mask = (1ull << 52) - 1;
}

TEST(IdentMap, AllocTablePageHandsOutThePoolInOrderThenNothing) {
  test::host_pool pool(2);
  EXPECT_EQ(boot::alloc_table_page(&pool.pool), reinterpret_cast<void*>(pool.pool.base));
  EXPECT_EQ(boot::alloc_table_page(&pool.pool), reinterpret_cast<void*>(pool.pool.base + 4096));
  EXPECT_EQ(boot::alloc_table_page(&pool.pool), nullptr);
  // The failed third call leaves the count at two pages.
  EXPECT_EQ(pool.pool.used, 8192u);
}

// The free callback is a plain function and ignores its context argument, so the set it records
// into is reached through this pointer. It refers to a local of the running test and must be set
// before the tables are freed.
std::set<uint64_t>* freed_pages;
void record_free(void* page, void*) { freed_pages->insert(addr_of(page)); }

TEST(IdentMap, FreeingHandsBackEveryTableAndTheTop) {
  for (const depth_case& d : depths) {
    SCOPED_TRACE(d.name);
    builder b(d.five_levels, 16);
    ASSERT_EQ(b.map(0, 3 * two_mib), 0);
    // Adds a second PMD table under the same PUD table. The next range lies beyond 2^39 and adds a
    // second PUD table, so the walk has to visit siblings at several levels.
    ASSERT_EQ(b.map(5 * one_gib, 5 * one_gib + two_mib), 0);
    ASSERT_EQ(b.map(1ull << 39, (1ull << 39) + two_mib), 0);
    // A 4 KiB table below one PMD entry, as a split leaves it.
    uint64_t* pmd = test::table_pointer(test::walk(b.top, 0)[d.five_levels ? 2 : 1]);
    void* ptes = boot::alloc_table_page(&b.pool.pool);
    // Replaces a leaf with a link to the 4 KiB table. The flags have no large-page bit, which is
    // what tells a table to free from a mapped region.
    pmd[1] = addr_of(ptes) | table_flags;

    std::set<uint64_t> freed;
    freed_pages = &freed;
    b.info.free_page = record_free;
    boot::free_identity_tables(&b.info, b.top);
    std::set<uint64_t> handed_out;
    // Every page from the base up to the used mark was handed out as a table, so equal sets mean
    // that no table was missed and no mapped memory was passed to the callback.
    for (uint64_t page = b.pool.pool.base; page < b.pool.pool.base + b.pool.pool.used; page += 4096)
      handed_out.insert(page);
    EXPECT_EQ(freed, handed_out);
  }
}

}  // namespace

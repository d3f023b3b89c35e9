/*
 * Checks how a random physical address for the kernel image is chosen from the firmware's memory
 * map. A test writes an e820 or UEFI map into the boot block, sets the global limits, avoided and
 * immovable regions, and calls pick_physical_address. The walk cuts the usable memory into pieces
 * and stores them in slot_areas as a start and a count of 2 MiB steps. A scripted random number
 * then selects one slot across the areas. The last test compares the picks with a brute-force
 * enumeration over random layouts.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "kaslr/placement.h"
#include "placement_fixture.h"
#include "slot_oracle.h"

namespace boot {
// Found by argument-dependent look-up from the comparisons below.
bool operator==(const slot_area& a, const slot_area& b) { return a.start == b.start && a.count == b.count; }
}  // namespace boot

namespace {

using test::GiB;
using test::MiB;
using test::reserved;
using test::usable;

constexpr uint64_t limit46 = 1ull << 46;

// Gives the walk a boot block through f and real memory at chosen addresses through pages. The
// inputs and results are globals in boot, so a test that calls the walk twice keeps whatever it
// does not overwrite.
struct MemoryWalk : ::testing::Test {
  test::placement_fixture f;
  test::fixed_pages pages;

  // At 64 TiB the limit lies far above the layouts used here, so it cuts a region only where a
  // test lowers it or a length runs on towards 2^64.
  MemoryWalk() { boot::memory_limit = limit46; }

  // Copies just the entries in use, so that leftovers of an earlier walk behind slot_area_count do
  // not enter a comparison.
  std::vector<boot::slot_area> areas() const {
    return {boot::slot_areas, boot::slot_areas + boot::slot_area_count};
  }
  // A setup_data record inside the described memory; returns its address.
  uint64_t add_record(uint64_t address, uint32_t type, std::vector<uint8_t> data) {
    // The walk follows the list by address, so the record needs real memory there. The size is
    // rounded up to whole pages: 16 + 4081 = 4097 bytes take 8192. This comes before the list is
    // touched, so a failure here leaves the list as it was.
    uint8_t* p = pages.at(address, (16 + data.size() + 4095) / 4096 * 4096);
    boot::setup_data header{0, type, uint32_t(data.size())};
    std::memcpy(p, &header, sizeof header);
    std::memcpy(p + 16, data.data(), data.size());
    // Appends at the tail. The header's next field is 0, which ends the list after the new record.
    uint64_t* link = &f.block().header_copy.setup_data_head;
    while (*link != 0) link = &reinterpret_cast<boot::setup_data*>(*link)->next;
    *link = address;
    return address;
  }
  // Payload of an indirect record: the inner type at offset 0, the length at 8 and the target
  // address at 16, with bytes 4 to 7 left zero.
  static std::vector<uint8_t> indirect(uint32_t type, uint64_t address, uint64_t length) {
    std::vector<uint8_t> d(24, 0);
    std::memcpy(d.data(), &type, 4);
    std::memcpy(d.data() + 8, &length, 8);
    std::memcpy(d.data() + 16, &address, 8);
    return d;
  }
};

TEST_F(MemoryWalk, OneRegionGivesItsSlotCount) {
  f.set_e820({usable(16 * MiB, 64 * MiB)});
  test::random_numbers.values = {5};
  // 64 MiB holds a 54 MiB image at (64 - 54) / 2 + 1 = 6 positions. Number 5 selects the last one,
  // 26 MiB, where the image ends exactly at the region's end of 80 MiB.
  EXPECT_EQ(boot::pick_physical_address(16 * MiB, 54 * MiB), 16 * MiB + 5 * 2 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{16 * MiB, 6}}));
  EXPECT_EQ(boot::slot_total, 6u);
  EXPECT_EQ(test::random_numbers.purposes, (std::vector<std::string>{"Physical"}));
}

TEST_F(MemoryWalk, AvoidedRegionSplitsARegionAndTheCutContinuesAligned) {
  f.set_e820({usable(0, 512 * MiB)});
  boot::avoid_regions[boot::avoid_initrd] = {100 * MiB + 5, 3 * MiB};  // ends at 103 MiB + 5
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{16 * MiB, (84 - 8) / 2 + 1}, {104 * MiB, (408 - 8) / 2 + 1}}));

  // A piece before the region shorter than the kernel is dropped.
  boot::avoid_regions[boot::avoid_initrd] = {20 * MiB, 1 * MiB};
  // The 4 MiB from 16 to 20 MiB cannot hold 8 MiB, and the rest starts at 21 MiB rounded up to 22.
  // The earlier areas are gone, as each pick starts its list anew.
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{22 * MiB, (490 - 8) / 2 + 1}}));
}

TEST_F(MemoryWalk, ZeroSizedAvoidedRegionsOverlapNothing) {
  f.set_e820({usable(0, 512 * MiB)});
  for (int i = 0; i < boot::avoid_region_capacity; ++i) boot::avoid_regions[i] = {uint64_t(100 + 10 * i) * MiB + 1, 0};
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{16 * MiB, (496 - 8) / 2 + 1}}));
}

TEST_F(MemoryWalk, OnlyUsableEntriesUpToTheBlocksCapacityAreWalked) {
  f.set_e820({reserved(0, 1 * GiB), {1 * GiB, 1 * GiB, 3}, usable(2 * GiB, 64 * MiB)});
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{2 * GiB, 29}}));

  // A count byte above 128 is read as 128: the bytes behind the map are not an entry.
  std::vector<boot::memory_map_entry> entries(128, reserved(0, 4096));
  f.set_e820(entries);
  boot::memory_map_entry beyond = usable(1 * GiB, 1 * GiB);
  std::memcpy(reinterpret_cast<uint8_t*>(&f.block()) + offsetof(boot::boot_params, memory_map) +
                  128 * sizeof(boot::memory_map_entry),
              &beyond, sizeof beyond);
  f.block().memory_map_count = 200;
  EXPECT_EQ(boot::pick_physical_address(16 * MiB, 8 * MiB), 0u);
  EXPECT_EQ(boot::slot_total, 0u);
}

TEST_F(MemoryWalk, NoSlotWarnsInvalidAddress) {
  f.set_e820({usable(16 * MiB, 4 * MiB)});
  // A 4 MiB region has no slot for 8 MiB. The result 0 then means failure, and no random number is
  // drawn.
  EXPECT_EQ(boot::pick_physical_address(16 * MiB, 8 * MiB), 0u);
  EXPECT_EQ(f.output(), "\r\n\r\nInvalid physical address chosen!\r\n\r\n\r\n");
  EXPECT_TRUE(test::random_numbers.purposes.empty());
}

TEST_F(MemoryWalk, RegionEndsPastTwoToTheSixtyFourSaturate) {
  // memmap=16E$2G: the region runs to the top, so nothing above 2 GiB is usable.
  f.set_e820({usable(16 * MiB, 8 * GiB)});
  // A plain sum of start and size would wrap to 2 GiB - 1, an end below the start, and the region
  // would seem to overlap nothing.
  boot::avoid_regions[boot::avoid_first_memmap] = {2 * GiB, UINT64_MAX};
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{16 * MiB, (2048 - 16 - 8) / 2 + 1}}));

  // A usable entry whose length wraps is cut at the memory limit.
  f.set_e820({usable(3 * GiB, UINT64_MAX - GiB)});
  boot::avoid_regions[boot::avoid_first_memmap] = {};
  boot::memory_limit = 4 * GiB;
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{3 * GiB, (1024 - 8) / 2 + 1}}));

  // An avoided region ending just below 2^64: rounding its end up must not wrap to 0.
  f.set_e820({usable(16 * MiB, 1 * GiB)});
  boot::memory_limit = limit46;
  // This region ends at 2^64 - 6, so rounding up to the next 2 MiB boundary would give 0 and
  // restart the walk at the bottom of memory.
  boot::avoid_regions[boot::avoid_first_memmap] = {512 * MiB, UINT64_MAX - 512 * MiB - 5};
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{16 * MiB, (496 - 8) / 2 + 1}}));
}

TEST_F(MemoryWalk, SetupDataRecordsAndIndirectTargetsAreAvoided) {
  f.set_e820({usable(0x40000000, 256 * MiB)});
  uint64_t record = add_record(0x48000000, 7, std::vector<uint8_t>(4096 - 16 + 1));  // 4097 bytes with the header
  add_record(0x44000000, boot::indirect_record, indirect(3, 0x4c000000 + 1, 2 * MiB));
  add_record(0x46000000, boot::indirect_record, indirect(boot::indirect_record, 0x4e000000, 2 * MiB));
  // The pieces come out in address order although the list begins with the record at 0x48000000,
  // so the lowest overlap has to be cut first. The target at 0x4c000001 ends one byte past
  // 0x4c200000, which moves the next start to 0x4c400000.
  boot::pick_physical_address(16 * MiB, 16 * MiB);
  EXPECT_EQ(record, 0x48000000u);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{
                         {0x40000000, (64 - 16) / 2 + 1},  // up to the indirect record itself
                         {0x44200000, (32 - 2 - 16) / 2 + 1},
                         {0x46200000, (32 - 2 - 16) / 2 + 1},
                         {0x48200000, (64 - 2 - 16) / 2 + 1},  // past the target at 0x4c000001
                         {0x4c400000, (64 - 4 - 16) / 2 + 1}}));  // 0x4e000000 is not avoided
}

TEST_F(MemoryWalk, ImmovableRangesClipRegionsInTableOrder) {
  f.set_e820({usable(0, 1 * GiB), usable(2 * GiB, 1 * GiB)});
  boot::immovable_regions[0] = {2 * GiB + 512 * MiB, 64 * MiB};
  boot::immovable_regions[1] = {256 * MiB, 32 * MiB};
  boot::immovable_regions[2] = {900 * MiB, 1200 * MiB};  // covers the end of the first, start of the second
  boot::immovable_region_count = 3;
  // The outer order is that of the map and the inner one that of the table, so the areas are not
  // sorted by address: the piece at 2 GiB + 512 MiB precedes the one at 2 GiB.
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{
                         {256 * MiB, (32 - 8) / 2 + 1},
                         {900 * MiB, (124 - 8) / 2 + 1},
                         {2 * GiB + 512 * MiB, (64 - 8) / 2 + 1},
                         {2 * GiB, (52 - 8) / 2 + 1}}));
}

TEST_F(MemoryWalk, GigabytePagesAreKeptFreeWhileTheReservationLasts) {
  boot::gb_pages_to_reserve = 2;
  // The region runs from 1 to 9 GiB. Its two lowest whole pages are kept free, which leaves 3 to 9
  // GiB for slots and uses up the reservation.
  boot::record_region_slots({1 * GiB, 8 * GiB}, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{3 * GiB, ((6 * GiB - 8 * MiB) >> 21) + 1}}));
  EXPECT_EQ(boot::gb_pages_to_reserve, 0u);

  // A head before the first whole page, and all pages reserved.
  boot::slot_area_count = 0;
  boot::slot_total = 0;
  boot::gb_pages_to_reserve = 5;
  // Two whole pages lie between the 64 MiB head and the 64 MiB tail, so 5 - 2 = 3 remain to be
  // reserved from later regions.
  boot::record_region_slots({1 * GiB - 64 * MiB, 2 * GiB + 128 * MiB}, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{1 * GiB - 64 * MiB, 29}, {3 * GiB, 29}}));
  EXPECT_EQ(boot::gb_pages_to_reserve, 3u);

  // Head and tail of exactly one slot each.
  boot::slot_area_count = 0;
  boot::gb_pages_to_reserve = 1;
  boot::record_region_slots({1 * GiB - 8 * MiB, 1 * GiB + 16 * MiB}, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{1 * GiB - 8 * MiB, 1}, {2 * GiB, 1}}));
  boot::gb_pages_to_reserve = 3;

  // No whole page inside: the piece is stored as it is.
  boot::slot_area_count = 0;
  // The next 1 GiB boundary is at 2 GiB and the region ends 2 MiB behind it, so no page fits and
  // the reservation stays at 3.
  boot::record_region_slots({1 * GiB + 2 * MiB, 1 * GiB}, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{1 * GiB + 2 * MiB, ((GiB - 8 * MiB) >> 21) + 1}}));
  EXPECT_EQ(boot::gb_pages_to_reserve, 3u);
}

TEST_F(MemoryWalk, AtMostOneHundredAreasAndTheWalkStops) {
  std::vector<boot::memory_map_entry> entries;
  for (int i = 0; i < 120; ++i) entries.push_back(usable(uint64_t(64 + 32 * i) * MiB, 16 * MiB));
  f.set_e820(entries);
  // Each 16 MiB entry gives (16 - 8) / 2 + 1 = 5 slots, so 100 stored areas make 500, and the last
  // 20 entries are not reached.
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(boot::slot_area_count, 100u);
  EXPECT_EQ(boot::slot_total, 500u);
  EXPECT_EQ(boot::slot_areas[99].start, uint64_t(64 + 32 * 99) * MiB);
}

// --- UEFI memory map --------------------------------------------------------------

struct uefi_descriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start, virtual_start, pages, attributes;
};

// Owns the bytes of the UEFI map. The boot block holds their bare address, so map must stay
// unchanged between set_map and the walk.
struct UefiWalk : MemoryWalk {
  std::vector<uint8_t> map;

  void set_map(const std::vector<uefi_descriptor>& descriptors, uint32_t descriptor_size = 48) {
    // The default stride of 48 exceeds the 40 bytes of a descriptor. The filler 0xcc in the gap
    // shows up as garbage if the walk steps by its own structure size.
    map.assign(descriptors.size() * descriptor_size, 0xcc);
    for (size_t i = 0; i < descriptors.size(); ++i)
      std::memcpy(map.data() + i * descriptor_size, &descriptors[i], sizeof(uefi_descriptor));
    boot::uefi_info& info = f.block().uefi;
    std::memcpy(info.uefi_loader_signature, "EL64", 4);
    uint64_t address = reinterpret_cast<uintptr_t>(map.data());
    info.uefi_memmap_low = uint32_t(address);
    info.uefi_memmap_high = uint32_t(address >> 32);
    info.uefi_memmap_size = uint32_t(map.size());
    info.uefi_desc_size = descriptor_size;
  }
  std::vector<uint64_t> area_starts() const {
    std::vector<uint64_t> starts;
    for (const boot::slot_area& a : areas()) starts.push_back(a.start);
    return starts;
  }
};

constexpr uint64_t more_reliable = 1ull << 16;
constexpr uint64_t specific_purpose = 1ull << 18;
constexpr uint64_t pages_64m = 64 * MiB / 4096;

TEST_F(UefiWalk, ConventionalAndUnacceptedMemoryIsUsedAndSoftReservedSkipped) {
  f.set_e820({usable(0, 4 * GiB)});  // not looked at under UEFI
  set_map({{7, 0, 1 * GiB, 0, pages_64m, 0},
           {4, 0, 2 * GiB, 0, pages_64m, 0},  // boot services data
           {15, 0, 3 * GiB, 0, pages_64m, 0},
           {7, 0, 4 * GiB, 0, pages_64m, specific_purpose}});
  // The e820 map would yield an area at 16 MiB, so its absence shows that the UEFI map replaces
  // it.
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(area_starts(), (std::vector<uint64_t>{1 * GiB, 3 * GiB}));
}

TEST_F(UefiWalk, MirroredMemoryPresentMeansOnlyMirroredMemoryIsUsed) {
  set_map({{7, 0, 1 * GiB, 0, pages_64m, 0},
           {7, 0, 2 * GiB, 0, pages_64m, more_reliable},
           {4, 0, 3 * GiB, 0, pages_64m, more_reliable}});
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(area_starts(), (std::vector<uint64_t>{2 * GiB}));
}

TEST_F(UefiWalk, DescriptorSizeTooSmallForADescriptorMeansNoDescriptors) {
  for (uint32_t size : {0u, 1u, 39u}) {
    SCOPED_TRACE(size);
    // The map is built with a valid stride and the size field is changed afterwards, because
    // set_map copies 40 bytes per descriptor and would overrun a buffer made with a smaller
    // stride.
    set_map({{7, 0, 1 * GiB, 0, pages_64m, 0}}, 48);
    f.block().uefi.uefi_desc_size = size;
    EXPECT_EQ(boot::pick_physical_address(16 * MiB, 8 * MiB), 0u);
  }
  set_map({{7, 0, 1 * GiB, 0, pages_64m, 0}, {7, 0, 2 * GiB, 0, pages_64m, 0}}, 40);
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(area_starts(), (std::vector<uint64_t>{1 * GiB, 2 * GiB}));
  // A map size below one descriptor.
  f.block().uefi.uefi_memmap_size = 39;
  EXPECT_EQ(boot::pick_physical_address(16 * MiB, 8 * MiB), 0u);
}

TEST_F(UefiWalk, PageCountsThatOverflowSaturate) {
  // 2^54 - 1 pages of 4096 bytes exceed 64 bits. The length has to saturate, after which the limit
  // cuts the region to 1 to 2 GiB.
  set_map({{7, 0, 1 * GiB, 0, UINT64_MAX / 1024, 0}});
  boot::memory_limit = 2 * GiB;
  boot::pick_physical_address(16 * MiB, 8 * MiB);
  EXPECT_EQ(areas(), (std::vector<boot::slot_area>{{1 * GiB, (1024 - 8) / 2 + 1}}));
}

// --- Property: the picks are exactly the brute-force slots, in order ----------------

TEST_F(MemoryWalk, PicksForZeroToNMinusOneAreTheBruteForceSlotsInOrder) {
  // The fixed seed makes a failing round repeatable, and SCOPED_TRACE names it.
  std::mt19937_64 rng(0x5eed1234);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // Placements within 16 GiB, at 2 MiB granularity plus odd offsets.
  auto address = [&]() { return pick(8192) * 2 * MiB + (pick(4) == 0 ? pick(2 * MiB) : 0); };
  int compared = 0;

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    boot::reset_placement_state();
    // The list head is cleared along with the pages, as a leftover link would lead into memory
    // from an earlier round.
    f.block().header_copy.setup_data_head = 0;
    pages.clear();

    // Collects the same layout that is written to the globals below. The two must agree entry for
    // entry, or the enumeration answers a different question.
    test::walk_input in;
    in.memory_limit = pick(3) == 0 ? address() + 4 * GiB : limit46;
    in.minimum = pick(16) * 32 * MiB;
    in.image_size = (1 + pick(24)) * 2 * MiB + (pick(3) == 0 ? pick(2 * MiB) : 0);
    in.gb_pages_to_reserve = pick(3) == 0 ? pick(5) : 0;

    std::vector<boot::memory_map_entry> e820;
    for (uint64_t i = 0, n = 1 + pick(6); i < n; ++i) {
      uint64_t base = address(), length = 1 + pick(3 * GiB);
      bool is_usable = pick(5) != 0;
      e820.push_back({base, length, is_usable ? boot::memory_type_usable : 2u});
      if (is_usable) in.usable.push_back({base, length});
    }
    f.set_e820(e820);
    for (int i = 0; i < boot::avoid_region_capacity; ++i) {
      if (pick(2) == 0) continue;
      boot::avoid_regions[i] = {address(), pick(4) == 0 ? 0 : 1 + pick(512 * MiB)};
      in.avoided.push_back(boot::avoid_regions[i]);
    }
    for (uint64_t i = 0, n = pick(3); i < n; ++i) {
      uint64_t at = (address() + 4095) & ~uint64_t(4095);
      // add_record throws before it links the record and before in.avoided grows, so a skipped
      // address is missing from both sides.
      try {
        if (pick(2) == 0) {
          uint32_t length = uint32_t(pick(3 * 4096));
          add_record(at, 1, std::vector<uint8_t>(length));
          in.avoided.push_back({at, 16 + uint64_t(length)});
        } else {
          uint64_t target = address(), length = pick(64 * MiB);
          add_record(at, boot::indirect_record, indirect(3, target, length));
          // An indirect record blocks two ranges: its own 40 bytes and the target it names.
          in.avoided.push_back({at, 16 + 24});
          in.avoided.push_back({target, length});
        }
      } catch (const std::runtime_error&) {
        continue;  // that address is taken in this process
      }
    }
    if (pick(3) == 0) {
      boot::immovable_region_count = int(1 + pick(4));
      for (int i = 0; i < boot::immovable_region_count; ++i) {
        boot::immovable_regions[i] = {address(), 1 + pick(4 * GiB)};
        in.immovable.push_back(boot::immovable_regions[i]);
      }
    }
    boot::memory_limit = in.memory_limit;

    std::vector<uint64_t> expected = test::enumerate_slots(in);
    boot::gb_pages_to_reserve = in.gb_pages_to_reserve;
    test::random_numbers.values = {0};
    boot::pick_physical_address(in.minimum, in.image_size);
    // A full list may have stopped the walk early, while the enumeration has no such cap.
    if (boot::slot_area_count == boot::slot_area_capacity) continue;  // the cap changes the set
    ASSERT_EQ(boot::slot_total, expected.size());

    std::vector<uint64_t> ks;
    // Limits the picks per round: with 2000 slots the step is 1 + 3 = 4, which gives 500. The last
    // slot is added separately because the step may jump over it.
    for (uint64_t k = 0; k < expected.size(); k += 1 + expected.size() / 512) ks.push_back(k);
    if (!expected.empty()) ks.push_back(expected.size() - 1);
    for (uint64_t k : ks) {
      // A walk uses up the reservation, so it is loaded again before each pick; otherwise later
      // picks would see more slots.
      boot::gb_pages_to_reserve = in.gb_pages_to_reserve;
      // Odd rounds add the slot total, which must give the same slot because the number is reduced
      // modulo that total.
      test::random_numbers.values = {k + (round % 2 ? expected.size() : 0)};  // also past the total
      ASSERT_EQ(boot::pick_physical_address(in.minimum, in.image_size), expected[k]) << "k=" << k;
    }
    if (expected.empty()) EXPECT_EQ(boot::pick_physical_address(in.minimum, in.image_size), 0u);
    ++compared;
  }
  // Rounds with a full list are skipped above, so this makes sure that more than 250 of the 300
  // were really compared.
  EXPECT_GT(compared, 250);
}

}  // namespace

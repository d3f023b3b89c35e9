// The random 2 MiB slot of conventional memory, chosen from a scripted memory
// map and allocated with AllocateAddress, in both widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_memory.h"
#include "efi/stub_options.h"
#include "efi/stub_placement.h"
#include "fake_firmware.h"

namespace {

using namespace boot::efi;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// A region whose start is aligned holds (size - 54 MiB) / 2 MiB + 1 slots for the kernel size
// below, so 256 MiB gives 202 / 2 + 1 = 102.
constexpr uint64_t slot_alignment = 2 * MiB;
constexpr uint64_t kernel_size = 54 * MiB;
constexpr uint64_t kernel_minimum = 16 * MiB;
constexpr uint32_t random_max = 0xffffffffu;
// The fake's own memory lies at 1 GiB; the scripted regions keep clear of it.

efi_memory_descriptor region(uint64_t start, uint64_t bytes, uint64_t attribute = 0,
                             uint32_t type = EfiConventionalMemory) {
  // The size becomes a count of whole 4 KiB pages and any remainder is dropped, so callers pass
  // multiples of 4096.
  return efi_memory_descriptor{type, 0, start, 0, bytes / 4096, attribute};
}

// The random number whose target is slot TARGET of TOTAL.
uint32_t random_for(uint64_t target, uint64_t total) {
  // Rounds target * 2^32 / total up, which is the smallest number whose product with total,
  // shifted right by 32, reaches the target: slot 1 of 2 needs 0x80000000. The target must be
  // below total, since an equal one gives 2^32 and the cast turns that into 0.
  return static_cast<uint32_t>(((target << 32) + total - 1) / total);
}

struct allocation_result {
  efi_status status;
  uint64_t address;
};

class RandomSlotTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  // The option is a global of the stub, so it is cleared on both sides of a test; otherwise a test
  // that sets it would change the next one's eligible regions.
  RandomSlotTest() : firmware(GetParam()) { stub_nosoftreserve = 0; }
  ~RandomSlotTest() override { stub_nosoftreserve = 0; }

  // The ceiling the boot flow passes for this width.
  uint64_t width_maximum() const { return firmware.wide() ? ~0ull : 0xffffffffull; }

  allocation_result allocate(uint32_t random, uint64_t size = kernel_size, uint64_t alignment = slot_alignment,
                             uint64_t minimum = kernel_minimum) {
    // The address starts as a marker value, so the failure tests can tell that the caller's
    // variable was left alone.
    allocation_result result{EFI_SUCCESS, 0xa5a5a5a5a5a5a5a5ull};
    uint64_t maximum = width_maximum();
    firmware.run([&] {
      uint64_t address = result.address;
      result.status = alloc_random_slot(size, alignment, &address, random, EfiLoaderCode, minimum, maximum);
      result.address = address;
    });
    // Checked after success and failure alike: each way out of the allocation has to free its copy
    // of the map.
    EXPECT_EQ(firmware.live_pool_blocks(), 0u) << "the map snapshot was not released";
    return result;
  }

  // Allocates and checks that exactly ADDRESS was taken, then gives it back.
  void expect_slot(uint32_t random, uint64_t address) {
    SCOPED_TRACE("random " + std::to_string(random));
    allocation_result result = allocate(random);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.address, address);
    std::vector<fake::firmware::unbacked_allocation> taken = firmware.unbacked_allocations();
    // The count of one also guards the element accesses below.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].address, address);
    EXPECT_EQ(taken[0].pages, kernel_size / 4096);
    EXPECT_EQ(taken[0].memory_type, uint32_t(EfiLoaderCode));
    // Without this, the next expect_slot of the same test would find two allocations and fail its
    // count.
    firmware.run([&] { efi_free_pages(taken[0].address, taken[0].pages); });
  }

  fake::firmware firmware;
};

// 256 MiB from 16 MiB (102 slots) and 1 GiB from 4 GiB (486 slots).
const std::vector<efi_memory_descriptor> worked_example_map = {
    region(0, 640 * 1024, 0, EfiBootServicesData),
    region(16 * MiB, 256 * MiB),
    region(272 * MiB, 16 * MiB, 0, EfiLoaderData),
    region(4 * GiB, GiB),
};

TEST_P(RandomSlotTest, WorkedExampleSpreadsOverEverySlot) {
  firmware.set_memory_map(worked_example_map);
  struct pick {
    uint32_t random;
    uint64_t address;
  };
  std::vector<pick> picks;
  if (firmware.wide()) {
    // The total is 102 + 486 = 588 slots. Half the random range gives target 294; less the 102
    // slots of the first region, that is slot 192 of the second, 384 MiB above 4 GiB.
    picks = {
        {0, 16 * MiB},
        {random_for(101, 588), 16 * MiB + 101 * slot_alignment},  // the last slot below 4 GiB
        {random_for(102, 588), 4 * GiB},
        {0x80000000u, 4 * GiB + 384 * MiB},                 // target 294
        {random_max, 4 * GiB + 485 * slot_alignment},       // target 587
    };
  } else {
    // Below 4 GiB only the first region's 102 slots remain.
    picks = {
        {0, 16 * MiB},
        {0x80000000u, 16 * MiB + 51 * slot_alignment},
        {random_max, 16 * MiB + 101 * slot_alignment},
    };
  }
  for (const pick& p : picks) expect_slot(p.random, p.address);
  EXPECT_EQ(firmware.call_count(boot_service::allocate_pages), int(picks.size()));
}

TEST_P(RandomSlotTest, NoSlotEndsAboveTheCeiling) {
  // One region across 4 GiB: with a 32-bit ceiling its top slot ends at 0xffffffff.
  firmware.set_memory_map({region(3 * GiB + 512 * MiB, GiB)});
  allocation_result result = allocate(random_max);
  ASSERT_EQ(result.status, EFI_SUCCESS);
  if (firmware.wide()) {
    // The region ends at 4.5 GiB and holds 486 slots, so the highest random number picks slot 485,
    // which ends exactly at the region's end.
    EXPECT_EQ(result.address, 4 * GiB + 512 * MiB - kernel_size);
  } else {
    // Only the 512 MiB below 4 GiB count here: 230 slots, the last one starting 458 MiB into the
    // region and ending with it at 4 GiB.
    EXPECT_EQ(result.address, 4 * GiB - kernel_size);
    EXPECT_LE(result.address + kernel_size - 1, 0xffffffffull);
  }
  firmware.run([&] { efi_free_pages(result.address, kernel_size / 4096); });
}

TEST_P(RandomSlotTest, MirroredMemoryHoldingASlotExcludesTheRest) {
  firmware.set_memory_map({
      region(16 * MiB, 256 * MiB),
      region(512 * MiB, 64 * MiB, EFI_MEMORY_MORE_RELIABLE),  // 6 slots
      region(3 * GiB, 256 * MiB),
  });
  // The lowest and highest random numbers both land in the mirrored region, so neither neighbour
  // adds slots before or after its six.
  expect_slot(0, 512 * MiB);
  expect_slot(random_max, 512 * MiB + 5 * slot_alignment);
}

TEST_P(RandomSlotTest, MirroredMemoryTooSmallForASlotIsIgnored) {
  firmware.set_memory_map({
      region(16 * MiB, 256 * MiB),
      region(512 * MiB, 32 * MiB, EFI_MEMORY_MORE_RELIABLE),
  });
  // 32 MiB cannot hold 54 MiB, so the mirrored region offers no slot and the choice falls back to
  // ordinary memory.
  expect_slot(0, 16 * MiB);
  expect_slot(random_max, 16 * MiB + 101 * slot_alignment);
}

TEST_P(RandomSlotTest, OnlyPlainConventionalMemoryIsEligible) {
  firmware.set_memory_map({
      region(16 * MiB, 256 * MiB, EFI_MEMORY_HOT_PLUGGABLE),
      region(272 * MiB, 256 * MiB, 0, EfiBootServicesData),
      region(528 * MiB, 256 * MiB, 0, EfiPersistentMemory),
      region(3 * GiB, 64 * MiB),  // 6 slots
  });
  // Each excluded region is large enough for the kernel; counting one of them would move the first
  // slot away from 3 GiB.
  expect_slot(0, 3 * GiB);
  expect_slot(random_max, 3 * GiB + 5 * slot_alignment);
}

TEST_P(RandomSlotTest, SoftReservedMemoryOnlyWithNoSoftReserve) {
  firmware.set_memory_map({
      region(16 * MiB, 256 * MiB, EFI_MEMORY_SP),
      region(3 * GiB, 64 * MiB),
  });
  expect_slot(0, 3 * GiB);
  // The map stays the same and only the option changes: the region at 16 MiB now counts, and being
  // first in the map it takes random number 0.
  stub_nosoftreserve = 1;
  expect_slot(0, 16 * MiB);
}

TEST_P(RandomSlotTest, NoSlotIsOutOfResources) {
  firmware.set_memory_map({
      region(0, 16 * MiB),            // below the minimum
      region(16 * MiB, 52 * MiB),     // too small
      region(3 * GiB, 256 * MiB, 0, EfiReservedMemoryType),
  });
  allocation_result result = allocate(0);
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  // The marker is still there, so a failure writes no address.
  EXPECT_EQ(result.address, 0xa5a5a5a5a5a5a5a5ull);
  EXPECT_EQ(firmware.call_count(boot_service::allocate_pages), 0);
}

TEST_P(RandomSlotTest, ARefusedSlotIsTheFirmwaresAnswer) {
  firmware.set_memory_map(worked_example_map);
  firmware.fail_call(boot_service::allocate_pages, EFI_NOT_FOUND);
  allocation_result result = allocate(0x80000000u);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_EQ(result.address, 0xa5a5a5a5a5a5a5a5ull);
  EXPECT_EQ(firmware.call_count(boot_service::allocate_pages), 1);  // no other slot is tried
}

TEST_P(RandomSlotTest, AFailedSnapshotIsReturned) {
  firmware.set_memory_map(worked_example_map);
  firmware.fail_call(boot_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  allocation_result result = allocate(0);
  // The map copy needs pool memory, so the refused pool call ends the attempt before any pages are
  // asked for.
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware.call_count(boot_service::allocate_pages), 0);
}

TEST_P(RandomSlotTest, SmallAlignmentAndMinimumBecomeAPage) {
  // 5000 bytes take two pages; alignment 16 and minimum 0 become 4096.
  firmware.set_memory_map({region(0, 16 * 4096), region(3 * GiB, 16 * 4096)});
  allocation_result result{};
  firmware.run([&] {
    uint64_t address = 0;
    // Called directly because the memory type differs from the one allocate() passes, and the
    // ceiling is unlimited in both widths.
    result.status = alloc_random_slot(5000, 16, &address, 0, EfiLoaderData, 0, ~0ull);
    result.address = address;
  });
  ASSERT_EQ(result.status, EFI_SUCCESS);
  // Random number 0 takes the first slot, and the raised minimum keeps that from being page 0.
  EXPECT_EQ(result.address, 4096u);
  ASSERT_EQ(firmware.unbacked_allocations().size(), 1u);
  EXPECT_EQ(firmware.unbacked_allocations()[0].pages, 2u);
  firmware.run([&] { efi_free_pages(4096, 2); });
}

TEST_P(RandomSlotTest, ADescriptorStrideLargerThanTheRecordIsWalked) {
  firmware.set_descriptor_size(64);
  firmware.set_memory_map(worked_example_map);
  // The middle random number depends on the slot counts of the regions, so stepping by the
  // record's own size instead of the 64-byte stride would misread the later descriptors and change
  // the result.
  expect_slot(0x80000000u, firmware.wide() ? 4 * GiB + 384 * MiB : 16 * MiB + 51 * slot_alignment);
}

std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  // gtest puts this in the test's name, which may hold only letters, digits and underscores.
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

INSTANTIATE_TEST_SUITE_P(BothWidths, RandomSlotTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         width_name);

}  // namespace

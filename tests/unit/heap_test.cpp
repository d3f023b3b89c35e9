/*
 * Checks a bump allocator whose state is held in four globals: two bounds, the next position and a
 * count of live allocations. The fixture resets them before each test, and a next position of 0
 * makes the first allocation begin at the start of the area. Allocations move the position up to
 * 8-byte boundaries. A release lowers the count, and the position returns to the start once the
 * count reaches 0.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include "decompressor/heap.h"

namespace {

uintptr_t area() { return reinterpret_cast<uintptr_t>(boot::heap_area); }

// The heap as the main entry sets it up: the whole area, nothing allocated.
struct HeapTest : ::testing::Test {
  HeapTest() {
    boot::heap_start = area();
    boot::heap_end = area() + boot::heap_size;
    boot::heap_next = 0;
    boot::heap_live_count = 0;
  }
};

uintptr_t address(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(HeapTest, AllocationsAreEightByteAlignedFromHeapStart) {
  EXPECT_EQ(address(boot::heap_alloc(3)), area());
  EXPECT_EQ(address(boot::heap_alloc(3)), area() + 8);
  EXPECT_EQ(boot::heap_live_count, 2);
}

TEST_F(HeapTest, UnalignedHeapStartIsRoundedUp) {
  boot::heap_start = area() + 1;
  EXPECT_EQ(address(boot::heap_alloc(1)), area() + 8);
}

TEST_F(HeapTest, ZeroSizeReturnsTheAlignedPositionAndCountsAsLive) {
  boot::heap_alloc(5);
  EXPECT_EQ(address(boot::heap_alloc(0)), area() + 8);
  EXPECT_EQ(address(boot::heap_alloc(1)), area() + 8);
  EXPECT_EQ(boot::heap_live_count, 3);
}

TEST_F(HeapTest, NegativeSizeIsRefusedAndChangesNothing) {
  boot::heap_alloc(4);
  uintptr_t next = boot::heap_next;
  for (int32_t size : {-1, INT32_MIN}) {
    EXPECT_EQ(boot::heap_alloc(size), nullptr);
    EXPECT_EQ(boot::heap_next, next);
    EXPECT_EQ(boot::heap_live_count, 1);
  }
}

TEST_F(HeapTest, RequestEndingAtHeapEndIsRefusedOneByteLessIsNot) {
  EXPECT_EQ(boot::heap_alloc(int32_t(boot::heap_size)), nullptr);
  // The refused request above has already moved the position, so it is set back to 0 by hand
  // before the largest size that fits is tried.
  boot::heap_next = 0;
  EXPECT_EQ(address(boot::heap_alloc(int32_t(boot::heap_size - 1))), area());
}

// Refused space stays consumed: with 16 bytes left a 16-byte request fails, and
// so does every later one, until all live allocations are released.
TEST_F(HeapTest, RefusalSticksUntilTheHeapIsReclaimed) {
  ASSERT_NE(boot::heap_alloc(int32_t(boot::heap_size - 16)), nullptr);
  EXPECT_EQ(boot::heap_alloc(16), nullptr);
  EXPECT_EQ(boot::heap_alloc(8), nullptr);
  EXPECT_EQ(boot::heap_alloc(0), nullptr);
  EXPECT_EQ(boot::heap_live_count, 1);

  boot::heap_release(nullptr);
  EXPECT_EQ(boot::heap_live_count, 0);
  EXPECT_EQ(boot::heap_next, area());
  EXPECT_EQ(address(boot::heap_alloc(8)), area());
}

TEST_F(HeapTest, ReclaimWaitsForTheLastRelease) {
  void* first = boot::heap_alloc(16);
  void* second = boot::heap_alloc(16);
  boot::heap_release(first);
  EXPECT_EQ(address(boot::heap_alloc(8)), address(second) + 16);  // nothing reused yet
  boot::heap_release(second);
  EXPECT_NE(boot::heap_next, area());
  // Three allocations were made, so a third release is needed. A null pointer will do, because the
  // count and not the address decides.
  boot::heap_release(nullptr);
  EXPECT_EQ(boot::heap_next, area());
  EXPECT_EQ(address(boot::heap_alloc(8)), area());
}

}  // namespace

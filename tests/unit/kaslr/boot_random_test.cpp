#include <gtest/gtest.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "console_harness.h"
#include "decompressor/cpu_features.h"
#include "fake_cpu.h"
#include "fake_port_bus.h"
#include "kaslr/boot_random.h"

// The build text of this test: all zeros. Being defined here, it keeps the
// generated one out of the link.
namespace boot {
alignas(8) extern const char build_text[build_text_size] = {};
}  // namespace boot

namespace {

constexpr uint32_t rdrand_bit = 1u << 30;  // leaf 1 ECX
constexpr uint32_t tsc_bit = 1u << 4;      // leaf 1 EDX

struct BootRandom : ::testing::Test {
  test::console_harness console;  // the block at boot_params_pointer, all zeros
  fake::port_bus bus;

  BootRandom() { fake::reset_processor(); }
  ~BootRandom() override { fake::reset_processor(); }

  static void processor(bool rdrand, bool tsc) {
    fake::reset_processor();
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    fake::processor.cpuid = {{{0, 0}, {1, 0, 0, 0}},
                             {{1, 0}, {0, 0, rdrand ? rdrand_bit : 0, tsc ? tsc_bit : 0}}};
  }
  // The timer on the bus: each read-back returns the next status; low and high
  // count bytes follow every status.
  void timer(std::vector<uint8_t> statuses, uint8_t low, uint8_t high) {
    console.use_port_table();
    fake::install_port_bus(&bus);
    auto state = std::make_shared<std::pair<std::vector<uint8_t>, size_t>>(std::move(statuses), 0);
    bus.read8 = [state, low, high](uint16_t port) -> uint8_t {
      if (port != 0x40) return 0xff;
      size_t i = state->second++;
      size_t which = i % 3, round = i / 3;
      if (which == 0) return round < state->first.size() ? state->first[round] : state->first.back();
      return which == 1 ? low : high;
    };
  }
};

TEST_F(BootRandom, KnownAnswersWithTheTimeStampCounterOnly) {
  struct known {
    uint64_t tsc, answer;
  };
  // All other inputs zero: the answer is the folded product tsc * multiplier.
  for (const known& k : {known{1, 0x5d6008cbf3848dd3}, known{0x8000000000000000, 0xaeb00465f9c246e9},
                         known{0, 0}}) {
    SCOPED_TRACE(k.tsc);
    processor(false, true);
    fake::processor.tsc = {k.tsc};
    EXPECT_EQ(boot::boot_random("Physical"), k.answer);
  }
}

TEST_F(BootRandom, BlockAndBuildTextWordsAreRotatedInInAddressOrder) {
  processor(false, true);
  // Block word 0 = 1 is rotated right by 7 for each of the 511 words behind it:
  // 1 ror 57 = 0x80.
  console.block.screen.cursor_column = 1;
  EXPECT_EQ(boot::boot_random("Virtual"), 0xb00465f9c246e9aeu);

}

TEST_F(BootRandom, AnyByteOfTheBlockChangesTheResult) {
  processor(false, true);
  fake::processor.tsc = {0x1234};
  uint64_t base = boot::boot_random("Physical");
  auto* bytes = reinterpret_cast<uint8_t*>(&console.block);
  for (size_t i = 0; i < sizeof(boot::boot_params); ++i) {
    bytes[i] ^= 0x01;
    EXPECT_NE(boot::boot_random("Physical"), base) << "byte " << i;
    bytes[i] ^= 0x01;
  }
}

TEST_F(BootRandom, RdrandThatAlwaysFailsIsTriedTenTimes) {
  processor(true, true);
  fake::processor.tsc = {1};
  EXPECT_EQ(boot::boot_random("Physical"), 0x5d6008cbf3848dd3u);
  EXPECT_EQ(fake::processor.rdrand_attempts, 10u);
  EXPECT_EQ(fake::processor.tsc_reads, 1u);
}

TEST_F(BootRandom, FirstDeliveredRdrandValueIsMixedWithTheCounter) {
  processor(true, true);
  fake::processor.rdrand = {std::nullopt, std::nullopt, 0x10, 0x20};
  fake::processor.tsc = {0x11};
  EXPECT_EQ(boot::boot_random("Physical"), 0x5d6008cbf3848dd3u);  // 0x10 ^ 0x11 = 1
  EXPECT_EQ(fake::processor.rdrand_attempts, 3u);

  // Two calls with a working RDRAND differ.
  fake::processor.rdrand = {0x1111, 0x2222};
  EXPECT_NE(boot::boot_random("Physical"), boot::boot_random("Physical"));
}

TEST_F(BootRandom, WithoutTheFeatureBitsNeitherSourceIsUsed) {
  processor(false, false);
  fake::processor.rdrand = {0x10};
  fake::processor.tsc = {0x11};
  console.use_port_table();  // nothing on the bus: reads 0xff, the timer is absent
  EXPECT_EQ(boot::boot_random("Physical"), 0u);
  EXPECT_EQ(fake::processor.rdrand_attempts, 0u);
  EXPECT_EQ(fake::processor.tsc_reads, 0u);
}

TEST_F(BootRandom, TimerIsReadBackUntilItsCountIsLoaded) {
  processor(false, false);
  timer({0x40 | 0x36, 0x40 | 0x36, 0x36}, 0x34, 0x12);
  EXPECT_EQ(boot::boot_random("Physical"), 0xb820208cc8e5ab7fu);  // the count 0x1234 alone
  std::vector<fake::port_access> expected;
  for (int round = 0; round < 3; ++round) {
    expected.push_back({fake::port_op::out8, 0x43, 0xc2});
    uint8_t status = round < 2 ? 0x76 : 0x36;
    expected.push_back({fake::port_op::in8, 0x40, status});
    expected.push_back({fake::port_op::in8, 0x40, 0x34});
    expected.push_back({fake::port_op::in8, 0x40, 0x12});
  }
  EXPECT_EQ(bus.accesses, expected);
}

TEST_F(BootRandom, AbsentTimerEndsTheReadBackLoop) {
  processor(false, false);
  console.use_port_table();
  fake::install_port_bus(&bus);  // every read 0xff: the count never loads
  EXPECT_EQ(boot::boot_random("Physical"), 0u);
  EXPECT_EQ(bus.accesses.size(), 1000u * 4);
}

TEST_F(BootRandom, TimerIsLeftAloneWhenRdrandDeliveredOrThereAreNoPorts) {
  processor(true, false);
  fake::processor.rdrand = {1};
  timer({0x36}, 0x34, 0x12);
  EXPECT_EQ(boot::boot_random("Physical"), 0x5d6008cbf3848dd3u);
  EXPECT_TRUE(bus.accesses.empty());

  processor(false, false);
  boot::port_io_table = {};
  EXPECT_EQ(boot::boot_random("EFI"), 0u);
  EXPECT_TRUE(bus.accesses.empty());
}

}  // namespace

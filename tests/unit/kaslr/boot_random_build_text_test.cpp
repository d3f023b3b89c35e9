// The build text is hashed before the block: with its first word 1, that word
// is rotated 16 + 512 times.
#include <gtest/gtest.h>
#include <stdint.h>

#include "console_harness.h"
#include "decompressor/cpu_features.h"
#include "fake_cpu.h"
#include "kaslr/boot_random.h"

namespace boot {
alignas(8) extern const char build_text[build_text_size] = {1};
}  // namespace boot

namespace {

TEST(BootRandomBuildText, IsHashedAheadOfTheBlock) {
  test::console_harness console;
  fake::reset_processor();
  boot::cpu_features_read = 0;
  fake::processor.cpuid = {{{0, 0}, {1, 0, 0, 0}}, {{1, 0}, {0, 0, 0, 1u << 4}}};  // TSC only
  fake::processor.tsc = {0};
  EXPECT_EQ(boot::boot_random("Physical"), 0x08cbf3848dd35d60u);  // 1 ror 48 = 0x10000
  console.block.screen.cursor_column = 1;                           // block word 0 = 1: 0x80
  EXPECT_EQ(boot::boot_random("Physical"), 0xb8d0597e501a470eu);  // 0x10080
}

}  // namespace

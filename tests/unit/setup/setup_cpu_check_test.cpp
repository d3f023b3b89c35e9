// The processor check: level and feature messages, and the vendor fix-ups.
#include <gtest/gtest.h>

#include "setup/console.h"
#include "setup/cpu_check.h"
#include "setup_fixture.h"

namespace {

using setup_test::SetupTest;
namespace s = boot::setup;

// Masks for EDX of CPUID leaf 1, the word the checker keeps as feature_words[0].
constexpr uint32_t sse = 1u << 25, sse2 = 1u << 26, cx8 = 1u << 8, cmov = 1u << 15;
// This bit counts in EDX of leaf 0x80000001, so it must go through drop_long_mode; in leaf 1 the
// same position is another flag.
constexpr uint32_t long_mode = 1u << 29;

// The tests shape CPUID and the MSRs of the simulated processor, call the checker directly and
// compare its return value, s::cpu, the screen or the recorded MSR writes. Choose the processor
// first and drop bits afterwards, as the tests do.
struct CpuCheckTest : SetupTest {
  CpuCheckTest() { s::port_io_table = {s::port_in8, s::port_out8, s::port_out16}; }
  void drop_leaf1_edx(uint32_t bits) { machine.cpuid[1].edx &= ~bits; }
  void drop_long_mode() { machine.cpuid[0x80000001].edx &= ~long_mode; }
  void set_family(uint32_t family, uint32_t model = 0) {
    realmode::give_x86_64_cpu(machine, "GenuineIntel", family, model);
  }
};

TEST_F(CpuCheckTest, FitProcessorPassesSilently) {
  EXPECT_EQ(s::validate_processor(), 0);
  EXPECT_EQ(screen(), "");
  EXPECT_EQ(s::cpu.level, 64u);
  EXPECT_EQ(machine.fpu_probes, 1u);
  EXPECT_TRUE(machine.msr_writes.empty());
}

TEST_F(CpuCheckTest, WithoutLongModeTheLevelIsNamed) {
  // Family 15 is named like family 6, since the level counted without long mode stops at 6.
  struct {
    uint32_t family;
    const char* detected;
  } cases[] = {{6, "i686"}, {15, "i686"}, {5, "i586"}, {4, "i486"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    realmode::install(&machine);
    // The same machine serves all rounds and its screen text only grows; without this the exact
    // comparison would also see the earlier messages.
    machine.bios.video.teletype.clear();
    set_family(c.family);
    drop_long_mode();
    drop_leaf1_edx(sse2);  // the feature list is not printed when the level fails
    EXPECT_EQ(s::validate_processor(), -1);
    EXPECT_EQ(screen(), std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.detected +
                            " CPU.\r\n");
  }
}

TEST_F(CpuCheckTest, MissingFeaturesAreListedByName) {
  drop_leaf1_edx(sse2 | cmov);
  EXPECT_EQ(s::validate_processor(), -1);
  // The names come in rising bit order, cmov at 15 before sse2 at 26, and each is followed by a
  // space, hence the one before the line end.
  EXPECT_EQ(screen(), "This kernel requires the following features not present on the CPU:\r\ncmov sse2 \r\n");
  EXPECT_EQ(s::cpu.level, 64u);
}

TEST_F(CpuCheckTest, AmdWithSseSwitchedOffInItsMsrIsFixedAndReadAnew) {
  realmode::give_x86_64_cpu(machine, "AuthenticAMD", 15, 0);
  const uint32_t full_edx = machine.cpuid[1].edx;
  // Bit 15 hides SSE; bit 4 is there to show that the fix-up keeps the other bits.
  machine.msr[0xc0010015] = 0x8000 | 0x10;
  drop_leaf1_edx(sse | sse2);
  // Plays the processor: CPUID shows both SSE bits again only once the MSR is written with bit 15
  // clear, so the 0 below needs the write and a second look at CPUID.
  machine.on_msr_write = [full_edx](realmode::pc& m, uint32_t msr, uint64_t value) {
    if (msr == 0xc0010015 && !(value & 0x8000)) m.cpuid[1].edx = full_edx;
  };
  EXPECT_EQ(s::validate_processor(), 0);
  ASSERT_EQ(machine.msr_writes.size(), 1u);
  EXPECT_EQ(machine.msr_writes[0].second, 0x10u) << "only bit 15 cleared";
  EXPECT_EQ(s::cpu.feature_words[0] & (sse | sse2), sse | sse2);
  EXPECT_EQ(screen(), "");
}

TEST_F(CpuCheckTest, AmdFixUpOnlyForSseAlone) {
  realmode::give_x86_64_cpu(machine, "AuthenticAMD", 15, 0);
  drop_leaf1_edx(sse2 | cmov);
  EXPECT_EQ(s::validate_processor(), -1);
  EXPECT_TRUE(machine.msr_writes.empty());
}

TEST_F(CpuCheckTest, NoFixUpWithoutLongMode) {
  realmode::give_x86_64_cpu(machine, "AuthenticAMD", 15, 0);
  drop_leaf1_edx(sse2);
  drop_long_mode();
  EXPECT_EQ(s::validate_processor(), -1);
  EXPECT_TRUE(machine.msr_writes.empty());
}

TEST_F(CpuCheckTest, CentaurCx8FixUpFromModel6On) {
  for (uint32_t model : {6u, 5u}) {
    SCOPED_TRACE(model);
    realmode::install(&machine);
    machine.msr_writes.clear();
    realmode::give_x86_64_cpu(machine, "CentaurHauls", 6, model);
    drop_leaf1_edx(cx8);
    // The fix-up is expected to set bits 1 and 7 on top of what is there: 0x100 | 0x02 | 0x80 =
    // 0x182.
    machine.msr[0x1107] = 0x100;
    EXPECT_EQ(s::validate_processor(), model >= 6 ? 0 : -1);
    if (model >= 6) {
      ASSERT_EQ(machine.msr_writes.size(), 1u);
      EXPECT_EQ(machine.msr_writes[0], (std::pair<uint32_t, uint64_t>{0x1107, 0x182}));
    } else {
      EXPECT_TRUE(machine.msr_writes.empty());
    }
  }
}

TEST_F(CpuCheckTest, TransmetaOpensTheCpuidMaskForOneReadAndRestoresIt) {
  realmode::give_x86_64_cpu(machine, "GenuineTMx86", 6, 0);
  const uint32_t full_edx = machine.cpuid[1].edx;
  // The low half masks leaf 1 EDX, here without the SSE bits; the high half only has to survive
  // both writes.
  const uint64_t mask = 0x12345678ull << 32 | (full_edx & ~(sse | sse2));
  machine.msr[0x80860004] = mask;
  machine.cpuid[1].edx = full_edx & uint32_t(mask);
  // Each write changes what leaf 1 shows. After the restoring write SSE is hidden again, so the
  // check can only pass by reading CPUID between the two writes.
  machine.on_msr_write = [full_edx](realmode::pc& m, uint32_t msr, uint64_t value) {
    if (msr == 0x80860004) m.cpuid[1].edx = full_edx & uint32_t(value);
  };
  EXPECT_EQ(s::validate_processor(), 0);
  ASSERT_EQ(machine.msr_writes.size(), 2u);
  EXPECT_EQ(machine.msr_writes[0].second, 0x12345678ffffffffull);
  EXPECT_EQ(machine.msr_writes[1].second, mask);
}

TEST_F(CpuCheckTest, X87ProbeCountsOnlyWithoutLeaf1) {
  // No standard leaf at all: the probe's bit is all of word 0.
  machine.cpuid[0].eax = 0;
  s::assess_processor(nullptr, nullptr, nullptr);
  EXPECT_EQ(s::cpu.feature_words[0], 1u);
  EXPECT_EQ(s::cpu.level, 64u) << "the extended leaf still shows long mode";

  realmode::install(&machine);
  machine.fpu_status = 0xffff;  // no FPU answered
  s::assess_processor(nullptr, nullptr, nullptr);
  EXPECT_EQ(s::cpu.feature_words[0], 0u);
}

TEST_F(CpuCheckTest, OutValuesOfTheAssessment) {
  drop_leaf1_edx(sse2);
  uint32_t level = 0, required = 0;
  const uint32_t* missing = nullptr;
  EXPECT_EQ(s::assess_processor(&level, &required, &missing), -1);
  EXPECT_EQ(level, 64u);
  EXPECT_EQ(required, 64u);
  // The level is met and the result is still -1: a missing feature is enough. The pointer leads to
  // the checker's own array, not to a copy.
  ASSERT_EQ(missing, s::missing_features);
  EXPECT_EQ(missing[0], sse2);
  EXPECT_EQ(s::missing_feature_words(), 1u);
}

}  // namespace

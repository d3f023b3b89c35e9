/*
 * Runs the boot-time CPUID reader against a fake processor and compares the feature words, vendor,
 * family and model it leaves in globals. A test loads leaves into the fake, makes a query, which
 * reads them on first use, and then looks at the globals or at the fake's log of leaf reads. Later
 * queries are answered from the kept result, so the flag and the globals have to be cleared before
 * another processor is described.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "decompressor/cpu_features.h"
#include "fake_cpu.h"

namespace {

using leaf_table = std::map<fake::cpuid_key, arch::cpuid_result>;

// CPUID as an AMD EPYC host reported it (leaves 0, 1, 7.0, 0x80000000, 0x80000001).
const leaf_table epyc = {
    {{0x0, 0}, {0x00000010, 0x68747541, 0x444d4163, 0x69746e65}},
    {{0x1, 0}, {0x00a00f11, 0x06100800, 0xfffa3203, 0x178bfbfd}},
    {{0x7, 0}, {0x00000000, 0x219c07ab, 0x0040069c, 0x88000010}},
    {{0x80000000, 0}, {0x80000022, 0x68747541, 0x444d4163, 0x69746e65}},
    {{0x80000001, 0}, {0x00a00f11, 0x40000000, 0x004003f3, 0x2fd3fbfd}},
};

struct CpuFeatures : ::testing::Test {
  CpuFeatures() {
    fake::reset_processor();
    // The results outlast a test. With the flag still set, the next test would be answered from
    // the processor of the one before it.
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    for (char& c : boot::cpu_vendor) c = 0;
  }
  ~CpuFeatures() override { fake::reset_processor(); }

  static const boot::cpu_features& features() { return boot::boot_cpu_features; }
  static std::vector<uint32_t> leaves_read() {
    std::vector<uint32_t> leaves;
    for (const fake::cpuid_key& key : fake::processor.cpuid_calls) leaves.push_back(key.leaf);
    return leaves;
  }
};

TEST_F(CpuFeatures, RecordedEpycFillsTheFiveWordsVendorFamilyAndModel) {
  fake::processor.cpuid = epyc;
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_tsc));
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_rdrand));
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_shadow_stack));

  // The name is stored in the order EBX, EDX, ECX, while the table above lists ECX before EDX:
  // "Auth", "enti", "cAMD".
  EXPECT_EQ(std::string(boot::cpu_vendor, 12), "AuthenticAMD");
  EXPECT_EQ(features().level, 15u);  // base family only
  EXPECT_EQ(features().family, 15u);
  EXPECT_EQ(features().model, 1u);
  // Words 0 and 4 are EDX and ECX of leaf 1, words 1 and 6 are EDX and ECX of leaf 0x80000001, and
  // word 16 is ECX of leaf 7. EBX and EDX of leaf 7 are not zero here, yet no word takes them.
  const uint32_t expected[boot::cpu_feature_word_count] = {
      0x178bfbfd, 0x2fd3fbfd, 0, 0, 0xfffa3203, 0, 0x004003f3, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0x0040069c, 0, 0, 0, 0, 0};
  for (uint32_t w = 0; w < boot::cpu_feature_word_count; ++w) EXPECT_EQ(features().feature_words[w], expected[w]) << w;
}

TEST_F(CpuFeatures, LeavesAreReadOnceOnTheFirstQuery) {
  fake::processor.cpuid = epyc;
  EXPECT_EQ(boot::boot_cpu_features.feature_words[0], 0u);  // nothing before the first query
  boot::cpu_has_feature(boot::feature_tsc);
  boot::cpu_has_feature(boot::feature_rdrand);
  fake::processor.cpuid.clear();  // a later change is not seen
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_rdrand));
  boot::ensure_cpu_features();
  EXPECT_EQ(leaves_read(), (std::vector<uint32_t>{0, 1, 7, 0x80000000, 0x80000001}));
  for (const fake::cpuid_key& key : fake::processor.cpuid_calls) EXPECT_EQ(key.subleaf, 0u);
}

TEST_F(CpuFeatures, MaximumLeafZeroKeepsOnlyTheProbesFpuBit) {
  // Leaf 1 has its feature registers full of ones but lies above the maximum leaf 0, so a set TSC
  // bit would show that it was read. The extended range has a maximum of its own and is still
  // asked for.
  fake::processor.cpuid = {{{0x0, 0}, {0, 0x756e6547, 0x6c65746e, 0x49656e69}},
                           {{0x1, 0}, {0x00050654, 0, 0xffffffff, 0xffffffff}}};
  EXPECT_FALSE(boot::cpu_has_feature(boot::feature_tsc));
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_fpu));
  EXPECT_EQ(features().feature_words[0], 1u);
  EXPECT_EQ(features().family, 0u);
  EXPECT_EQ(features().model, 0u);
  EXPECT_EQ(std::string(boot::cpu_vendor, 12), "GenuineIntel");
  EXPECT_EQ(leaves_read(), (std::vector<uint32_t>{0, 0x80000000}));
}

TEST_F(CpuFeatures, MaximumLeafSixSkipsLeafSeven) {
  fake::processor.cpuid = epyc;
  // The data of leaf 7 stays in the fake; the lowered maximum alone must keep it from being read,
  // which the list of leaves confirms.
  fake::processor.cpuid[{0, 0}].eax = 6;
  EXPECT_FALSE(boot::cpu_has_feature(boot::feature_shadow_stack));
  EXPECT_TRUE(boot::cpu_has_feature(boot::feature_rdrand));
  EXPECT_EQ(leaves_read(), (std::vector<uint32_t>{0, 1, 0x80000000, 0x80000001}));
}

TEST_F(CpuFeatures, NoExtendedLeavesLeaveWordsOneAndSixClear) {
  fake::processor.cpuid = epyc;
  // An extended maximum equal to the base leaf means that 0x80000001 does not exist, so its two
  // words stay zero.
  fake::processor.cpuid[{0x80000000, 0}].eax = 0x80000000;
  boot::ensure_cpu_features();
  EXPECT_EQ(features().feature_words[1], 0u);
  EXPECT_EQ(features().feature_words[6], 0u);
  EXPECT_EQ(leaves_read(), (std::vector<uint32_t>{0, 1, 7, 0x80000000}));
}

TEST_F(CpuFeatures, LeafOneReplacesTheProbesFpuBit) {
  fake::processor.cpuid = epyc;
  // The probe finds an FPU in the reset fake, but word 0 is assigned from leaf 1 and not merged
  // with the probe's bit.
  fake::processor.cpuid[{1, 0}].edx &= ~1u;  // FPU bit clear in CPUID
  EXPECT_FALSE(boot::cpu_has_feature(boot::feature_fpu));
}

TEST_F(CpuFeatures, ProbeClearsTheTrapBitsAndJudgesStatusAndControlWords) {
  struct probe_case {
    const char* name;
    bool present;
    uint16_t status, control;
    bool fpu;
  };
  // The status word must be zero and part of the control word must match. 0x137f differs from
  // 0x037f in bit 12 and is refused; 0x0fff differs in bits 7, 10 and 11 and passes. No CPUID
  // leaves are loaded, so the probe's verdict stands.
  const probe_case cases[] = {
      {"initialised FPU", true, 0x0000, 0x037f, true},
      {"reserved control bits differ", true, 0x0000, 0x137f, false},
      {"control bits the mask ignores", true, 0x0000, 0x0fff, true},
      {"status not clear", true, 0x0001, 0x037f, false},
      {"nothing stored: the preset stays", false, 0, 0, false},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset_processor();
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    // TS (8) and EM (4) would make the probe's FPU instructions trap. Clearing them turns
    // 0x8000000d into 0x80000001, with paging and protected mode left on.
    fake::processor.cr0 = 0x8000000d;  // PG, TS, EM, PE
    fake::processor.fpu_present = c.present;
    fake::processor.fpu_status = c.status;
    fake::processor.fpu_control = c.control;
    EXPECT_EQ(boot::cpu_has_feature(boot::feature_fpu), c.fpu);
    EXPECT_EQ(fake::processor.cr0, 0x80000001u);
  }
}

TEST_F(CpuFeatures, ExtendedModelCountsFromFamilySixOn) {
  struct model_case {
    uint32_t eax, family, model;
  };
  // The model is bits 4-7, with bits 16-19 put above them from family 6 on: 0x00050654 gives 5 and
  // 5, so 0x55. For family 5 the 0xf in the upper field is dropped and 4 remains.
  const model_case cases[] = {
      {0x00050654, 6, 0x55},   // family 6 model 0x55
      {0x00060fb1, 15, 0x6b},  // family 15 model 0x6b
      {0x000f0543, 5, 0x4},    // family 5: extended model bits ignored
      {0x0ff00f00, 15, 0x0},   // extended family is not added
  };
  for (const model_case& c : cases) {
    SCOPED_TRACE(c.eax);
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    fake::processor.cpuid = {{{0, 0}, {1, 0, 0, 0}}, {{1, 0}, {c.eax, 0, 0, 0}}};
    boot::read_cpu_features();
    EXPECT_EQ(features().family, c.family);
    EXPECT_EQ(features().level, c.family);
    EXPECT_EQ(features().model, c.model);
  }
}

TEST_F(CpuFeatures, WordsNeverFilledAndNumbersPastTheLastWordAnswerFalse) {
  fake::processor.cpuid = epyc;
  // Words 2 and 3 are never filled, whatever CPUID holds.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    EXPECT_FALSE(boot::cpu_has_feature(32 * 2 + bit));
    EXPECT_FALSE(boot::cpu_has_feature(32 * 3 + bit));
  }
  // 22 words of 32 bits end at number 703, so 704 is the first that would index past the array.
  EXPECT_FALSE(boot::cpu_has_feature(704));
  EXPECT_FALSE(boot::cpu_has_feature(0xffffffff));
}

TEST_F(CpuFeatures, CpuidQueryStoresTheFourRegisters) {
  fake::processor.cpuid = epyc;
  uint32_t a, b, c, d;
  boot::cpuid_query(7, 0, &a, &b, &c, &d);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0x219c07abu);
  EXPECT_EQ(c, 0x0040069cu);
  EXPECT_EQ(d, 0x88000010u);
}

}  // namespace

// The processor check: long mode and a fixed set of CPUID features, with the
// vendor fix-ups that can switch a missing feature on first.
#pragma once

#include <stdint.h>

namespace boot::setup {

inline constexpr uint32_t feature_word_count = 22;
inline constexpr uint32_t required_level = 64;

struct cpu_features {
  // 4 before CPUID is read, then the family from CPUID leaf 1, and 64 once
  // long mode is seen.
  uint32_t level;
  uint32_t family;
  uint32_t model;
  // Words 0, 1, 4, 6 and 16: CPUID 1 EDX, 0x80000001 EDX, 1 ECX, 0x80000001 ECX,
  // 7.0 ECX.
  uint32_t feature_words[feature_word_count];
};

extern cpu_features cpu;
extern char cpu_vendor[12];
extern uint32_t missing_features[feature_word_count];

// Fills cpu (once: a second call does nothing).
void read_cpu_features();
// Bit i set when word i misses a required feature; fills missing_features.
uint32_t missing_feature_words();
// 0 when fit, -1 otherwise; every out-pointer may be null.
int assess_processor(uint32_t* level, uint32_t* level_required, const uint32_t** missing);
// 0 when fit; -1 after printing why not.
int validate_processor();
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

}  // namespace boot::setup

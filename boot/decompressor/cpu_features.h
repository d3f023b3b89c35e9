// Processor features, read from CPUID once on first demand and answered by
// feature number (word * 32 + bit).
#pragma once

#include <stdint.h>

namespace boot {

inline constexpr uint32_t cpu_feature_word_count = 22;

struct cpu_features {
  uint32_t level;   // family from CPUID leaf 1
  uint32_t family;  // the same value
  uint32_t model;   // with the extended model from family 6 on
  // 0 = leaf 1 EDX, 1 = leaf 0x80000001 EDX, 4 = leaf 1 ECX,
  // 6 = leaf 0x80000001 ECX, 16 = leaf 7.0 ECX; the rest stay 0.
  uint32_t feature_words[cpu_feature_word_count];
};

// Feature numbers the loader asks about.
inline constexpr uint32_t feature_fpu = 0;               // word 0 bit 0
inline constexpr uint32_t feature_tsc = 4;               // word 0 bit 4
inline constexpr uint32_t feature_rdrand = 0x9e;         // word 4 bit 30
inline constexpr uint32_t feature_shadow_stack = 0x207;  // word 16 bit 7

// In the zero-initialised data: all zeros until the first query.
extern cpu_features boot_cpu_features;
extern char cpu_vendor[12];  // EBX, EDX, ECX of leaf 0
extern uint8_t cpu_features_read;

// Fills the record (every time) and sets the read-once flag first.
void read_cpu_features();
void ensure_cpu_features();
// False for numbers of words that are never filled and for numbers past the
// last word.
bool cpu_has_feature(uint32_t feature);
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                 uint32_t* edx);

}  // namespace boot

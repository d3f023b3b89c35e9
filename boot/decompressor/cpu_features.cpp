#include "decompressor/cpu_features.h"

#include "arch/cpuid.h"
#include "arch/fpu.h"

namespace boot {

cpu_features boot_cpu_features;
char cpu_vendor[12];
uint8_t cpu_features_read;

namespace {

constexpr uint32_t largest_standard_leaf = 0xffff;
constexpr uint32_t first_extended_leaf = 0x80000001;
constexpr uint32_t largest_extended_leaf = 0x8000ffff;

// An FPU answers FNINIT with a clear status word and the initial control word
// (all exceptions masked, reserved bits as defined).
bool fpu_present() {
  arch::clear_fpu_traps();
  uint16_t status = 0xffff;
  uint16_t control = 0xffff;
  x87_probe(&status, &control);
  return status == 0 && (control & 0x103f) == 0x3f;
}

void store_vendor(const arch::cpuid_result& leaf0) {
  const uint32_t parts[3] = {leaf0.ebx, leaf0.edx, leaf0.ecx};
  for (int i = 0; i < 12; ++i) cpu_vendor[i] = char(parts[i / 4] >> (8 * (i % 4)));
}

}  // namespace

void read_cpu_features() {
  // Set first: a query from an exception handler while the reader runs (a
  // CPUID emulated for it) answers from what is stored so far.
  cpu_features_read = 1;
  cpu_features& f = boot_cpu_features;

  if (fpu_present()) f.feature_words[0] |= 1u << feature_fpu;

  arch::cpuid_result leaf0 = arch::cpuid(0, 0);
  uint32_t max_standard = leaf0.eax;
  store_vendor(leaf0);

  if (max_standard >= 1 && max_standard <= largest_standard_leaf) {
    arch::cpuid_result leaf1 = arch::cpuid(1, 0);
    f.feature_words[4] = leaf1.ecx;
    f.feature_words[0] = leaf1.edx;
    f.level = f.family = (leaf1.eax >> 8) & 0xf;
    f.model = (leaf1.eax >> 4) & 0xf;
    if (f.family >= 6) f.model += (leaf1.eax >> 12) & 0xf0;
  }
  if (max_standard > 6)
    f.feature_words[16] = arch::cpuid(7, 0).ecx;

  uint32_t max_extended = arch::cpuid(0x80000000, 0).eax;
  if (max_extended >= first_extended_leaf && max_extended <= largest_extended_leaf) {
    arch::cpuid_result ext1 = arch::cpuid(first_extended_leaf, 0);
    f.feature_words[6] = ext1.ecx;
    f.feature_words[1] = ext1.edx;
  }
}

void ensure_cpu_features() {
  if (!cpu_features_read) read_cpu_features();
}

bool cpu_has_feature(uint32_t feature) {
  ensure_cpu_features();
  if (feature >= cpu_feature_word_count * 32) return false;
  return (boot_cpu_features.feature_words[feature / 32] >> (feature % 32)) & 1;
}

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                 uint32_t* edx) {
  arch::cpuid_result r = arch::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

}  // namespace boot

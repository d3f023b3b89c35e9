/*
 * Decides whether the processor can run the kernel and prints the reason when it can't.
 * validate_processor calls assess_processor, which resets the feature words, reads CPUID into
 * them, compares them with the required masks and, when only word 0 falls short, tries a
 * vendor-specific change before judging again. The comparison leaves its result in
 * missing_features, which both the fix-ups and the printed list read, so it has to run before them
 * and again after a fix-up.
 */
#include "setup/cpu_check.h"

#include "setup/console.h"
#include "setup/format.h"
#include "setup/machine.h"
#include "setup/setup_data.h"
#include "setup/string.h"

namespace boot::setup {

namespace {
constexpr uint32_t initial_level = 4;
constexpr uint32_t word_standard_edx = 0;
constexpr uint32_t word_extended_edx = 1;
constexpr uint32_t word_standard_ecx = 4;
constexpr uint32_t word_extended_ecx = 6;
constexpr uint32_t word_structured_ecx = 16;
constexpr uint32_t long_mode_bit = 1u << 29;  // in word 1
constexpr uint32_t fpu_bit = 1u << 0;        // in word 0
constexpr uint32_t cx8_bit = 1u << 8;
constexpr uint32_t sse_bits = (1u << 25) | (1u << 26);

constexpr uint32_t msr_amd_hardware_configuration = 0xc0010015;
constexpr uint64_t amd_sse_disable = 1u << 15;
constexpr uint32_t msr_centaur_feature_control = 0x1107;
constexpr uint32_t centaur_enable_cx8 = 0x82;
constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

// fpu msr pae cx8 cmov fxsr sse sse2, and lm.
const uint32_t required_features[feature_word_count] = {0x07008161, 0x20000000};

// {word, bit, name, NUL}, sorted by (word, bit), ended by {21, 31, ""}.
const char feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x03\x19" "cpuid\0"
    "\x15\x1f";

SETUP_ZERO_DATA uint8_t features_read;

// Compares exactly 12 bytes, as cpu_vendor has no terminating NUL.
bool vendor_is(const char* name) { return memcmp(cpu_vendor, name, sizeof cpu_vendor) == 0; }

// The reader without the read-once test: the AMD fix-up needs a real re-read.
void load_cpu_features() {
  features_read = 1;

  uint16_t status, control;
  x87_probe(&status, &control);
  // An initialised x87 has status 0 and control word 0x037f, and 0x037f & 0x103f is 0x3f. If CPUID
  // leaf 1 exists, its EDX replaces this bit below.
  if (status == 0 && (control & 0x103f) == 0x3f) cpu.feature_words[word_standard_edx] |= fpu_bit;

  uint32_t max_leaf, eax, ebx, ecx, edx;
  cpuid(0, 0, &max_leaf, &ebx, &ecx, &edx);
  // CPUID leaf 0 spells the vendor name in the order EBX, EDX, ECX.
  memcpy(cpu_vendor + 0, &ebx, 4);
  memcpy(cpu_vendor + 4, &edx, 4);
  memcpy(cpu_vendor + 8, &ecx, 4);

  if (max_leaf >= 1 && max_leaf <= 0xffff) {
    cpuid(1, 0, &eax, &ebx, &ecx, &edx);
    cpu.feature_words[word_standard_ecx] = ecx;
    cpu.feature_words[word_standard_edx] = edx;
    cpu.level = cpu.family = (eax >> 8) & 0xf;
    cpu.model = (eax >> 4) & 0xf;
    // The extended model, EAX bits 16-19, becomes the high digit: EAX 0x306a9 gives family 6 and
    // model 0xa + 0x30 = 0x3a.
    if (cpu.family >= 6) cpu.model += (eax >> 12) & 0xf0;
  }
  if (max_leaf > 6) {
    cpuid(7, 0, &eax, &ebx, &ecx, &edx);
    cpu.feature_words[word_structured_ecx] = ecx;
  }
  cpuid(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  // The upper bound rejects values that aren't a plausible extended leaf number, so leaf
  // 0x80000001 is queried only when reported.
  if (eax >= 0x80000001 && eax <= 0x8000ffff) {
    cpuid(0x80000001, 0, &eax, &ebx, &ecx, &edx);
    cpu.feature_words[word_extended_ecx] = ecx;
    cpu.feature_words[word_extended_edx] = edx;
  }
}

// The mask of words missing something; long mode raises the level to 64.
uint32_t check_features() {
  uint32_t mask = missing_feature_words();
  if (cpu.feature_words[word_extended_edx] & long_mode_bit) cpu.level = required_level;
  return mask;
}

uint32_t try_vendor_fixups(uint32_t mask) {
  // A mask of 1 means that word 0 alone has gaps; if long mode is missing too, bit 1 is set and no
  // fix-up is tried.
  if (mask != 1) return mask;
  uint32_t missing = missing_features[0];

  // True only when nothing besides SSE or SSE2 is missing, as clearing the disable bit can't bring
  // back other features.
  if ((missing & ~sse_bits) == 0 && vendor_is("AuthenticAMD")) {
    write_msr(msr_amd_hardware_configuration, read_msr(msr_amd_hardware_configuration) & ~amd_sse_disable);
    // A re-read that the read-once flag would skip could never see the change.
    load_cpu_features();
    return check_features();
  }
  if ((missing & ~cx8_bit) == 0 && vendor_is("CentaurHauls") && cpu.model >= 6) {
    write_msr(msr_centaur_feature_control, read_msr(msr_centaur_feature_control) | centaur_enable_cx8);
    // The bit is set by hand here, without reading CPUID again.
    cpu.feature_words[word_standard_edx] |= cx8_bit;
    return check_features();
  }
  if (vendor_is("GenuineTMx86")) {
    uint64_t saved = read_msr(msr_transmeta_cpuid_mask);
    // Unmasks every leaf 1 EDX bit just for the CPUID read below; the saved mask is then restored.
    write_msr(msr_transmeta_cpuid_mask, (saved & 0xffffffff00000000ull) | 0xffffffffu);
    uint32_t eax, ebx, ecx, edx;
    cpuid(1, 0, &eax, &ebx, &ecx, &edx);
    cpu.feature_words[word_standard_edx] = edx;
    write_msr(msr_transmeta_cpuid_mask, saved);
    return check_features();
  }
  return mask;
}

void print_level_name(const char* format, uint32_t level) {
  char name[8];
  // Level 4 gives "i486", and family 15 is shown as "i686"; the longest name, "x86-64", takes 7 of
  // the 8 bytes with its NUL.
  if (level == required_level)
    memcpy(name, "x86-64", 7);
  else
    sprintf(name, "i%d86", level == 15 ? 6 : level);
  print_formatted(format, name);
}
}  // namespace

SETUP_ZERO_DATA cpu_features cpu;
SETUP_ZERO_DATA char cpu_vendor[12];
SETUP_ZERO_DATA uint32_t missing_features[feature_word_count];

void read_cpu_features() {
  if (features_read) return;
  load_cpu_features();
}

uint32_t missing_feature_words() {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < feature_word_count; ++i) {
    missing_features[i] = required_features[i] & ~cpu.feature_words[i];
    // A missing lm (word 1, bit 29) sets mask bit 1, giving 2.
    if (missing_features[i]) mask |= 1u << i;
  }
  return mask;
}

int assess_processor(uint32_t* level, uint32_t* level_required, const uint32_t** missing) {
  for (uint32_t i = 0; i < feature_word_count; ++i) cpu.feature_words[i] = 0;
  cpu.level = initial_level;
  read_cpu_features();

  // check_features runs first as the argument, so missing_features is filled when the fix-ups read
  // it.
  uint32_t mask = try_vendor_fixups(check_features());

  if (missing) *missing = mask ? missing_features : nullptr;
  if (level) *level = cpu.level;
  if (level_required) *level_required = required_level;
  return (cpu.level < required_level || mask) ? -1 : 0;
}

int validate_processor() {
  uint32_t level, level_required;
  const uint32_t* missing;
  assess_processor(&level, &level_required, &missing);

  // Too low a level is reported alone, without the feature list.
  if (level < level_required) {
    print_level_name("This kernel requires an %s CPU, ", level_required);
    print_level_name("but only detected an %s CPU.\n", level);
    return -1;
  }
  if (!missing) return 0;

  setup_put_string("This kernel requires the following features not present on the CPU:\n");
  const uint8_t* entry = reinterpret_cast<const uint8_t*>(feature_names);
  for (uint32_t word = 0; word < feature_word_count; ++word) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      // The list is sorted: move to the first entry not before (word, bit).
      while (entry[0] < word || (entry[0] == word && entry[1] < bit)) {
        // Word and bit may themselves be 0, so they are stepped over before the search for the
        // name's NUL. The last entry, {21, 31}, is not before any pair tested, so the walk can't
        // run past it.
        entry += 2;
        while (*entry++) {
        }
      }
      if (!(missing[word] & (1u << bit))) continue;
      const char* name = reinterpret_cast<const char*>(entry + 2);
      // Missing lm matches {1, 29} and prints "lm"; a bit without a named entry prints as numbers,
      // such as "16:3".
      if (entry[0] == word && entry[1] == bit && *name)
        print_formatted("%s ", name);
      else
        print_formatted("%d:%d ", word, bit);
    }
  }
  setup_put_char('\n');
  return -1;
}

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}

}  // namespace boot::setup

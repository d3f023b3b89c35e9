#include "kaslr/boot_random.h"

#include "arch/cpuid.h"
#include "boot/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/physical_memory.h"

namespace boot {

namespace {

constexpr uint64_t mixing_multiplier = 0x5d6008cbf3848dd3ull;
constexpr int rdrand_attempts = 10;

// 8254 channel 0 through the read-back command: latch status and count.
constexpr uint16_t pit_channel0_port = 0x40;
constexpr uint16_t pit_command_port = 0x43;
constexpr uint8_t pit_read_back_channel0 = 0xc2;
constexpr uint8_t pit_status_null_count = 1u << 6;
// The null-count bit clears within one timer clock of loading the count; an
// absent timer reads 0xff, which never clears it.
constexpr int pit_read_back_limit = 1000;

static_assert(build_text_size % 8 == 0);

uint64_t rotate_right(uint64_t value, unsigned bits) { return value >> bits | value << (64 - bits); }

uint64_t hash_words(uint64_t hash, const void* area, size_t bytes) {
  const uint8_t* at = static_cast<const uint8_t*>(area);
  for (size_t i = 0; i < bytes; i += 8) hash = rotate_right(hash, 7) ^ read_bytes<uint64_t>(at + i);
  return hash;
}

bool read_rdrand(uint64_t* value) {
  for (int attempt = 0; attempt < rdrand_attempts; ++attempt)
    if (arch::rdrand64(value)) return true;
  return false;
}

// The current count of timer channel 0; false when the timer never reports a
// loaded count or there is no port access (the table stays empty under UEFI).
bool read_timer_count(uint64_t* count) {
  if (port_io_table.in8 == nullptr || port_io_table.out8 == nullptr) return false;
  for (int attempt = 0; attempt < pit_read_back_limit; ++attempt) {
    port_io_table.out8(pit_read_back_channel0, pit_command_port);
    uint8_t status = port_io_table.in8(pit_channel0_port);
    uint8_t low = port_io_table.in8(pit_channel0_port);
    uint8_t high = port_io_table.in8(pit_channel0_port);
    if (!(status & pit_status_null_count)) {
      *count = uint64_t(high) << 8 | low;
      return true;
    }
  }
  return false;
}

uint64_t fold_product(uint64_t value) {
  unsigned __int128 product = static_cast<unsigned __int128>(value) * mixing_multiplier;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

}  // namespace

uint64_t boot_random(const char* /*purpose*/) {
  uint64_t hash = hash_words(0, build_text, build_text_size);
  hash = hash_words(hash, boot_params_pointer, sizeof(boot_params));

  uint64_t value;
  bool have_rdrand = cpu_has_feature(feature_rdrand) && read_rdrand(&value);
  if (have_rdrand) hash ^= value;
  bool have_tsc = cpu_has_feature(feature_tsc);
  if (have_tsc) hash ^= arch::rdtsc();
  if (!have_rdrand && !have_tsc && read_timer_count(&value)) hash ^= value;

  return fold_product(hash);
}

}  // namespace boot

// Firmware data handed to the kernel proper: the Secure Boot state, a random
// seed and the TPM event log (the last two as configuration tables).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// The block's secure_boot_mode: 1 unknown, 2 disabled, 3 enabled (0: not
// determined).
inline constexpr uint8_t secure_boot_unknown = 1;
inline constexpr uint8_t secure_boot_disabled = 2;
inline constexpr uint8_t secure_boot_enabled = 3;
uint8_t probe_secure_boot();
// The outcomes are for the record only: the boot goes on either way.
efi_status publish_random_seed();
void publish_tpm_event_log();

// The table under STUB_SEED_TABLE_GUID: SIZE seed bytes follow the header.
struct random_seed_record {
  uint32_t size;
};
inline constexpr size_t seed_bytes_offset = 4;
static_assert(sizeof(random_seed_record) == seed_bytes_offset);
// A boot loader's seed table larger than this is not trusted.
inline constexpr uint32_t previous_seed_limit = 512;
inline constexpr uint32_t rng_seed_bytes = 32;

// The table under STUB_EVENT_LOG_TABLE_GUID: LOG_SIZE bytes of the log from
// offset 9, then three bytes of zero padding.
struct tpm_event_log_record {
  uint32_t log_size;
  uint32_t final_events_size;
  uint8_t log_version;  // 1: TCG 1.2 records; 2: crypto-agile records
};
inline constexpr size_t event_log_bytes_offset = 9;
static_assert(offsetof(tpm_event_log_record, log_version) + 1 == event_log_bytes_offset);
inline constexpr uint32_t event_log_record_overhead = 12;

// The size of the TCG_PCR_EVENT2 at EVENT, its digests sized by the
// TCG_EfiSpecIDEventStruct of the log's header event HEADER; 0 when it cannot
// be sized.
uint32_t crypto_agile_event_size(const void* event, const void* header);

}  // namespace boot::efi

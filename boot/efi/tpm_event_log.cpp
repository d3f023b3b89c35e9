/*
 * Copies the firmware's measurement log into a pool record and installs that record as a
 * configuration table for the kernel proper. The log comes from the TCG2 protocol or, where that
 * is absent, from the confidential-computing one. Firmware gives only the start of the log and of
 * its last entry, so the total needs the last entry's own length, which for the crypto-agile
 * format is worked out from the algorithm list in the log's first record. The same measuring walks
 * the final-events table. It has to run while boot services are still available, and a failure
 * leaves no table installed.
 */
#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/config_tables.h"
#include "efi/firmware_call.h"
#include "efi/firmware_data.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

// Fifteen characters and the terminating zero, so the comparison covers the whole 16-byte field.
constexpr char spec_id_signature[16] = "Spec ID Event03";
static_assert(sizeof(spec_id_signature) == 16);

// Offsets inside the header event (TCG_PCR_EVENT with a TCG_EfiSpecIDEventStruct).
constexpr uint32_t spec_id_offset = sizeof(tcg_pcr_event);
constexpr uint32_t algorithm_count_offset = spec_id_offset + offsetof(tcg_spec_id_event, algorithm_count);
constexpr uint32_t algorithm_list_offset = spec_id_offset + sizeof(tcg_spec_id_event);
static_assert(algorithm_count_offset == 56 && algorithm_list_offset == 60);
// TCG_PCR_EVENT2: PCR index, event type, digest count, then the digests.
constexpr uint32_t event2_type_offset = 4;
constexpr uint32_t event2_count_offset = 8;
constexpr uint32_t event2_digests_offset = 12;
// One get_event_log serves both protocols, which holds only while the two slots are equal.
static_assert(uint32_t(tcg2_slot::get_event_log) == uint32_t(cc_measurement_slot::get_event_log));

// Log records carry no alignment.
uint32_t load_u32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}
uint16_t load_u16(const uint8_t* at) {
  uint16_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

// The first record keeps the older fixed layout even in a crypto-agile log. It must pass here
// before its algorithm list is used.
bool is_spec_id_header(const uint8_t* header) {
  if (load_u32(header + offsetof(tcg_pcr_event, pcr_index)) != 0) return false;
  if (load_u32(header + offsetof(tcg_pcr_event, event_type)) != EV_NO_ACTION) return false;
  for (uint32_t i = 0; i < sizeof(tcg_pcr_event::digest); ++i)
    if (header[offsetof(tcg_pcr_event, digest) + i] != 0) return false;
  if (memcmp(header + spec_id_offset, spec_id_signature, sizeof spec_id_signature) != 0) return false;
  // The algorithm list must lie inside the header's own event data.
  uint64_t count = load_u32(header + algorithm_count_offset);
  // Event data starts at offset 32. With two 4-byte list entries the list ends at 60 + 8 = 68, so
  // event_size must be at least 36. The 64-bit sums keep a huge count from wrapping past the test.
  uint64_t data_end = spec_id_offset + uint64_t(load_u32(header + offsetof(tcg_pcr_event, event_size)));
  return algorithm_list_offset + count * sizeof(tcg_algorithm_size) <= data_end;
}

efi_status get_event_log(uint64_t protocol, uint32_t format, uint64_t* location, uint64_t* last_entry,
                         uint8_t* truncated) {
  uint64_t function = protocol_slot(protocol, static_cast<uint32_t>(tcg2_slot::get_event_log));
  *location = 0;
  *last_entry = 0;
  // EFI_PHYSICAL_ADDRESS is 64 bits in both widths.
  if (firmware_native())
    return native_call(function, protocol, format, address_of(location), address_of(last_entry),
                       address_of(truncated));
  // Only the low halves of the addresses are passed, so the output variables must lie below 4 GiB.
  return thunk_call(function, low_word(protocol), format, low_word(address_of(location)),
                    low_word(address_of(last_entry)), low_word(address_of(truncated)));
}

// Success with a null interface counts as absent.
bool locate(const efi_guid& guid, uint64_t* protocol) {
  return !efi_failed(efi_locate_protocol(guid, protocol)) && *protocol != 0;
}

// The events the firmware logged into its final-events table before the log was
// copied: the kernel proper skips that many bytes of the table.
uint32_t final_events_size(uint64_t table, const uint8_t* header) {
  if (table == 0) return 0;
  const auto* final_events = reinterpret_cast<const tcg_final_events_table*>(table);
  int32_t count = static_cast<int32_t>(final_events->event_count);
  const uint8_t* event = reinterpret_cast<const uint8_t*>(table) + sizeof(tcg_final_events_table);
  uint32_t sum = 0;
  // A count with the top bit set turns negative and gives no rounds. The walk also ends at the
  // first event that cannot be measured, keeping the sum so far.
  for (int32_t i = 0; i < count; ++i) {
    uint32_t size = crypto_agile_event_size(event, header);
    if (size == 0) break;
    sum += size;
    event += size;
  }
  return sum;
}

}  // namespace

// Returns the whole length of one TCG_PCR_EVENT2 record, or 0 when it cannot be told. With a SHA-1
// and a SHA-256 digest and 10 bytes of event data: 12 + (2 + 20) + (2 + 32) + 4 + 10 = 82.
uint32_t crypto_agile_event_size(const void* event_start, const void* header_start) {
  const auto* event = static_cast<const uint8_t*>(event_start);
  const auto* header = static_cast<const uint8_t*>(header_start);
  if (!is_spec_id_header(header)) return 0;
  uint32_t algorithms = load_u32(header + algorithm_count_offset);
  uint32_t digests = load_u32(event + event2_count_offset);
  if (algorithms == 0 || algorithms != digests) return 0;

  const uint8_t* at = event + event2_digests_offset;
  for (uint32_t i = 0; i < digests; ++i) {
    uint16_t algorithm = load_u16(at);
    at += sizeof algorithm;
    const uint8_t* pair = header + algorithm_list_offset;
    uint32_t j = 0;
    // A digest carries its algorithm id but no length, so the length is looked up in the header's
    // list. An unlisted id leaves the rest of the record unreachable.
    for (; j < algorithms; ++j, pair += sizeof(tcg_algorithm_size))
      if (load_u16(pair + offsetof(tcg_algorithm_size, algorithm_id)) == algorithm) break;
    if (j == algorithms) return 0;
    at += load_u16(pair + offsetof(tcg_algorithm_size, digest_size));
  }

  uint32_t event_size = load_u32(at);
  // An all-zero record is the end of the log, not an event.
  if (load_u32(event + event2_type_offset) == 0 && event_size == 0) return 0;
  return static_cast<uint32_t>((at + sizeof event_size + event_size) - event);
}

void publish_tpm_event_log() {
  uint64_t protocol = 0;
  uint64_t location = 0;
  uint64_t last_entry = 0;
  uint8_t truncated = 0;  // the kernel proper sees a truncated log for itself
  uint8_t version = 2;
  uint64_t final_table = 0;
  efi_status status;

  if (locate(EFI_TCG2_PROTOCOL_GUID, &protocol)) {
    status = get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    if (!efi_failed(status) && location != 0) {
      final_table = lookup_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      // The older format has fixed-size digests and no final-events table, so version also selects
      // how the last entry is measured and leaves final_table at 0.
      version = 1;
      status = get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry, &truncated);
    }
  } else {
    if (!locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol)) return;
    status = get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    final_table = lookup_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
  }
  // Covers whichever request was made last, including the fallback.
  if (efi_failed(status) || location == 0) return;

  const auto* header = reinterpret_cast<const uint8_t*>(location);
  uint64_t log_size = 0;
  // With no last entry the log is empty, and a record with log_size 0 is still published.
  if (last_entry != 0) {
    // A last entry before the log's start describes no log we could copy.
    if (last_entry < location) return;
    const auto* last = reinterpret_cast<const uint8_t*>(last_entry);
    uint64_t last_size = version == 2 ? crypto_agile_event_size(last, header)
                                      : sizeof(tcg_pcr_event) + uint64_t(load_u32(last + offsetof(tcg_pcr_event, event_size)));
    // A log at 0x1000 whose last entry starts at 0x1200 and takes 82 bytes gives 512 + 82 = 594.
    log_size = (last_entry - location) + last_size;
    // The record counts in 32 bits.
    if (log_size > 0xffffffffull - event_log_record_overhead) return;
  }

  uint64_t allocation_size = log_size + event_log_record_overhead;
  uint64_t record = 0;
  // ACPI reclaim memory outlives boot services, so the kernel proper can still read the record.
  if (efi_failed(efi_allocate_pool(EfiACPIReclaimMemory, allocation_size, &record))) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_size = version == 2 ? final_events_size(final_table, header) : 0;

  memset(reinterpret_cast<void*>(record), 0, allocation_size);
  auto* table = reinterpret_cast<tpm_event_log_record*>(record);
  table->log_size = static_cast<uint32_t>(log_size);
  table->final_events_size = final_size;
  table->log_version = version;
  memcpy(reinterpret_cast<uint8_t*>(record) + event_log_bytes_offset, header, log_size);

  // Once installed, the table refers to the record, so it is freed only when installation fails.
  if (efi_failed(efi_install_configuration_table(STUB_EVENT_LOG_TABLE_GUID, record))) efi_free_pool(record);
}

}  // namespace boot::efi

// Measurement of boot data into PCR 9 as TCG tagged events, through the TCG2
// protocol or, in a confidential guest without a TPM, through the
// confidential-computing measurement protocol.
#include "efi/tpm_measure.h"

#include <stddef.h>

#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

// Both events name this PCR; under the confidential-computing protocol it is first translated to
// that protocol's own register index.
constexpr uint32_t measured_pcr = 9;

struct tagged_event_template {
  uint32_t pcr_index;
  uint32_t tagged_event_id;
  // Counts the NUL: "Zemri initrd" has 12 characters, so 13. It sets both the record size and how
  // many text bytes are copied.
  uint32_t tagged_event_data_size;  // the text with its NUL
  char tagged_event_data[52];
};

// Indexed by the event index; plain data, so no relocation in the image.
constexpr tagged_event_template tagged_event_templates[] = {
    {measured_pcr, 0x8f3b22ec, 13, "Zemri initrd"},
    {measured_pcr, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};
constexpr uint32_t tagged_event_count = sizeof(tagged_event_templates) / sizeof(tagged_event_templates[0]);
// The copy takes tagged_event_data_size bytes from this array, so it must hold the longest text,
// 26 bytes; a longer event needs both numbers raised.
static_assert(sizeof(tagged_event_templates[0].tagged_event_data) >= 26);

efi_status map_pcr_to_mr_index(uint64_t protocol, uint32_t pcr, uint32_t* mr_index) {
  uint64_t function = protocol_slot(protocol, uint32_t(cc_measurement_slot::map_pcr_to_mr_index));
  if (firmware_native()) return native_call(function, protocol, pcr, address_of(mr_index));
  // The thunk takes 32-bit words, and each pointer travels as its low word alone, so mr_index must
  // lie below 4 GiB.
  return thunk_call(function, low_word(protocol), pcr, low_word(address_of(mr_index)));
}

// The TCG2 and the confidential-computing HashLogExtendEvent share slot and
// arguments.
efi_status hash_log_extend_event(uint64_t protocol, uint64_t address, uint64_t size, uint64_t event) {
  uint64_t function = protocol_slot(protocol, uint32_t(tcg2_slot::hash_log_extend_event));
  if (firmware_native()) return native_call(function, protocol, uint64_t(0), address, size, event);
  // Flags, address and size are 64-bit arguments and take two words each, low word first; a size
  // of 0x100000010 goes as 0x10, then 1. The protocol and event pointers take one.
  return thunk_call(function, low_word(protocol), 0u, 0u, low_word(address), high_word(address), low_word(size),
                    high_word(size), low_word(event));
}

}  // namespace

// Settles the protocol and register index first, then builds the event record in pool memory, so
// the early returns have nothing to free.
efi_status tpm_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event_index) {
  if (event_index >= tagged_event_count) return EFI_INVALID_PARAMETER;
  const tagged_event_template& event = tagged_event_templates[event_index];

  uint64_t protocol = 0;
  uint32_t index = event.pcr_index;
  efi_status status = efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, &protocol);
  // A lookup that succeeds but yields a null protocol counts as absent.
  if (efi_failed(status) || protocol == 0) {
    protocol = 0;
    status = efi_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
    // Returns without a warning, unlike the failures below: having neither protocol is reported by
    // the status alone.
    if (efi_failed(status) || protocol == 0) return EFI_UNSUPPORTED;
    // Kept in a local: the record does not exist yet.
    status = map_pcr_to_mr_index(protocol, event.pcr_index, &index);
    if (efi_failed(status)) {
      stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index, status);
      return status;
    }
  }

  uint64_t record_size = sizeof(efi_tcg2_tagged_event) + event.tagged_event_data_size;
  uint64_t record = 0;
  status = efi_allocate_pool(EfiLoaderData, record_size, &record);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index, status);
    return status;
  }
  efi_tcg2_tagged_event header;
  // Covers the whole record including the text, whereas header_size below covers only the inner
  // event header.
  header.size = static_cast<uint32_t>(record_size);
  header.header.header_size = sizeof(efi_tcg2_event_header);
  header.header.header_version = EFI_TCG2_EVENT_HEADER_VERSION;
  // Still the PCR number under TCG2, but the mapped register index under the
  // confidential-computing protocol.
  header.header.pcr_index = index;
  header.header.event_type = EV_EVENT_TAG;
  header.tagged_event_id = event.tagged_event_id;
  header.tagged_event_data_size = event.tagged_event_data_size;
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  memcpy(bytes, &header, sizeof header);
  memcpy(bytes + sizeof header, event.tagged_event_data, event.tagged_event_data_size);

  // The firmware hashes the caller's bytes, not the record; the record only describes them in the
  // event log.
  status = hash_log_extend_event(protocol, address, size, record);
  if (efi_failed(status))
    stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index, status);
  // Reached on success and failure alike, with status still holding the measurement's result.
  efi_free_pool(record);
  return status;
}

}  // namespace boot::efi

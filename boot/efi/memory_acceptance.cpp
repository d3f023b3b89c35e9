/*
 * Looks up the protocol and calls slot 0 with the protocol as sole argument, natively or through
 * the 32-bit thunk; absence returns silently, a refusal logs an error.
 */
#include "efi/memory_acceptance.h"

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/stub_console.h"

namespace boot::efi {

void allow_unaccepted_memory() {
  uint64_t protocol = 0;
  if (efi_failed(efi_locate_protocol(MEMORY_ACCEPTANCE_PROTOCOL_GUID, &protocol)) || protocol == 0) return;
  uint64_t allow = protocol_slot(protocol, 0);
  efi_status status = firmware_native() ? native_call(allow, protocol) : thunk_call(allow, low_word(protocol));
  if (efi_failed(status)) stub_log(STUB_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace boot::efi

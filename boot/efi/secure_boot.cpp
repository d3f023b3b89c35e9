#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/firmware_data.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

// Every variable here is one byte; a larger one fails with EFI_BUFFER_TOO_SMALL.
efi_status read_byte_variable(const char16_t* name, const efi_guid& vendor, uint32_t* attributes, uint8_t* value) {
  uint64_t size = sizeof(*value);
  return get_firmware_variable(name, vendor, attributes, &size, address_of(value));
}

}  // namespace

uint8_t probe_secure_boot() {
  uint8_t secure_boot = 0;
  efi_status status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (efi_failed(status)) {
    stub_log(STUB_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }

  // An unreadable SetupMode leaves 0: user mode.
  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  // The shim turns verification off for this boot only with a volatile 1; a
  // stored (non-volatile) value could have been planted from the OS.
  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  status = read_byte_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state);
  if (!efi_failed(status) && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
    return secure_boot_disabled;

  stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

}  // namespace boot::efi

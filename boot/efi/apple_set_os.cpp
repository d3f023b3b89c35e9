// On some Apple machines the firmware powers up the integrated graphics only
// for an OS that announces itself as macOS: announce as such.
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/firmware_quirks.h"
#include "efi/smbios.h"
#include "efi/stub_console.h"

namespace boot::efi {

void announce_os_to_apple_firmware() {
  if (!apple_model_matches()) return;
  uint64_t protocol = 0;
  if (efi_locate_protocol(APPLE_SET_OS_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || protocol == 0) return;
  // Only 64-bit firmware gets here: the record is read in its 64-bit layout.
  const auto* set_os = reinterpret_cast<const apple_set_os_64*>(protocol);
  static constexpr char vendor[] = "Apple Inc.";
  static constexpr char version[] = "Mac OS X 10.9";
  if (set_os->version >= 2 && native_call(set_os->set_os_vendor, address_of(vendor)) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (set_os->version >= 1 && native_call(set_os->set_os_version, address_of(version)) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace boot::efi

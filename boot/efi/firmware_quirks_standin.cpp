// Stands in until the PCI and Apple quirks are built: answers as a machine with
// no option ROMs to keep and no Apple firmware protocols.
#include "efi/firmware_quirks.h"

namespace boot::efi {

void preserve_pci_roms(boot_params*) {}

void collect_apple_device_properties(boot_params*) {}

void announce_os_to_apple_firmware() {}

}  // namespace boot::efi

// Firmware data the kernel proper cannot get for itself later: PCI option ROMs
// and, on Apple machines, the device properties and the announcement of the OS.
// Each step reports through stub_log and never fails the boot.
#pragma once

#include "boot/boot_params.h"

namespace boot::efi {

void preserve_pci_roms(boot_params* block);
void collect_apple_device_properties(boot_params* block);
// 64-bit firmware only.
void announce_os_to_apple_firmware();

}  // namespace boot::efi

// Asked for by "efi=disable_early_pci_dma": devices behind bridges are cut off
// from memory before the kernel proper takes over, so no DMA left running by a
// firmware driver can land in memory the kernel is reusing.
#include "efi/pci_dma.h"

#include "efi/boot_services.h"
#include "efi/pci_io.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

// The class word of the device (class code high, subclass low); false when it
// cannot be read.
bool class_word(uint64_t pci_io, uint16_t* word) {
  return pci_config_read16(pci_io, pci_class_offset, word) == EFI_SUCCESS;
}

// Devices on bus 0 and display controllers keep their drivers: the console
// may still be in use.
void disconnect_device(uint64_t handle) {
  uint64_t pci_io = 0, segment, bus, device, function;
  if (pci_io_of(handle, &pci_io) != EFI_SUCCESS) return;
  if (pci_get_location(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) return;
  uint16_t word = 0;
  if (!class_word(pci_io, &word) || word == pci_class_vga) return;
  efi_disconnect_controller(handle);
}

void stop_bridge_bus_mastering(uint64_t handle) {
  uint64_t pci_io = 0;
  if (pci_io_of(handle, &pci_io) != EFI_SUCCESS) return;
  uint16_t word = 0;
  if (!class_word(pci_io, &word) || word != pci_class_pci_bridge) return;
  uint16_t command = 0;
  if (pci_config_read16(pci_io, pci_command_offset, &command) != EFI_SUCCESS) return;
  if ((command & pci_command_bus_master) == 0) return;
  command = static_cast<uint16_t>(command & ~pci_command_bus_master);
  if (pci_config_write16(pci_io, pci_command_offset, &command) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void quiesce_pci_dma() {
  uint64_t count = 0, handles = 0;
  if (locate_pci_io_handles(&count, &handles) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    return;
  }
  for (uint64_t i = 0; i < count; ++i) disconnect_device(pci_io_handle(handles, i));
  for (uint64_t i = 0; i < count; ++i) stop_bridge_bus_mastering(pci_io_handle(handles, i));
  efi_free_pool(handles);
}

}  // namespace boot::efi

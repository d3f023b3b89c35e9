/*
 * Wraps PCI I/O protocol calls so that callers need not know the firmware's width. A caller gets
 * the handle array, reads an entry, turns it into a protocol record and passes that record to the
 * configuration, location and ROM accessors. Function pointers are fetched from the record on each
 * call.
 */
#include "efi/pci_io.h"

#include <stddef.h>

#include "efi/boot_services.h"
#include "efi/firmware_call.h"

namespace boot::efi {

namespace {

uint64_t pci_function(uint64_t pci_io, pci_io_slot slot) { return protocol_slot(pci_io, static_cast<uint32_t>(slot)); }

// Serves both directions: the slot decides whether the firmware fills *value or takes the word to
// write from it.
efi_status pci_config_access(uint64_t pci_io, pci_io_slot slot, uint32_t offset, uint16_t* value) {
  uint64_t function = pci_function(pci_io, slot);
  constexpr uint64_t count = 1;
  if (firmware_native()) return native_call(function, pci_io, EfiPciIoWidthUint16, offset, count, address_of(value));
  return thunk_call(function, low_word(pci_io), EfiPciIoWidthUint16, offset, low_word(count),
                    low_word(address_of(value)));
}

}  // namespace

efi_status locate_pci_io_handles(uint64_t* count, uint64_t* buffer) {
  return efi_locate_handle_buffer(ByProtocol, EFI_PCI_IO_PROTOCOL_GUID, count, buffer);
}

uint64_t pci_io_handle(uint64_t buffer, uint64_t index) {
  // Handles are pointers, so the stride follows the firmware's width: entry 3 lies at byte 24 on
  // 64-bit firmware and at byte 12 on 32-bit.
  return firmware_word(buffer, static_cast<uint32_t>(index * 8), static_cast<uint32_t>(index * 4));
}

efi_status pci_io_of(uint64_t handle, uint64_t* pci_io) {
  efi_status status = efi_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, pci_io);
  if (status == EFI_SUCCESS && *pci_io == 0) return EFI_NOT_FOUND;
  return status;
}

efi_status pci_config_read16(uint64_t pci_io, uint32_t offset, uint16_t* value) {
  return pci_config_access(pci_io, pci_io_slot::pci_read, offset, value);
}

efi_status pci_config_write16(uint64_t pci_io, uint32_t offset, uint16_t* value) {
  return pci_config_access(pci_io, pci_io_slot::pci_write, offset, value);
}

efi_status pci_get_location(uint64_t pci_io, uint64_t* segment, uint64_t* bus, uint64_t* device,
                            uint64_t* function) {
  uint64_t entry = pci_function(pci_io, pci_io_slot::get_location);
  if (firmware_native())
    return native_call(entry, pci_io, address_of(segment), address_of(bus), address_of(device), address_of(function));
  // 32-bit firmware writes UINTN halves only.
  *segment = *bus = *device = *function = 0;
  return thunk_call(entry, low_word(pci_io), low_word(address_of(segment)), low_word(address_of(bus)),
                    low_word(address_of(device)), low_word(address_of(function)));
}

uint64_t pci_rom_size(uint64_t pci_io) {
  // UINT64 in both layouts.
  uint32_t offset = firmware_native() ? offsetof(efi_pci_io_rom_64, rom_size) : offsetof(efi_pci_io_rom_32, rom_size);
  return *reinterpret_cast<const volatile uint64_t*>(pci_io + offset);
}

uint64_t pci_rom_image(uint64_t pci_io) { return EFI_WORD(pci_io, efi_pci_io_rom, rom_image); }

}  // namespace boot::efi

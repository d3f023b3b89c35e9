// Calls of the PCI I/O protocol and the handle list it sits on, in both
// firmware widths. PCI_IO is the protocol record as HandleProtocol returned it.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// The PCI I/O handles: *COUNT of them in a pool array at *BUFFER (freed by the
// caller); pci_io_handle reads entry INDEX in the firmware's width.
efi_status locate_pci_io_handles(uint64_t* count, uint64_t* buffer);
uint64_t pci_io_handle(uint64_t buffer, uint64_t index);
// HandleProtocol for PCI I/O; a success with a null record counts as a failure.
efi_status pci_io_of(uint64_t handle, uint64_t* pci_io);

// One 16-bit word of configuration space (Pci.Read / Pci.Write, count 1).
efi_status pci_config_read16(uint64_t pci_io, uint32_t offset, uint16_t* value);
efi_status pci_config_write16(uint64_t pci_io, uint32_t offset, uint16_t* value);
// GetLocation; each target is a 64-bit variable, zero-extended on 32-bit firmware.
efi_status pci_get_location(uint64_t pci_io, uint64_t* segment, uint64_t* bus, uint64_t* device,
                            uint64_t* function);
uint64_t pci_rom_size(uint64_t pci_io);
uint64_t pci_rom_image(uint64_t pci_io);

// Configuration-space offsets and values the stub looks at.
inline constexpr uint32_t pci_vendor_id_offset = 0x00;
inline constexpr uint32_t pci_device_id_offset = 0x02;
inline constexpr uint32_t pci_command_offset = 0x04;
inline constexpr uint32_t pci_class_offset = 0x0a;  // class code high, subclass low
inline constexpr uint16_t pci_command_bus_master = 1u << 2;
inline constexpr uint16_t pci_class_vga = 0x0300;
inline constexpr uint16_t pci_class_pci_bridge = 0x0604;

}  // namespace boot::efi

// Copies of the option ROMs the firmware holds, for the kernel proper, which can
// no longer reach them once boot services are gone.
#include <stddef.h>

#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/firmware_quirks.h"
#include "efi/pci_io.h"
#include "efi/setup_chain.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

// The setup_data node of type pci_rom_record: this header, then the image. Every
// member is naturally aligned, so the fields can be handed to the firmware.
struct pci_rom_node {
  setup_data header;
  uint16_t vendor;
  uint16_t devid;
  uint32_t reserved;
  uint64_t rom_size;
  uint64_t segment;
  uint64_t bus;
  uint64_t device;
  uint64_t function;
};
static_assert(offsetof(pci_rom_node, vendor) == 16);
static_assert(offsetof(pci_rom_node, rom_size) == 24);
static_assert(offsetof(pci_rom_node, function) == 56);
static_assert(sizeof(pci_rom_node) == 64);

constexpr uint64_t largest_rom = 0x1000000;  // 16 MiB

// A filled node of PCI_IO's ROM, or null (an unwanted ROM, or a failure).
pci_rom_node* copy_rom(uint64_t pci_io) {
  uint64_t size = pci_rom_size(pci_io);
  uint64_t image = pci_rom_image(pci_io);
  if (size == 0 || size > largest_rom || image == 0) return nullptr;

  uint64_t buffer = 0;
  if (efi_allocate_pool(EfiLoaderData, size + sizeof(pci_rom_node), &buffer) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto* node = reinterpret_cast<pci_rom_node*>(buffer);
  memset(node, 0, sizeof *node);
  node->header.type = pci_rom_record;
  node->header.length = static_cast<uint32_t>(size + sizeof *node - sizeof node->header);
  node->rom_size = size;

  bool read = false;
  if (pci_config_read16(pci_io, pci_vendor_id_offset, &node->vendor) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
  else if (pci_config_read16(pci_io, pci_device_id_offset, &node->devid) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to read rom->devid\n");
  else
    read = pci_get_location(pci_io, &node->segment, &node->bus, &node->device, &node->function) == EFI_SUCCESS;
  if (!read) {
    efi_free_pool(buffer);
    return nullptr;
  }
  memcpy(node + 1, reinterpret_cast<const void*>(image), size);
  return node;
}

}  // namespace

void preserve_pci_roms(boot_params* block) {
  uint64_t count = 0, handles = 0;
  if (locate_pci_io_handles(&count, &handles) != EFI_SUCCESS) return;

  setup_data* tail = setup_data_tail(block);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t pci_io = 0;
    if (pci_io_of(pci_io_handle(handles, i), &pci_io) != EFI_SUCCESS) continue;
    pci_rom_node* node = copy_rom(pci_io);
    if (!node) continue;
    link_setup_data(block, tail, &node->header);
    tail = &node->header;
  }
  efi_free_pool(handles);
}

}  // namespace boot::efi

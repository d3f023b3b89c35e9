// What a UEFI boot handed over about the machine's devices: the framebuffer
// description and the EDID copy, the PCI option-ROM and device-properties
// records of the setup_data chain, and the bus-master bit of each PCI-to-PCI
// bridge as the kernel finds it (configuration mechanism #1, ports 0xcf8/0xcfc),
// which shows whether DMA behind bridges was stopped before the hand-over.
// Called with the kernel's identity map of the first 4 GiB in place.
#include "efi_tables.h"
#include "kernel.h"

namespace test_kernel {

namespace {

constexpr size_t block_edid = 0x140;
constexpr size_t edid_bytes = 128;
constexpr size_t block_setup_data_head = 0x250;
constexpr uint32_t setup_data_pci_rom = 3;
constexpr uint32_t setup_data_device_properties = 5;
constexpr unsigned chain_limit = 16;
// A ROM record carries at most 16 MiB; a larger size is reported, not summed.
constexpr uint64_t rom_sum_limit = 0x1000000;

constexpr uint16_t pci_address_port = 0xcf8;
constexpr uint16_t pci_data_port = 0xcfc;
constexpr uint16_t class_bridge = 0x0604;
constexpr uint16_t command_bus_master = 1u << 2;
constexpr unsigned bridge_limit = 8;
constexpr unsigned bus_depth_limit = 4;

using efi::load;

// FNV-1a (64-bit), as the harness computes it for the bytes it expects.
uint64_t digest(uint64_t at, uint64_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) hash = (hash ^ load<uint8_t>(at + i)) * 0x100000001b3ull;
  return hash;
}

void report_screen_info(const uint8_t* block) {
  uint64_t b = reinterpret_cast<uintptr_t>(block);
  report_line("test-kernel-efi-screen:")
      .number("kind", block[0x0f])
      .number("width", load<uint16_t>(b + 0x12))
      .number("height", load<uint16_t>(b + 0x14))
      .number("depth", load<uint16_t>(b + 0x16))
      .number("base", load<uint32_t>(b + 0x18))
      .number("base_high", load<uint32_t>(b + 0x3a))
      .number("size", load<uint32_t>(b + 0x1c))
      .number("line", load<uint16_t>(b + 0x24))
      .number("red_bits", block[0x26])
      .number("red_shift", block[0x27])
      .number("green_bits", block[0x28])
      .number("green_shift", block[0x29])
      .number("blue_bits", block[0x2a])
      .number("blue_shift", block[0x2b])
      .number("pad_bits", block[0x2c])
      .number("pad_shift", block[0x2d])
      .number("pages", load<uint16_t>(b + 0x32))
      .number("capabilities", load<uint32_t>(b + 0x36))
      .number("edid_sum", digest(b + block_edid, edid_bytes))
      .send();
}

// Type 3: vendor, device id, ROM size and location, and a digest of the ROM
// copy; type 5: the blob's length and digest. Other records are the chain
// report's alone.
void report_device_records(const uint8_t* block) {
  uint64_t node = load<uint64_t>(reinterpret_cast<uintptr_t>(block) + block_setup_data_head);
  unsigned roms = 0;
  for (unsigned i = 0; node != 0 && i < chain_limit; ++i, node = load<uint64_t>(node)) {
    uint32_t type = load<uint32_t>(node + 8), length = load<uint32_t>(node + 12);
    if (type == setup_data_pci_rom) {
      uint64_t rom_size = load<uint64_t>(node + 24);
      indexed("test-kernel-pci-rom", roms++)
          .number("vendor", load<uint16_t>(node + 16))
          .number("devid", load<uint16_t>(node + 18))
          .number("reserved", load<uint32_t>(node + 20))
          .number("rom_size", rom_size)
          .number("length", length)
          .number("segment", load<uint64_t>(node + 32))
          .number("bus", load<uint64_t>(node + 40))
          .number("device", load<uint64_t>(node + 48))
          .number("function", load<uint64_t>(node + 56))
          .number("rom_sum", rom_size <= rom_sum_limit ? digest(node + 64, rom_size) : 0)
          .send();
    } else if (type == setup_data_device_properties) {
      report_line("test-kernel-device-properties:")
          .number("length", length)
          .number("sum", digest(node + 16, length))
          .send();
    }
  }
}

inline void out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }
inline uint32_t in32(uint16_t port) {
  uint32_t value;
  asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

uint32_t pci_read32(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  out32(pci_address_port, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return in32(pci_data_port);
}

uint16_t pci_read16(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  return uint16_t(pci_read32(bus, device, function, offset) >> (8 * (offset & 2)));
}

uint8_t pci_read8(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  return uint8_t(pci_read32(bus, device, function, offset) >> (8 * (offset & 3)));
}

// Walks a bus and, through each bridge, the bus behind it.
void scan_bus(unsigned bus, unsigned depth, unsigned& bridges) {
  for (unsigned device = 0; device < 32; ++device) {
    if (pci_read16(bus, device, 0, 0) == 0xffff) continue;
    unsigned functions = pci_read8(bus, device, 0, 0x0e) & 0x80 ? 8 : 1;
    for (unsigned function = 0; function < functions; ++function) {
      if (pci_read16(bus, device, function, 0) == 0xffff) continue;
      if (pci_read16(bus, device, function, 0x0a) != class_bridge) continue;
      uint16_t command = pci_read16(bus, device, function, 0x04);
      unsigned secondary = pci_read8(bus, device, function, 0x19);
      if (bridges >= bridge_limit) return;
      indexed("test-kernel-pci-bridge", bridges++)
          .number("bus", bus)
          .number("device", device)
          .number("function", function)
          .number("secondary", secondary)
          .number("command", command)
          .number("bus_master", command & command_bus_master ? 1 : 0)
          .send();
      if (secondary > bus && depth < bus_depth_limit) scan_bus(secondary, depth + 1, bridges);
    }
  }
}

}  // namespace

void report_efi_devices(const uint8_t* block) {
  report_screen_info(block);
  report_device_records(block);
  unsigned bridges = 0;
  scan_bus(0, 0, bridges);
  report_line("test-kernel-pci-bridges:").number("count", bridges).send();
}

}  // namespace test_kernel

// The PCI and Apple firmware quirks against the fake firmware, in both widths:
// the option-ROM records, the DMA quiescing before the exit from boot services,
// the Apple device-properties record, the SMBIOS model check and the set-OS calls.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/firmware_quirks.h"
#include "efi/pci_dma.h"
#include "efi/smbios.h"
#include "fake_firmware.h"

namespace {

using namespace boot::efi;
using boot::boot_params;
using boot::setup_data;
using fake::firmware_width;
using bs = boot_service;

constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
// The largest ROM size that still gets a record: 0x1000000 is 16777216 bytes, and one byte more is
// skipped.
constexpr uint64_t mib16 = 0x1000000;

// Copies the low BYTES bytes of VALUE, which relies on a little-endian host: 0x0604 with 2 bytes
// stores 04 06. BYTES must not exceed 8, the size of VALUE; the address needs no alignment.
void put(uint64_t address, uint64_t value, size_t bytes) { std::memcpy(reinterpret_cast<void*>(address), &value, bytes); }
// Starts from zero, so a 2- or 4-byte read comes back zero-extended and can be compared with plain
// 64-bit values.
uint64_t get(uint64_t address, size_t bytes) {
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void*>(address), bytes);
  return value;
}

// A PCI function as its PCI I/O protocol shows it. fail_* make that call fail.
struct pci_device {
  // By default an Ethernet controller (class 0x0200) on bus 1 with I/O, memory and bus-master bits
  // set in the command word; the tests override just what their case is about.
  uint16_t vendor = 0x8086, devid = 0x100e, class_word = 0x0200, command = 0x0007;
  uint64_t segment = 0, bus = 1, device = 2, function = 0;
  uint64_t rom_size = 0;
  uint64_t rom_image = 0;
  // Only offsets the fake read function is asked for matter here: 0 vendor, 2 device id, 4
  // command, 0x0a class word.
  std::set<uint32_t> failing_reads;  // configuration offsets
  bool fail_location = false, fail_write = false;
  std::vector<std::pair<uint32_t, uint16_t>> writes;  // offset, word (attempts included)
  // Filled in by add_device, so they are valid in the elements of devices_ and not in the local
  // copies the tests pass in. The protocol stays 0 for a null record.
  uint64_t handle = 0, protocol = 0;
};

// The set-OS protocol's calls as the firmware saw them.
struct set_os_call {
  std::string function, text;
};

// Each test runs once per firmware width. The fixture owns the fake firmware, the boot_params
// block under test and the devices whose state the fake protocol functions read and change while
// the code runs.
class quirks : public testing::TestWithParam<firmware_width> {
 protected:
  // Also called by table-driven tests between their cases: a fresh firmware,
  // block and device list.
  void SetUp() override {
    // Makes a second SetUp within one test free the previous case's block instead of leaking it.
    // On the first call there is nothing to release: the optional is empty and free accepts null.
    TearDown();
    firmware_.emplace(GetParam());
    // Zeroed memory matters: setup_data_head starts at 0, which is the empty chain.
    block_ = static_cast<boot_params*>(std::calloc(1, sizeof(boot_params)));
  }
  void TearDown() override {
    // The firmware goes first because the functions registered with it hold references into
    // devices_. Pointers returned by chain() into firmware memory must not be used after this
    // either.
    firmware_.reset();
    devices_.clear();
    disconnected_.clear();
    std::free(block_);
    // Prevents a double free, since TearDown runs from SetUp as well as from the test framework.
    block_ = nullptr;
  }
  bool wide() const { return GetParam() == firmware_width::native64; }
  // Size of a pointer or native integer in the emulated firmware's records, not in the test
  // program: 8 for native64, 4 for thunk32.
  size_t word() const { return wide() ? 8 : 4; }
  fake::firmware& fw() { return *firmware_; }
  boot_params* block() { return block_; }

  // Firmware records start out zeroed, so slots a test does not fill hold null.
  uint64_t zeroed(size_t size) {
    std::vector<uint8_t> bytes(size);
    return fw().place(bytes.data(), size);
  }

  // Installs DEVICE's PCI I/O protocol on a handle of its own (or on none, with
  // NULL_PROTOCOL: the handle then carries a null record).
  pci_device& add_device(pci_device device, bool null_protocol = false) {
    devices_.push_back(std::move(device));
    pci_device& d = devices_.back();
    d.handle = fw().new_handle();
    if (null_protocol) {
      // The handle is still registered under the PCI I/O GUID, but with interface 0, so the code
      // under test has to cope with a lookup that yields no record.
      fw().install_protocol(d.handle, EFI_PCI_IO_PROTOCOL_GUID, 0);
      return d;
    }
    // The 64-bit record's size serves both widths; put_slot and the offsetof choices below place
    // the members where the current width expects them.
    d.protocol = zeroed(sizeof(efi_pci_io_rom_64));
    // Builds the read or the write function; both have the same parameters: the protocol, access
    // width, configuration offset, count and buffer, in a[0] to a[4].
    auto config = [this, &d](bool write) {
      return fw().add_test_function(write ? "PciIo.Pci.Write" : "PciIo.Pci.Read", "pwwwp",
                                    [this, &d, write](const uint64_t* a) -> uint64_t {
                                      EXPECT_EQ(a[0], d.protocol);
                                      // Together with the count check below, this pins every
                                      // configuration access to a single 16-bit word. A wider
                                      // access would also overrun what get and put transfer here.
                                      EXPECT_EQ(a[1], EfiPciIoWidthUint16);
                                      EXPECT_EQ(a[3], 1u);
                                      uint32_t offset = uint32_t(a[2]);
                                      if (write) {
                                        // Recorded before the failure check, so a refused write
                                        // still shows up in the list while the command word keeps
                                        // its old value.
                                        d.writes.push_back({offset, uint16_t(get(a[4], 2))});
                                        if (d.fail_write) return EFI_DEVICE_ERROR;
                                        // Only the command register at offset 4 keeps what was
                                        // written; later reads then return the new value.
                                        if (offset == 4) d.command = uint16_t(get(a[4], 2));
                                        return EFI_SUCCESS;
                                      }
                                      if (d.failing_reads.count(offset)) return EFI_DEVICE_ERROR;
                                      // Offsets outside the four modelled words read as 0 with
                                      // success.
                                      uint16_t value = offset == 0 ? d.vendor : offset == 2 ? d.devid
                                                     : offset == 4 ? d.command : offset == 0x0a ? d.class_word : 0;
                                      put(a[4], value, 2);
                                      return EFI_SUCCESS;
                                    });
    };
    put_slot(d.protocol, uint32_t(pci_io_slot::pci_read), config(false));
    put_slot(d.protocol, uint32_t(pci_io_slot::pci_write), config(true));
    put_slot(d.protocol, uint32_t(pci_io_slot::get_location),
             fw().add_test_function("PciIo.GetLocation", "ppppp", [this, &d](const uint64_t* a) -> uint64_t {
               // Returns before touching the four outputs, so the caller gets nothing usable from
               // a failed call.
               if (d.fail_location) return EFI_DEVICE_ERROR;
               // The outputs are native integers of the firmware. Writing 8 bytes for thunk32
               // would spill over the caller's neighbouring 4-byte variables.
               put(a[1], d.segment, word());
               put(a[2], d.bus, word());
               put(a[3], d.device, word());
               put(a[4], d.function, word());
               return EFI_SUCCESS;
             }));
    // The ROM size is 8 bytes in both widths while the image pointer below follows the word size;
    // only the offsets differ for both.
    put(d.protocol + (wide() ? offsetof(efi_pci_io_rom_64, rom_size) : offsetof(efi_pci_io_rom_32, rom_size)),
        d.rom_size, 8);
    put(d.protocol + (wide() ? offsetof(efi_pci_io_rom_64, rom_image) : offsetof(efi_pci_io_rom_32, rom_image)),
        d.rom_image, word());
    fw().install_protocol(d.handle, EFI_PCI_IO_PROTOCOL_GUID, d.protocol);
    return d;
  }
  // Stores VALUE in slot INDEX of a protocol record, at the offset and with the size the current
  // width uses.
  void put_slot(uint64_t record, uint32_t index, uint64_t value) {
    put(record + protocol_slot_offset(index, wide()), value, word());
  }

  // DisconnectController, which the fake does not model: the boot-services slot
  // is pointed at a recording function of the test.
  void record_disconnects() {
    // 0x60 and 0x3c are the offsets of the boot-services pointer in the 64-bit and 32-bit EFI
    // system table. The patch applies to the current firmware only, so this must run after SetUp
    // and before the code under test.
    uint64_t table = get(fw().system_table() + (wide() ? 0x60 : 0x3c), word());
    put(table + service_slot_offset(uint32_t(bs::disconnect_controller), wide()),
        fw().add_test_function("DisconnectController", "www", [this](const uint64_t* a) -> uint64_t {
          // A null driver image and a null child ask the firmware to disconnect all drivers and
          // all children of the controller.
          EXPECT_EQ(a[1], 0u);
          EXPECT_EQ(a[2], 0u);
          disconnected_.push_back(a[0]);
          return EFI_SUCCESS;
        }),
        word());
  }

  // A node the boot loader linked before the stub ran.
  const setup_data* link_loader_node() {
    // Next 0, type 0x1234, length 0: a type that differs from the 3 and 5 of the stub's own
    // records, so the node can't be taken for one of them. It is a member because the chain keeps
    // its address after this returns.
    loader_node_ = {0, 0x1234, 0};
    block_->header_copy.setup_data_head = reinterpret_cast<uint64_t>(&loader_node_);
    return &loader_node_;
  }

  // The nodes of the chain, in order.
  std::vector<const setup_data*> chain() const {
    // Follows the next links from the block's head until 0. A chain the code under test closed
    // into a loop would never end here.
    std::vector<const setup_data*> nodes;
    for (uint64_t at = block_->header_copy.setup_data_head; at; at = reinterpret_cast<const setup_data*>(at)->next)
      nodes.push_back(reinterpret_cast<const setup_data*>(at));
    return nodes;
  }
  template <typename T>
  static T field(const setup_data* node, size_t offset) {
    // Copied out because OFFSET may not suit T's alignment. It counts from the start of the node,
    // so the payload begins at 16, after the header.
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(node) + offset, sizeof value);
    return value;
  }

  // A deque because push_back leaves its existing elements in place; the registered functions and
  // the references returned by add_device point at them.
  std::deque<pci_device> devices_;
  // Handles in the order of the DisconnectController calls; filled only after record_disconnects.
  std::vector<uint64_t> disconnected_;

 private:
  std::optional<fake::firmware> firmware_;
  boot_params* block_ = nullptr;
  setup_data loader_node_{};
};

INSTANTIATE_TEST_SUITE_P(widths, quirks, testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

// --- preserve_pci_roms ---

TEST_P(quirks, rom_records_follow_the_loaders_nodes_in_handle_order_with_every_field) {
  // Different sizes and byte patterns for the two ROMs, so a swapped or shifted copy fails the
  // comparison.
  std::vector<uint8_t> first(0x9c00), second(0x200);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 7);
  for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(0xff - i);
  pci_device vga;
  vga.vendor = 0x1234, vga.devid = 0x1111, vga.segment = 1, vga.bus = 0, vga.device = 2, vga.function = 0;
  vga.rom_size = first.size(), vga.rom_image = fw().place(first.data(), first.size());
  pci_device nic;
  nic.vendor = 0x8086, nic.devid = 0x100e, nic.segment = 0, nic.bus = 3, nic.device = 4, nic.function = 5;
  nic.rom_size = second.size(), nic.rom_image = fw().place(second.data(), second.size());
  // The order of these calls is the handle order the test expects. The device without a ROM sits
  // between the others, which is why the expected records come from devices_[0] and devices_[2].
  add_device(vga);
  add_device(pci_device{});  // no ROM
  add_device(nic);
  const setup_data* loader_node = link_loader_node();

  fw().run([&] { preserve_pci_roms(block()); });

  auto nodes = chain();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], loader_node);
  struct expected {
    const pci_device& device;
    const std::vector<uint8_t>& rom;
  } want[] = {{devices_[0], first}, {devices_[2], second}};
  for (int i = 0; i < 2; ++i) {
    const setup_data* node = nodes[i + 1];
    const pci_device& d = want[i].device;
    EXPECT_EQ(node->type, 3u);
    // The length leaves out the 16-byte node header but covers the 48 bytes of PCI fields before
    // the image: the 512-byte ROM gives 560, and its image starts at offset 64.
    EXPECT_EQ(node->length, d.rom_size + 48);
    EXPECT_EQ(field<uint16_t>(node, 16), d.vendor);
    EXPECT_EQ(field<uint16_t>(node, 18), d.devid);
    EXPECT_EQ(field<uint32_t>(node, 20), 0u);
    EXPECT_EQ(field<uint64_t>(node, 24), d.rom_size);
    EXPECT_EQ(field<uint64_t>(node, 32), d.segment);
    EXPECT_EQ(field<uint64_t>(node, 40), d.bus);
    // The four bytes between the device id and the 8-byte ROM size at offset 24 must be zero.
    EXPECT_EQ(field<uint64_t>(node, 48), d.device);
    EXPECT_EQ(field<uint64_t>(node, 56), d.function);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(node) + 64, want[i].rom.data(), want[i].rom.size()), 0);
  }
  EXPECT_EQ(nodes[2]->next, 0u);
  for (const auto& request : fw().pool_requests()) {
    // Separates the records from small requests: the records take 40000 and 576 bytes with their
    // headers, while an array of three handles needs at most 24.
    if (request.size > 64) {
      EXPECT_EQ(request.memory_type, EfiLoaderData);
    }
  }
  EXPECT_EQ(fw().live_pool_blocks(), 2u);  // the records; the handle array went back
  EXPECT_EQ(fw().console_text(), "");
  // The records have to outlive the call, as the chain still points at them, so the blocks left
  // over are expected.
  fw().allow_leaks();
}

TEST_P(quirks, rom_sizes_from_1_byte_to_16_mib_inclusive_get_a_record_silently_skipping_the_rest) {
  // Both ends of the accepted range and the value just outside each, then a plausible size whose
  // image pointer is null.
  struct {
    uint64_t size;
    bool image;
    bool recorded;
  } cases[] = {{0, true, false}, {1, true, true}, {mib16, true, true}, {mib16 + 1, true, false}, {16, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SetUp();
    pci_device d;
    d.rom_size = c.size;
    if (c.image) d.rom_image = zeroed(c.size <= mib16 && c.size ? c.size : 16);
    add_device(d);
    fw().run([&] { preserve_pci_roms(block()); });
    auto nodes = chain();
    ASSERT_EQ(nodes.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(nodes[0]->length, c.size + 48);
    }
    if (c.size == mib16) {
      // 0x1000000 bytes of ROM plus 0x30 bytes of PCI fields.
      EXPECT_EQ(nodes[0]->length, 0x1000030u);
    }
    EXPECT_EQ(fw().console_text(), "");
    EXPECT_EQ(fw().live_pool_blocks(), c.recorded ? 1u : 0u);
    fw().allow_leaks();
  }
}

TEST_P(quirks, a_failing_device_call_skips_that_device_only_and_frees_its_node) {
  // Each case breaks one step for the first device, and MESSAGE is the whole console output
  // expected. An unusable protocol or location is passed over silently; a failed allocation or
  // configuration read is reported.
  struct {
    const char* name;
    std::optional<bs> failing_service;
    std::set<uint32_t> failing_reads;
    bool fail_location, null_protocol;
    const char* message;
  } cases[] = {
      {"HandleProtocol", bs::handle_protocol, {}, false, false, ""},
      {"null protocol", std::nullopt, {}, false, true, ""},
      {"AllocatePool", bs::allocate_pool, {}, false, false, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"vendor read", std::nullopt, {0}, false, false, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"devid read", std::nullopt, {2}, false, false, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"GetLocation", std::nullopt, {}, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<uint8_t> rom(64, 0x55);
    pci_device bad;
    bad.rom_size = rom.size(), bad.rom_image = fw().place(rom.data(), rom.size());
    bad.failing_reads = c.failing_reads, bad.fail_location = c.fail_location;
    // The second device shares the ROM but has no failures, and its vendor 0xabcd shows that the
    // single record left is really its own.
    pci_device good = bad;
    good.failing_reads = {}, good.fail_location = false, good.vendor = 0xabcd;
    add_device(bad, c.null_protocol);
    add_device(good);
    // The first call of the service after LocateHandleBuffer belongs to the bad device.
    if (c.failing_service) fw().fail_call(*c.failing_service, EFI_OUT_OF_RESOURCES);
    fw().run([&] { preserve_pci_roms(block()); });
    auto nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(field<uint16_t>(nodes[0], 16), 0xabcd);
    EXPECT_EQ(fw().console_text(), c.message);
    // Just the good device's record. In the read cases a node for the bad device would show up
    // here as a second block if it were not freed.
    EXPECT_EQ(fw().live_pool_blocks(), 1u);
    fw().allow_leaks();
  }
}

TEST_P(quirks, no_pci_handles_leave_the_chain_alone_without_a_word) {
  // The same failure that quiesce_pci_dma reports on the console is silent here.
  fw().fail_call(bs::locate_handle_buffer, EFI_NOT_FOUND);
  fw().run([&] { preserve_pci_roms(block()); });
  EXPECT_EQ(block()->header_copy.setup_data_head, 0u);
  EXPECT_EQ(fw().console_text(), "");
}

// --- quiesce_pci_dma ---

TEST_P(quirks, dma_quiesce_disconnects_devices_behind_bridges_and_stops_bridge_bus_mastering) {
  record_disconnects();
  pci_device nic;  // bus 2: disconnected
  nic.bus = 2;
  pci_device vga;  // display on bus 1: kept
  vga.bus = 1, vga.class_word = 0x0300;
  pci_device root;  // bus 0: kept
  root.bus = 0;
  pci_device root_bridge;  // bus 0, bus mastering on: kept, bit 2 cleared
  // 0x0107 has bits 0, 1, 2 and 8 set; clearing bus mastering, bit 2, gives the 0x0103 expected
  // below, with the other bits untouched.
  root_bridge.bus = 0, root_bridge.class_word = 0x0604, root_bridge.command = 0x0107;
  pci_device idle_bridge;  // bus 1, bus mastering off: disconnected, not written
  idle_bridge.bus = 1, idle_bridge.class_word = 0x0604, idle_bridge.command = 0x0003;
  pci_device unreadable;  // class word unreadable: kept, not written
  unreadable.bus = 3, unreadable.failing_reads = {0x0a};
  pci_device lost;  // location unknown: kept
  lost.fail_location = true;
  // The order in this list fixes the indexes used below: nic is 0, root_bridge 3, idle_bridge 4.
  for (const pci_device& d : {nic, vga, root, root_bridge, idle_bridge, unreadable, lost}) add_device(d);

  fw().run([&] { quiesce_pci_dma(); });

  // Compares the whole list, so an extra disconnect, a repeated one or a different order fails
  // too.
  EXPECT_EQ(disconnected_, (std::vector<uint64_t>{devices_[0].handle, devices_[4].handle}));
  // Exactly one write, to the command register.
  EXPECT_EQ(devices_[3].writes, (std::vector<std::pair<uint32_t, uint16_t>>{{4, 0x0103}}));
  for (size_t i : {0, 1, 2, 4, 5, 6}) EXPECT_TRUE(devices_[i].writes.empty()) << i;
  EXPECT_EQ(fw().console_text(), "");
  EXPECT_EQ(fw().live_pool_blocks(), 0u);
}

TEST_P(quirks, dma_quiesce_reports_a_refused_write_and_goes_on) {
  record_disconnects();
  pci_device stubborn;
  // On bus 0 the bridge is not disconnected, so the write to its command word is the step that
  // fails.
  stubborn.bus = 0, stubborn.class_word = 0x0604, stubborn.command = 0x0004, stubborn.fail_write = true;
  pci_device next = stubborn;
  next.fail_write = false;
  add_device(stubborn);
  add_device(next);
  fw().run([&] { quiesce_pci_dma(); });
  EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  // 0x0004 with bit 2 cleared is 0: the second bridge was handled although the first refused.
  EXPECT_EQ(devices_[1].command, 0u);
  EXPECT_EQ(fw().live_pool_blocks(), 0u);
}

TEST_P(quirks, dma_quiesce_without_pci_handles_says_so) {
  fw().fail_call(bs::locate_handle_buffer, EFI_NOT_FOUND);
  fw().run([&] { quiesce_pci_dma(); });
  EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

// --- collect_apple_device_properties ---

// The properties protocol: VERSION, and get_all_properties answering from
// SIZES (the size it reports on each call) and STATUSES (for calls with a buffer).
struct properties_script {
  // The version the code accepts; the table test below uses 0x20000 for an unsupported one.
  uint64_t version = 0x10000;
  // Indexed by the count of all calls, whereas statuses is indexed by the calls with a buffer. In
  // both the last entry repeats once the script runs out, so neither may be empty when the
  // function is called.
  std::vector<uint32_t> sizes;
  std::vector<efi_status> statuses;
  int calls = 0, buffer_calls = 0;
};

class apple_properties : public quirks {
 protected:
  // SCRIPT is captured by reference and its counters change during the run, so it must outlive the
  // run.
  void install(properties_script& script) {
    uint64_t record = zeroed(sizeof(apple_device_properties_64));
    put(record, script.version, word());
    uint64_t function =
        fw().add_test_function("AppleProperties.GetAll", "ppp", [this, &script, record](const uint64_t* a) -> uint64_t {
          EXPECT_EQ(a[0], record);
          uint32_t size = script.sizes[std::min<size_t>(script.calls, script.sizes.size() - 1)];
          ++script.calls;
          // A null buffer is the size query: it reports the size with EFI_BUFFER_TOO_SMALL, or
          // plain success when there are no properties at all.
          if (a[1] == 0) {
            put(a[2], size, 4);
            return size ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
          }
          efi_status status = script.statuses[std::min<size_t>(script.buffer_calls++, script.statuses.size() - 1)];
          // Read the caller's room first, because the next line overwrites the same variable with
          // the size needed.
          uint32_t room = uint32_t(get(a[2], 4));
          put(a[2], size, 4);
          if (status == EFI_SUCCESS) {
            EXPECT_GE(room, size);
            // A pattern that depends on the position: 0x5a, 0x5b, 0x58 and so on, checked byte by
            // byte in the node.
            for (uint32_t i = 0; i < size; ++i) put(a[1] + i, uint8_t(i ^ 0x5a), 1);
          }
          return status;
        });
    put(record + (wide() ? offsetof(apple_device_properties_64, get_all_properties)
                         : offsetof(apple_device_properties_32, get_all_properties)),
        function, word());
    fw().install_protocol(fw().new_handle(), APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, record);
  }
};

INSTANTIATE_TEST_SUITE_P(widths, apple_properties,
                         testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

TEST_P(apple_properties, a_grown_blob_is_fetched_again_and_appended_at_the_tail) {
  properties_script script;
  // The query says 100, the first fill finds the blob grown to 120 and is refused, and the second
  // fill succeeds with 120.
  script.sizes = {100, 120, 120};
  script.statuses = {EFI_BUFFER_TOO_SMALL, EFI_SUCCESS};
  install(script);
  const setup_data* loader_node = link_loader_node();

  fw().run([&] { collect_apple_device_properties(block()); });

  auto nodes = chain();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0], loader_node);
  EXPECT_EQ(nodes[1]->type, 5u);
  EXPECT_EQ(nodes[1]->length, 120u);
  EXPECT_EQ(nodes[1]->next, 0u);
  for (uint32_t i = 0; i < 120; ++i) ASSERT_EQ(field<uint8_t>(nodes[1], 16 + i), uint8_t(i ^ 0x5a)) << i;
  auto pools = fw().pool_requests();
  ASSERT_EQ(pools.size(), 2u);
  // Blob size plus the 16-byte node header: 100 + 16, then 120 + 16 after the growth. One live
  // block below shows the first buffer was freed.
  EXPECT_EQ(pools[0].size, 116u);
  EXPECT_EQ(pools[1].size, 136u);
  EXPECT_EQ(pools[1].memory_type, EfiLoaderData);
  EXPECT_EQ(fw().live_pool_blocks(), 1u);
  EXPECT_EQ(fw().console_text(), "");
  fw().allow_leaks();
}

TEST_P(apple_properties, nothing_is_appended_unless_the_blob_was_read) {
  struct {
    const char* name;
    uint64_t version;
    uint32_t size;
    efi_status status;
    bool fail_pool;
    const char* message;
    // Counts attempts, so the refused allocation of the "no pool" case is 1, while a wrong version
    // or an empty blob must stop before any request.
    size_t pools;
  } cases[] = {
      {"other version", 0x20000, 10, EFI_SUCCESS, false, "EFI stub: ERROR: Unsupported properties proto version\r\n", 0},
      {"empty blob", 0x10000, 0, EFI_SUCCESS, false, "", 0},
      {"no pool", 0x10000, 10, EFI_SUCCESS, true, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n", 1},
      // The firmware failed to fill the buffer: its contents are garbage.
      {"read fails", 0x10000, 10, EFI_DEVICE_ERROR, false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    properties_script script;
    script.version = c.version, script.sizes = {c.size}, script.statuses = {c.status};
    install(script);
    if (c.fail_pool) fw().fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES);
    fw().run([&] { collect_apple_device_properties(block()); });
    EXPECT_EQ(block()->header_copy.setup_data_head, 0u);
    EXPECT_EQ(fw().console_text(), c.message);
    EXPECT_EQ(fw().pool_requests().size(), c.pools);
    // In the "read fails" case this proves the node was freed rather than merely left out of the
    // chain.
    EXPECT_EQ(fw().live_pool_blocks(), 0u);
  }
}

TEST_P(apple_properties, without_the_protocol_nothing_happens) {
  fw().run([&] { collect_apple_device_properties(block()); });
  EXPECT_EQ(block()->header_copy.setup_data_head, 0u);
  EXPECT_EQ(fw().pool_requests().size(), 0u);
}

// --- SMBIOS and the model check ---

// One SMBIOS structure: header, FORMATTED bytes after it, then the string set.
std::vector<uint8_t> structure(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> texts) {
  // The length byte covers the 4-byte header and the formatted bytes but not the strings; the
  // handle is 0x1234, low byte first.
  std::vector<uint8_t> bytes = {type, uint8_t(4 + formatted.size()), 0x34, 0x12};
  bytes.insert(bytes.end(), formatted.begin(), formatted.end());
  for (const std::string& text : texts) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  // A structure without strings still ends in two zero bytes, so a reader looking for the double
  // zero finds the next structure.
  if (texts.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}
// A type-1 structure whose product name is string PRODUCT_NUMBER.
std::vector<uint8_t> system_information(uint8_t product_number, std::vector<std::string> texts) {
  // After the header come the string numbers for manufacturer, product, version and serial, so the
  // product number sits at offset 5 of the structure; 0 means no string is given.
  return structure(1, {1, product_number, 0, 0}, texts);
}

struct smbios_table_shape {
  bool bad_anchor = false, bad_checksum = false, bad_intermediate_checksum = false;
  // Cuts only the length the entry point states; the bytes themselves stay in memory, so reading
  // past the stated end would find a valid record and be noticed.
  int length_cut = 0;  // bytes taken off the structure table's length
};

class smbios : public quirks {
 protected:
  // Publishes the SMBIOS 2.x entry point over STRUCTURES.
  void publish_table(const std::vector<uint8_t>& structures, smbios_table_shape shape = {}) {
    uint64_t table = fw().place(structures.data(), structures.size());
    uint8_t entry[31] = {'_', 'S', 'M', '_', 0, 31, 2, 8};
    std::memcpy(entry + 16, "_DMI_", 5);
    // The table length is a 2-byte field at offset 22 and its address a 4-byte field at 24, so the
    // table must lie below 4 GiB in both widths.
    put(uint64_t(entry + 22), structures.size() - shape.length_cut, 2);
    put(uint64_t(entry + 24), table, 4);
    entry[28] = 4;     // structure count
    entry[30] = 0x28;  // BCD revision: the intermediate checksum covers it
    uint8_t sum = 0;
    // Bytes 16 to 30 must sum to 0 modulo 256. This part comes first because its checksum byte,
    // 21, is also counted in the sum over all 31 bytes.
    for (int i = 16; i < 31; ++i) sum = uint8_t(sum + entry[i]);
    // The outer checksum is computed afterwards and takes the wrong byte into account, so this
    // flag breaks the inner sum alone.
    entry[21] = uint8_t(-sum + (shape.bad_intermediate_checksum ? 1 : 0));
    sum = 0;
    for (int i = 0; i < 31; ++i) sum = uint8_t(sum + entry[i]);
    // Byte 4 is still 0 while the sum is taken. For a sum of 0xf0 the byte becomes 0x10, and the
    // total wraps to 0.
    entry[4] = uint8_t(-sum + (shape.bad_checksum ? 1 : 0));
    if (shape.bad_anchor) entry[3] = '-';
    fw().add_configuration_table(SMBIOS_TABLE_GUID, fw().place(entry, sizeof entry));
  }
  // The SMBIOS protocol offering RECORD (0: GetNext finds nothing).
  void install_protocol(uint64_t record) {
    uint64_t protocol = zeroed(5 * 8);
    put_slot(protocol, uint32_t(smbios_protocol_slot::get_next),
             fw().add_test_function("Smbios.GetNext", "ppppp", [this, protocol, record](const uint64_t* a) -> uint64_t {
               EXPECT_EQ(a[0], protocol);
               // Handle 0xfffe asks GetNext to start from the first structure, and the type filter
               // of 1 limits the search to system information.
               EXPECT_EQ(get(a[1], 2), 0xfffeu);
               EXPECT_EQ(get(a[2], 1), 1u);
               EXPECT_EQ(a[4], 0u);
               if (record == 0) return EFI_NOT_FOUND;
               put(a[3], record, word());
               return EFI_SUCCESS;
             }));
    fw().install_protocol(fw().new_handle(), EFI_SMBIOS_PROTOCOL_GUID, protocol);
  }
  bool matches() {
    bool result = false;
    fw().run([&] { result = apple_model_matches(); });
    return result;
  }
};

INSTANTIATE_TEST_SUITE_P(widths, smbios, testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

TEST_P(smbios, the_2x_table_is_trusted_only_with_both_checksums_and_read_within_its_length) {
  std::vector<uint8_t> bios = structure(0, {1, 2, 0, 3}, {"Apple Inc.", "MBP151.88Z", "06/12/2019"});
  std::vector<uint8_t> bare = structure(32, {0, 0}, {});
  // Lays out a BIOS structure, one without strings, the type-1 structure and the end marker, so
  // the walk has to step over both shapes. END_FIRST puts another end marker before the type-1
  // structure, which must then stay unseen.
  auto table = [&](std::vector<uint8_t> system, bool end_first = false) {
    std::vector<uint8_t> bytes = bios;
    bytes.insert(bytes.end(), bare.begin(), bare.end());
    if (end_first) {
      auto end = structure(127, {}, {});
      bytes.insert(bytes.end(), end.begin(), end.end());
    }
    bytes.insert(bytes.end(), system.begin(), system.end());
    auto end = structure(127, {}, {});
    bytes.insert(bytes.end(), end.begin(), end.end());
    return bytes;
  };
  auto good = system_information(2, {"Apple Inc.", "MacBookPro15,1", "1.0"});
  // The end structure is 4 header bytes and 2 zeros, 6 in all; GOOD takes 8 + 11 + 15 + 4 + 1 =
  // 39, so tail is 45. Cutting 45 ends the table right before the type-1 structure, and cutting 42
  // leaves 3 bytes of its 4-byte header.
  size_t tail = good.size() + 6;  // the type-1 structure and the end structure
  struct {
    const char* name;
    std::vector<uint8_t> structures;
    smbios_table_shape shape;
    bool expected;
  } cases[] = {
      {"good", table(good), {}, true},
      {"number 0 names the first text", table(system_information(0, {"MacBookPro16,4", "x"})), {}, true},
      {"number 1", table(system_information(1, {"MacBookPro11,3"})), {}, true},
      {"missing string", table(system_information(4, {"Apple Inc.", "MacBookPro15,1"})), {}, false},
      {"other model", table(system_information(2, {"Apple Inc.", "MacBookPro15,2"})), {}, false},
      {"longer name", table(system_information(2, {"Apple Inc.", "MacBookPro15,10"})), {}, false},
      {"end of table first", table(good, true), {}, false},
      {"bad anchor", table(good), {true, false, false, 0}, false},
      {"bad checksum", table(good), {false, true, false, 0}, false},
      {"bad intermediate checksum", table(good), {false, false, true, 0}, false},
      {"truncated before the type-1 structure", table(good), {false, false, false, int(tail)}, false},
      {"truncated inside the type-1 header", table(good), {false, false, false, int(tail - 3)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    publish_table(c.structures, c.shape);
    EXPECT_EQ(matches(), c.expected);
    EXPECT_EQ(fw().console_text(), "");
  }
}

TEST_P(smbios, the_protocol_comes_first_and_the_table_stands_in_when_it_finds_nothing) {
  auto in_table = system_information(2, {"Apple Inc.", "MacBookPro15,1"});
  auto end = structure(127, {}, {});
  in_table.insert(in_table.end(), end.begin(), end.end());
  // A different model from the one in the table, but also a matching one; the iMac below is the
  // record that does not match.
  auto from_protocol = system_information(1, {"MacBookPro13,3"});
  auto other = system_information(1, {"iMac20,1"});

  publish_table(in_table);
  install_protocol(fw().place(from_protocol.data(), from_protocol.size()));
  EXPECT_TRUE(matches());

  SetUp();
  publish_table(in_table);
  install_protocol(fw().place(other.data(), other.size()));
  EXPECT_FALSE(matches()) << "the protocol's record decides, even against the table";

  SetUp();
  publish_table(in_table);
  // GetNext returns EFI_NOT_FOUND here, so the matching model can only come from the table.
  install_protocol(0);
  EXPECT_TRUE(matches());

  SetUp();
  EXPECT_FALSE(matches()) << "neither protocol nor table";
}

TEST(smbios_text, numbers_count_texts_from_one_and_stop_at_the_end_of_the_set) {
  // The formatted bytes are nonzero and are no text, so a reader that started the string set too
  // early would return something else than "one".
  auto bytes = structure(1, {9, 9, 9, 9}, {"one", "two", "three"});
  uint64_t at = uint64_t(bytes.data());
  for (uint8_t n : {0, 1}) EXPECT_STREQ(smbios_record_text(at, &n), "one");
  uint8_t n = 3;
  EXPECT_STREQ(smbios_record_text(at, &n), "three");
  // One past the last text and further: no text, not the empty end of the set.
  for (uint8_t n : {4, 5}) EXPECT_EQ(smbios_record_text(at, &n), nullptr);
  // With an empty set even numbers 0 and 1 have nothing to name, so the result is null and not an
  // empty string.
  auto bare = structure(1, {9, 9, 9, 9}, {});
  for (uint8_t n : {0, 1}) EXPECT_EQ(smbios_record_text(uint64_t(bare.data()), &n), nullptr);
  n = 1;
  EXPECT_EQ(smbios_record_text(0, &n), nullptr);
}

// --- announce_os_to_apple_firmware (64-bit firmware only) ---

class apple_set_os : public smbios {
 protected:
  // The model check passes through the SMBIOS protocol unless OTHER_MODEL.
  void machine(bool other_model = false) {
    static const auto mac = system_information(1, {"MacBookPro15,1"});
    static const auto imac = system_information(1, {"iMac20,1"});
    const auto& record = other_model ? imac : mac;
    install_protocol(fw().place(record.data(), record.size()));
  }
  // Writes 8-byte fields throughout, which fits because this suite is instantiated for native64
  // only. Requires machine() as well, or the model check finds no SMBIOS data.
  void install(uint64_t version, efi_status vendor_status = EFI_SUCCESS, efi_status version_status = EFI_SUCCESS) {
    uint64_t record = zeroed(sizeof(apple_set_os_64));
    put(record, version, 8);
    auto setter = [this](const char* name, efi_status status) {
      return fw().add_test_function(name, "p", [this, name, status](const uint64_t* a) -> uint64_t {
        // The text is copied into a std::string during the call, so the later comparison does not
        // depend on the caller's buffer.
        calls_.push_back({name, reinterpret_cast<const char*>(a[0])});
        return status;
      });
    };
    put(record + offsetof(apple_set_os_64, set_os_version), setter("set_os_version", version_status), 8);
    put(record + offsetof(apple_set_os_64, set_os_vendor), setter("set_os_vendor", vendor_status), 8);
    fw().install_protocol(fw().new_handle(), APPLE_SET_OS_PROTOCOL_GUID, record);
  }
  // Not emptied by SetUp; tests that run several cases clear it themselves.
  std::vector<set_os_call> calls_;
};

INSTANTIATE_TEST_SUITE_P(widths, apple_set_os, testing::Values(firmware_width::native64),
                         [](const auto&) { return "native64"; });

TEST_P(apple_set_os, the_vendor_goes_before_the_version_as_far_as_the_protocol_version_allows) {
  // Version 0 permits neither call, 1 only set_os_version, and from 2 on the vendor call comes
  // first.
  struct {
    uint64_t version;
    std::vector<std::string> calls;
  } cases[] = {
      {0, {}},
      {1, {"set_os_version Mac OS X 10.9"}},
      {2, {"set_os_vendor Apple Inc.", "set_os_version Mac OS X 10.9"}},
      {3, {"set_os_vendor Apple Inc.", "set_os_version Mac OS X 10.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SetUp();
    calls_.clear();
    machine();
    install(c.version);
    fw().run([&] { announce_os_to_apple_firmware(); });
    std::vector<std::string> seen;
    for (const auto& call : calls_) seen.push_back(call.function + " " + call.text);
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(fw().console_text(), "");
  }
}

TEST_P(apple_set_os, refusals_are_reported_and_other_machines_are_left_alone) {
  machine();
  install(2, EFI_UNSUPPORTED, EFI_DEVICE_ERROR);
  fw().run([&] { announce_os_to_apple_firmware(); });
  // Both calls happen: a refused vendor does not keep the version from being set.
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(fw().console_text(),
            "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
            "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");

  SetUp();
  calls_.clear();
  // The set-OS protocol is present this time, so the model check alone must hold the calls back.
  machine(true);
  install(2);
  fw().run([&] { announce_os_to_apple_firmware(); });
  EXPECT_TRUE(calls_.empty());

  SetUp();
  machine();  // no set-OS protocol
  fw().run([&] { announce_os_to_apple_firmware(); });
  EXPECT_EQ(fw().console_text(), "");
}

}  // namespace

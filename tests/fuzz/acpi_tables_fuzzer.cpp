// The ACPI root-pointer look-up and the SRAT scan over firmware tables of any
// content: root pointers of every revision, RSDT/XSDT and SRAT lengths that
// need not match what follows, entries of any type and length, UEFI
// configuration tables, addresses that are not canonical. Every table ends
// right before an inaccessible page, so that a read past its end faults; a
// table is given exactly the bytes its own fields claim (a root pointer 20
// below revision 2, a list or SRAT its length), since the loader cannot check
// a length that lies about memory it was not given.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/firmware_tables.h"
#include "fake_cpu.h"
#include "fake_low_memory.h"
#include "paging/paging_depth.h"

namespace {

constexpr size_t slot_count = 6;
constexpr size_t max_table = 0x2000;

// Slots below 4 GiB (RSDT entries and 32-bit UEFI fields hold 32 bits), each a
// table area followed by a guard page.
struct slots {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t stride = max_table + page;
  uint8_t* base = nullptr;

  slots() {
    void* p = mmap(nullptr, stride * slot_count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < slot_count; ++i) mprotect(base + i * stride + max_table, page, PROT_NONE);
  }
  // Places the bytes so that they end at the slot's guard page.
  uint64_t put(size_t slot, const std::vector<uint8_t>& bytes) {
    uint8_t* end = base + slot * stride + max_table;
    std::memcpy(end - bytes.size(), bytes.data(), bytes.size());
    return reinterpret_cast<uintptr_t>(end - bytes.size());
  }
};

enum slot_use : size_t { root_slot, list_slot, srat_slot, other_slot, systab_slot, config_slot };

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "acpi_tables fuzzer: %s\n", what);
  std::abort();
}

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A table of the claimed length (at least the 8 bytes of signature and length
// that are always read), the rest of it from the input.
std::vector<uint8_t> table(FuzzedDataProvider& in, const char* signature, uint32_t claimed) {
  std::vector<uint8_t> t = in.ConsumeBytes<uint8_t>(claimed);
  t.resize(claimed < 8 ? 8 : claimed, 0);
  std::memcpy(t.data(), signature, 4);
  put<uint32_t>(t, 4, claimed);
  return t;
}

uint32_t claimed_length(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<uint32_t>(0, 60);
    case 1: return 48 + 8 * in.ConsumeIntegralInRange<uint32_t>(0, 12);
    default: return in.ConsumeIntegralInRange<uint32_t>(0, max_table);
  }
}

// Addresses the loader must refuse at the current depth: past the identity
// mapping's reach, in the upper half, or a header that would cross the limit.
uint64_t unreachable(FuzzedDataProvider& in) {
  unsigned bits = boot::pgdir_shift + 8 > 52 ? 52 : boot::pgdir_shift + 8;
  uint64_t reach = uint64_t(1) << bits;
  return in.PickValueInArray<uint64_t>({reach, reach + 0x1000, reach - 8, 0xffff800000000000, ~0ull});
}

// A table address: one of the tables, 0 or, in a 64-bit field, something no
// table could be at (every 32-bit address is one the loader follows).
uint64_t address(FuzzedDataProvider& in, uint64_t srat, uint64_t other, bool wide_field = true) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0;
    case 1: return other;
    case 2: return wide_field ? unreachable(in) : other;
    default: return srat;
  }
}

// The SRAT: a mix of well-formed entries and input bytes.
std::vector<uint8_t> srat_table(FuzzedDataProvider& in) {
  std::vector<uint8_t> t(48, 0);
  while (t.size() < max_table - 64 && in.ConsumeBool()) {
    size_t at = t.size();
    if (in.ConsumeBool()) {
      uint8_t length = in.ConsumeBool() ? 40 : in.ConsumeIntegral<uint8_t>();
      put<uint8_t>(t, at, 1);
      put<uint8_t>(t, at + 1, length);
      put<uint64_t>(t, at + 8, in.ConsumeIntegral<uint64_t>());
      put<uint64_t>(t, at + 16, in.ConsumeIntegral<uint64_t>());
      put<uint32_t>(t, at + 28, in.ConsumeIntegral<uint32_t>());
      t.resize(at + length);
    } else {
      std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 48));
      t.insert(t.end(), raw.begin(), raw.end());
    }
  }
  uint32_t claimed = in.ConsumeBool() ? uint32_t(t.size()) : in.ConsumeIntegralInRange<uint32_t>(0, uint32_t(t.size()));
  t.resize(claimed < 8 ? 8 : claimed);
  std::memcpy(t.data(), "SRAT", 4);
  put<uint32_t>(t, 4, claimed);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static slots memory;
  FuzzedDataProvider in(data, size);
  boot::boot_params block{};
  boot::boot_params_pointer = &block;
  boot::port_io_table = {};
  boot::early_serial_port = 0;
  boot::screen_cols = boot::screen_lines = 0;
  boot::pgdir_shift = in.ConsumeBool() ? 39 : 48;
  fake::reset_low_memory();

  uint64_t srat = memory.put(srat_slot, srat_table(in));
  uint64_t other = memory.put(other_slot, table(in, "FACP", claimed_length(in)));

  // The RSDT or XSDT, listing some of the tables.
  uint8_t revision = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  bool wide = in.ConsumeBool();
  uint32_t entries = in.ConsumeIntegralInRange<uint32_t>(0, 6);
  std::vector<uint8_t> list(36, 0);
  for (uint32_t i = 0; i < entries; ++i) {
    uint64_t at = address(in, srat, other, wide);
    if (wide) put<uint64_t>(list, 36 + 8 * i, at);
    else put<uint32_t>(list, 36 + 4 * i, uint32_t(at));
  }
  uint32_t list_length = in.ConsumeBool() ? uint32_t(list.size()) : in.ConsumeIntegralInRange<uint32_t>(0, uint32_t(list.size()));
  list.resize(list_length < 8 ? 8 : list_length);
  std::memcpy(list.data(), wide ? "XSDT" : "RSDT", 4);
  put<uint32_t>(list, 4, list_length);
  uint64_t list_at = memory.put(list_slot, list);

  // The root pointer, as long as its revision makes it.
  std::vector<uint8_t> root(revision > 1 ? 36 : 20, 0);
  std::memcpy(root.data(), "RSD PTR ", 8);
  root[15] = revision;
  // Only the list itself may be named as a list: any other table's bytes would
  // be taken for addresses, which no loader can tell from real ones.
  put<uint32_t>(root, 16, wide ? 0 : uint32_t(list_at));
  if (revision > 1) put<uint64_t>(root, 24, wide ? list_at : in.ConsumeBool() ? 0 : unreachable(in));
  uint64_t root_at = memory.put(root_slot, root);

  // Where the loader learns of it: the block, the command line, the UEFI
  // configuration tables or the BIOS area.
  std::string line;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: block.acpi_root_pointer = root_at; break;
    case 1: {
      char value[40];
      uint64_t named = in.ConsumeBool() ? root_at : unreachable(in);
      std::snprintf(value, sizeof value, "acpi_rsdp=%#llx ", static_cast<unsigned long long>(named));
      line += value;
      break;
    }
    case 2: {
      bool uefi64 = in.ConsumeBool();
      std::vector<uint8_t> config;
      for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 4); i < n; ++i) {
        size_t at = config.size();
        const boot::efi_guid& guid = in.ConsumeBool() ? boot::EFI_ACPI_20_TABLE_GUID : boot::ACPI_TABLE_GUID;
        config.resize(at + (uefi64 ? 24 : 20));
        std::memcpy(config.data() + at, &guid, 16);
        if (in.ConsumeBool()) config[at + in.ConsumeIntegralInRange<size_t>(0, 15)] ^= 1;
        if (uefi64) put<uint64_t>(config, at + 16, in.ConsumeBool() ? root_at : address(in, 0, 0));
        else put<uint32_t>(config, at + 16, uint32_t(root_at));
      }
      uint32_t count = uint32_t(config.size() / (uefi64 ? 24 : 20));
      if (config.empty()) config.resize(1);
      uint64_t config_at = memory.put(config_slot, config);
      std::vector<uint8_t> systab(0x78, 0);
      if (uefi64) {
        put<uint64_t>(systab, 0x68, count);
        put<uint64_t>(systab, 0x70, in.ConsumeBool() ? config_at : address(in, 0, 0));
      } else {
        put<uint32_t>(systab, 0x40, count);
        put<uint32_t>(systab, 0x44, uint32_t(config_at));
      }
      uint64_t systab_at = memory.put(systab_slot, systab);
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) systab_at = address(in, 0, 0);
      std::memcpy(block.uefi.uefi_loader_signature, uefi64 ? "EL64" : "EL32", 4);
      block.uefi.uefi_systab_low = uint32_t(systab_at);
      block.uefi.uefi_systab_high = uint32_t(systab_at >> 32);
      break;
    }
    default: {
      // A candidate in the BIOS area whose checksums the input may get right.
      std::vector<uint8_t> candidate = in.ConsumeBytes<uint8_t>(36);
      candidate.resize(36, 0);
      std::memcpy(candidate.data(), "RSD PTR ", 8);
      uint64_t at = 0xe0000 + 16 * in.ConsumeIntegralInRange<uint64_t>(0, 0x1fff);
      fake::put_low_memory(at, candidate.data(), candidate.size());
      break;
    }
  }
  if (in.ConsumeBool()) line += in.PickValueInArray({"acpi=rsdt ", "acpi=off ", "acpi=force "});
  uint64_t line_at = reinterpret_cast<uintptr_t>(line.c_str());
  block.header_copy.cmdline_address = uint32_t(line_at);
  block.cmdline_address_high = uint32_t(line_at >> 32);

  try {
    block.acpi_root_pointer = boot::acpi_find_rsdp();
  } catch (const fake::halted&) {
    return 0;  // a refused address or missing UEFI tables
  }
  // The BIOS area's root pointer is only a pointer into the fake; the scan
  // below must not follow it into the host.
  if (block.acpi_root_pointer != 0 && block.acpi_root_pointer < 0x100000) block.acpi_root_pointer = root_at;
  int count = 0;
  try {
    count = boot::srat_collect_immovable();
  } catch (const fake::halted&) {
    return 0;
  }
  if (count < 0 || count >= boot::immovable_region_capacity) fail("count out of range");
  for (int i = 0; i < count; ++i)
    if (boot::immovable_regions[i].size == 0) fail("an empty range was collected");
  return 0;
}

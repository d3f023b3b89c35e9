// Firmware tables laid out in host memory for the look-up tests: an arena
// (optionally below 4 GiB, for the 32-bit UEFI layouts), the UEFI system table
// and configuration tables, and the ACPI root pointer, RSDT/XSDT and SRAT.
#pragma once

#include <stdint.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "decompressor/firmware_tables.h"

namespace test {

// Hands out addresses from one mapping and never moves or reuses a block, so an address stays
// valid until the arena is destroyed. Copying is deleted because two owners would unmap the same
// memory twice.
struct arena {
  uint8_t* base = nullptr;
  size_t size = 0;
  size_t used = 0;

  explicit arena(size_t bytes, bool below_4gib = false) : size(bytes) {
    // MAP_32BIT keeps the mapping low enough for its addresses to survive being stored in the
    // four-byte fields of the 32-bit layouts.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (below_4gib ? MAP_32BIT : 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base = static_cast<uint8_t*>(p);
  }
  ~arena() { munmap(base, size); }
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  // Zeroed room for `bytes`, aligned; returns its address.
  uint64_t take(size_t bytes, size_t alignment = 16) {
    // Rounds the offset up: 20 with alignment 16 becomes 32. The base is page-aligned, so aligning
    // the offset aligns the address for alignments that divide the page size.
    used = (used + alignment - 1) / alignment * alignment;
    if (used + bytes > size) throw std::runtime_error("arena full");
    uint8_t* at = base + used;
    used += bytes;
    return reinterpret_cast<uintptr_t>(at);
  }
  // The arena gets a copy. A later change to the vector does not reach it, and the changed bytes
  // have to be put again.
  uint64_t put(const std::vector<uint8_t>& bytes, size_t alignment = 16) {
    uint64_t at = take(bytes.size(), alignment);
    std::memcpy(pointer(at), bytes.data(), bytes.size());
    return at;
  }
  static uint8_t* pointer(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }
};

// Grows the vector with zeros when the value ends past it. Callers name T, because it sets how
// many bytes are written; memcpy allows the unaligned offsets that occur in these tables.
template <typename T>
void store(std::vector<uint8_t>& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
void store_at(uint64_t address, T value) {
  std::memcpy(arena::pointer(address), &value, sizeof value);
}

// Makes the first `length` bytes sum to 0 modulo 256. The field is cleared first so that its old
// value does not count: a sum of 0xf0 gives 0x10.
inline void fix_checksum(std::vector<uint8_t>& bytes, size_t length, size_t checksum_offset) {
  bytes[checksum_offset] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
  bytes[checksum_offset] = uint8_t(0 - sum);
}

// A 36-byte root pointer; the checksums are made right unless told otherwise.
inline std::vector<uint8_t> root_pointer(uint8_t revision, uint32_t rsdt, uint64_t xsdt,
                                         bool good_checksum = true, bool good_extended = true) {
  std::vector<uint8_t> r(36, 0);
  std::memcpy(r.data(), "RSD PTR ", 8);
  std::memcpy(r.data() + 9, "ZEMRI ", 6);
  r[15] = revision;
  store<uint32_t>(r, 16, rsdt);
  store<uint32_t>(r, 20, 36);
  store<uint64_t>(r, 24, xsdt);
  // The extended checksum covers byte 8 too, so it is made last, after byte 8 has been spoiled if
  // asked. A bad first checksum thus leaves the extended one right, and a test can break either
  // alone.
  fix_checksum(r, 20, 8);
  if (!good_checksum) r[8] ^= 0x55;
  fix_checksum(r, 36, 32);
  if (!good_extended) r[32] ^= 0x55;
  return r;
}

// The length is written as given and need not match the bytes that follow. The header's checksum
// stays zero.
inline std::vector<uint8_t> table_header(const char* signature, uint32_t length) {
  std::vector<uint8_t> t(36, 0);
  std::memcpy(t.data(), signature, 4);
  store<uint32_t>(t, 4, length);
  return t;
}

// RSDT (4-byte) or XSDT (8-byte) list of table addresses.
inline std::vector<uint8_t> table_list(const char* signature, size_t entry_size,
                                       const std::vector<uint64_t>& tables) {
  std::vector<uint8_t> t = table_header(signature, uint32_t(36 + entry_size * tables.size()));
  for (size_t i = 0; i < tables.size(); ++i) {
    if (entry_size == 8) store<uint64_t>(t, 36 + 8 * i, tables[i]);
    else store<uint32_t>(t, 36 + 4 * i, uint32_t(tables[i]));
  }
  return t;
}

struct affinity {
  uint64_t base;
  uint64_t length;
  uint32_t flags;  // bit 0 enabled, bit 1 hot-pluggable
};
inline constexpr uint32_t affinity_enabled = 1;
inline constexpr uint32_t affinity_hot_pluggable = 2;

// An SRAT: processor entries around the memory-affinity entries.
struct srat_builder {
  // Entries start at byte 48. The signature and total length are filled in by build(), on a copy,
  // so a builder can be built more than once.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(48, 0);

  srat_builder& processor() {
    size_t at = bytes.size();
    bytes.resize(at + 16, 0);
    bytes[at] = 0;
    bytes[at + 1] = 16;
    return *this;
  }
  srat_builder& memory(const affinity& a, uint8_t length = 40) {
    size_t at = bytes.size();
    bytes.resize(at + length, 0);
    bytes[at] = 1;
    bytes[at + 1] = length;
    // These fields end at byte 32 of the entry. With a shorter `length`, store() grows the vector
    // to hold them while byte 1 keeps the shorter value.
    store<uint64_t>(bytes, at + 8, a.base);
    store<uint64_t>(bytes, at + 16, a.length);
    store<uint32_t>(bytes, at + 28, a.flags);
    return *this;
  }
  srat_builder& raw(std::vector<uint8_t> entry) {
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    return *this;
  }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> t = bytes;
    std::memcpy(t.data(), "SRAT", 4);
    store<uint32_t>(t, 4, uint32_t(t.size()));
    return t;
  }
};

// One configuration-table entry: GUID and address, 24 bytes (64-bit UEFI) or 20.
inline std::vector<uint8_t> config_entry(const boot::efi_guid& guid, uint64_t table, bool wide) {
  std::vector<uint8_t> e(16);
  std::memcpy(e.data(), &guid, 16);
  // The entry starts with the 16 GUID bytes and store() extends it, so the width of the address
  // also sets the stride of the array.
  if (wide) store<uint64_t>(e, 16, table);
  else store<uint32_t>(e, 16, uint32_t(table));
  return e;
}

inline uint64_t put_config_tables(arena& memory, const std::vector<std::pair<boot::efi_guid, uint64_t>>& entries,
                                  bool wide) {
  std::vector<uint8_t> array;
  for (const auto& [guid, table] : entries) {
    std::vector<uint8_t> e = config_entry(guid, table, wide);
    array.insert(array.end(), e.begin(), e.end());
  }
  // Even an empty list takes a byte, so its address is not shared with the next block.
  if (array.empty()) array.resize(1);
  return memory.put(array, 8);
}

// System table with the count and array fields of the 64-bit or 32-bit layout.
inline uint64_t put_system_table(arena& memory, uint64_t tables, uint32_t count, bool wide) {
  std::vector<uint8_t> systab(0x78, 0);
  if (wide) {
    store<uint64_t>(systab, 0x68, count);
    store<uint64_t>(systab, 0x70, tables);
  } else {
    store<uint32_t>(systab, 0x40, count);
    store<uint32_t>(systab, 0x44, uint32_t(tables));
  }
  return memory.put(systab, 8);
}

inline void set_uefi(boot::boot_params& block, const char* signature, uint64_t systab) {
  // Four bytes are copied without a terminator. The address is split in halves: 0x7f1234567000
  // becomes low 0x34567000 and high 0x7f12.
  std::memcpy(block.uefi.uefi_loader_signature, signature, 4);
  block.uefi.uefi_systab_low = uint32_t(systab);
  block.uefi.uefi_systab_high = uint32_t(systab >> 32);
}

}  // namespace test

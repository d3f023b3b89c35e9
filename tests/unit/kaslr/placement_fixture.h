// A boot parameter block, command line, heap and clean placement state for the
// placement tests, with the console on a fake UART so that warnings can be read.
#pragma once

#include <stdint.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "console_harness.h"
#include "decompressor/cpu_features.h"
#include "decompressor/heap.h"
#include "fake_cpu.h"
#include "kaslr/placement.h"
#include "scripted_random.h"

namespace test {

inline constexpr uint64_t MiB = 1ull << 20;
inline constexpr uint64_t GiB = 1ull << 30;

// Pages at chosen addresses, for setup_data records that must lie inside the
// memory a test describes. Unmapped when the owner goes.
struct fixed_pages {
  std::vector<std::pair<void*, size_t>> mappings;

  // A zeroed page at `address` (page-aligned); throws if it cannot be had.
  uint8_t* at(uint64_t address, size_t bytes = 4096) {
    void* p = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != reinterpret_cast<void*>(address))
      throw std::runtime_error("address not available for a fixed page");
    mappings.emplace_back(p, bytes);
    return static_cast<uint8_t*>(p);
  }
  void clear() {
    for (auto& [p, n] : mappings) munmap(p, n);
    mappings.clear();
  }
  fixed_pages() = default;
  fixed_pages(const fixed_pages&) = delete;
  fixed_pages& operator=(const fixed_pages&) = delete;
  ~fixed_pages() { clear(); }
};

struct placement_fixture {
  console_harness console;
  std::string command_line;

  placement_fixture() {
    fake::reset_processor();
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    boot::reset_placement_state();
    boot::immovable_region_count = 0;
    reset_random_numbers();
    boot::heap_start = reinterpret_cast<uintptr_t>(boot::heap_area);
    boot::heap_end = boot::heap_start + boot::heap_size;
    boot::heap_next = 0;
    boot::heap_live_count = 0;
    console.use_serial();
  }
  ~placement_fixture() { boot::reset_placement_state(); }

  boot::boot_params& block() { return console.block; }
  const std::string& output() const { return console.uart.transmitted; }

  void set_command_line(const std::string& text) {
    command_line = text;
    uint64_t address = reinterpret_cast<uintptr_t>(command_line.c_str());
    block().header_copy.cmdline_address = uint32_t(address);
    block().cmdline_address_high = uint32_t(address >> 32);
  }
  void no_command_line() {
    block().header_copy.cmdline_address = 0;
    block().cmdline_address_high = 0;
  }
  void set_e820(const std::vector<boot::memory_map_entry>& entries) {
    for (size_t i = 0; i < entries.size() && i < boot::memory_map_capacity; ++i)
      block().memory_map[i] = entries[i];
    block().memory_map_count = uint8_t(entries.size());
  }
};

inline boot::memory_map_entry usable(uint64_t base, uint64_t length) {
  return {base, length, boot::memory_type_usable};
}
inline boot::memory_map_entry reserved(uint64_t base, uint64_t length) { return {base, length, 2}; }

}  // namespace test

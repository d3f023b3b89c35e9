// The paging report: "test-kernel-paging: la57=0x0|0x1 lowmem=... setup_data=N".
// lowmem is the checksum of the low-memory pattern's range as the loader left it
// (the text "unmapped" when the handed-over tables do not map all of it);
// setup_data counts the test loader's records found intact along the block's
// chain. Everything is read through the handed-over tables, after a walk shows
// it is mapped, so that a missing mapping is reported rather than faulted on.
#include "boot_test_data.h"
#include "kernel.h"

namespace test_kernel {

namespace {

constexpr uint64_t present = 1;
constexpr uint64_t large_page = 0x80;
constexpr uint64_t address_bits = 0x000ffffffffff000ull;
constexpr uint64_t cr4_la57 = 1ull << 12;
constexpr size_t block_setup_data_head = 0x250;
constexpr unsigned chain_limit = 16;

uint64_t read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}
uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

// Whether `address` is mapped to itself. The tables the loader hands over lie
// in its own image, which they map.
bool identity_mapped(uint64_t address) {
  static const unsigned shifts[] = {48, 39, 30, 21, 12};
  bool five_levels = read_cr4() & cr4_la57;
  uint64_t table = read_cr3() & address_bits;
  for (unsigned level = five_levels ? 0 : 1; level < 5; ++level) {
    uint64_t entry = reinterpret_cast<const volatile uint64_t*>(table)[(address >> shifts[level]) & 511];
    if (!(entry & present)) return false;
    uint64_t span_mask = (1ull << shifts[level]) - 1;
    bool leaf = level == 4 || ((level == 2 || level == 3) && (entry & large_page));
    if (leaf) return (entry & address_bits & ~span_mask) == (address & ~span_mask);
    table = entry & address_bits;
  }
  return false;
}

bool range_mapped(uint64_t start, uint64_t length) {
  for (uint64_t page = start & ~0xfffull; page < start + length; page += 0x1000)
    if (!identity_mapped(page)) return false;
  return true;
}

template <typename T>
T load(uint64_t address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

unsigned intact_test_records(const uint8_t* block) {
  unsigned found = 0;
  uint64_t node = load<uint64_t>(reinterpret_cast<uintptr_t>(block) + block_setup_data_head);
  for (unsigned i = 0; node != 0 && i < chain_limit; ++i) {
    if (!range_mapped(node, 16)) break;
    uint32_t type = load<uint32_t>(node + 8), length = load<uint32_t>(node + 12);
    uint32_t record = type - boot_test::setup_data_test_type;
    if (record < boot_test::setup_data_test_records && length == boot_test::setup_data_test_length &&
        range_mapped(node + 16, length)) {
      bool intact = true;
      for (uint32_t at = 0; at < length; ++at)
        if (load<uint8_t>(node + 16 + at) != boot_test::setup_data_test_byte(record, at)) intact = false;
      if (intact) ++found;
    }
    node = load<uint64_t>(node);
  }
  return found;
}

}  // namespace

void report_paging(const uint8_t* block) {
  line_buffer line{};
  append_text(line, "test-kernel-paging: la57=");
  append_hex(line, read_cr4() & cr4_la57 ? 1 : 0);
  append_text(line, " lowmem=");
  uint32_t start = boot_test::low_memory_pattern_start;
  uint32_t length = boot_test::low_memory_pattern_end - start;
  if (range_mapped(start, length))
    append_hex(line, boot_test::low_memory_checksum(reinterpret_cast<const volatile uint8_t*>(uintptr_t(start)), length));
  else
    append_text(line, "unmapped");
  append_text(line, " setup_data=");
  append_hex(line, intact_test_records(block));
  serial_write_line(line);
}

}  // namespace test_kernel

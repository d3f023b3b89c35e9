// The second report line: what the test kernel finds of the inputs the loader
// passed on (the ACPI root pointer's signature, the initrd's place and checksum,
// the command line's place). These may lie outside whatever the loader left
// mapped, so they are read through the kernel's own identity map of the first
// 4 GiB, with the loader's tables restored afterwards.
#include "kernel.h"

namespace test_kernel {

namespace {

constexpr uint64_t present_writable = 0x3;
constexpr uint64_t large_page = 0x80;
constexpr uint64_t cr4_la57 = 1ull << 12;
constexpr uint64_t four_gib = 1ull << 32;
constexpr size_t block_acpi_root_pointer = 0x070;
constexpr size_t block_initrd_address = 0x218;
constexpr size_t block_initrd_size = 0x21c;
constexpr size_t block_initrd_address_high = 0x0c0;
constexpr size_t block_initrd_size_high = 0x0c4;
constexpr size_t block_cmdline_address = 0x228;
constexpr size_t block_cmdline_address_high = 0x0c8;
constexpr size_t cmdline_scan_limit = 0x10000;

alignas(4096) uint64_t level5[512];
alignas(4096) uint64_t level4[512];
alignas(4096) uint64_t level3[512];
alignas(4096) uint64_t level2[4][512];

template <typename T>
T load(uint64_t address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

uint64_t read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}
void write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" ::"r"(value) : "memory"); }
uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}
uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

const uint64_t* table_named(uint64_t entry) {
  constexpr uint64_t address_bits = 0x000ffffffffff000ull;
  return reinterpret_cast<const uint64_t*>(entry & address_bits);
}

// The kernel runs identity-mapped, so its addresses are physical ones. Above
// 4 GiB the loader's mappings are kept: the kernel itself may lie there.
uint64_t build_identity_tables() {
  bool five_levels = read_cr4() & cr4_la57;
  const uint64_t* loader_top = table_named(read_cr3());
  const uint64_t* loader_pml4 = five_levels ? table_named(loader_top[0]) : loader_top;
  const uint64_t* loader_pdpt = loader_pml4[0] & 1 ? table_named(loader_pml4[0]) : nullptr;
  for (uint64_t i = 4; i < 512; ++i) level3[i] = loader_pdpt ? loader_pdpt[i] : 0;
  for (uint64_t i = 1; i < 512; ++i) level4[i] = loader_pml4[i];
  for (uint64_t d = 0; d < 4; ++d) {
    for (uint64_t i = 0; i < 512; ++i) level2[d][i] = (d * 512 + i) * huge_page | large_page | present_writable;
    level3[d] = address_of(level2[d]) | present_writable;
  }
  level4[0] = address_of(level3) | present_writable;
  if (!five_levels) return address_of(level4);
  for (uint64_t i = 1; i < 512; ++i) level5[i] = loader_top[i];
  level5[0] = address_of(level4) | present_writable;
  return address_of(level5);
}

}  // namespace

uint64_t enter_low_identity_map() {
  uint64_t loader_tables = read_cr3();
  write_cr3(build_identity_tables());
  return loader_tables;
}

void leave_low_identity_map(uint64_t loader_tables) { write_cr3(loader_tables); }

namespace {

// Each 64-bit little-endian word in turn: h = (h rotated left by 1) ^ word.
uint64_t checksum(uint64_t address, uint64_t size) {
  uint64_t h = 0;
  for (uint64_t at = 0; at + 8 <= size; at += 8) h = (h << 1 | h >> 63) ^ load<uint64_t>(address + at);
  return h;
}

bool below_4gib(uint64_t address, uint64_t size) { return address < four_gib && size <= four_gib - address; }

}  // namespace

void report_inputs(const uint8_t* block) {
  uint64_t acpi = load<uint64_t>(address_of(block) + block_acpi_root_pointer);
  uint64_t initrd = load<uint32_t>(address_of(block) + block_initrd_address) |
                    uint64_t(load<uint32_t>(address_of(block) + block_initrd_address_high)) << 32;
  uint64_t initrd_size = load<uint32_t>(address_of(block) + block_initrd_size) |
                         uint64_t(load<uint32_t>(address_of(block) + block_initrd_size_high)) << 32;
  uint64_t cmdline = load<uint32_t>(address_of(block) + block_cmdline_address) |
                     uint64_t(load<uint32_t>(address_of(block) + block_cmdline_address_high)) << 32;

  uint64_t loader_tables = enter_low_identity_map();
  uint64_t signature = acpi != 0 && below_4gib(acpi, 8) ? load<uint64_t>(acpi) : 0;
  uint64_t sum = initrd_size != 0 && below_4gib(initrd, initrd_size) ? checksum(initrd, initrd_size) : 0;
  uint64_t cmdline_length = 0;
  if (cmdline != 0 && below_4gib(cmdline, cmdline_scan_limit))
    while (cmdline_length < cmdline_scan_limit && load<char>(cmdline + cmdline_length)) ++cmdline_length;
  leave_low_identity_map(loader_tables);

  line_buffer line{};
  append_text(line, "test-kernel-inputs:");
  const struct {
    const char* name;
    uint64_t value;
  } fields[] = {{"rsdp_sig", signature}, {"initrd", initrd}, {"initrd_size", initrd_size},
                {"initrd_sum", sum},     {"cmdline_at", cmdline}, {"cmdline_len", cmdline_length}};
  for (const auto& field : fields) {
    append_char(line, ' ');
    append_text(line, field.name);
    append_char(line, '=');
    append_hex(line, field.value);
  }
  serial_write_line(line);
}

}  // namespace test_kernel

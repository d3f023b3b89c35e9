// The test kernel's checks of what the loader handed over, reported as one line.
#include "kernel.h"
#include "random_data.h"

namespace test_kernel {

namespace {
constexpr uint64_t cr0_paging = 1ull << 31;
constexpr uint64_t rflags_interrupts = 1ull << 9;
// Offsets in the boot parameter block.
constexpr size_t block_header_magic = 0x202;
constexpr size_t block_cmdline_address = 0x228;
constexpr size_t block_cmdline_address_high = 0x0c8;
constexpr size_t block_acpi_root_pointer = 0x070;
constexpr size_t block_edid = 0x140;
constexpr size_t block_keyboard_flags = 0x1eb;
constexpr size_t block_dirty_marker = 0x1ef;
constexpr size_t block_load_mode_flags = 0x211;
constexpr size_t block_capability_flags = 0x236;
constexpr size_t block_cc_blob_pointer = 0x13c;
constexpr uint32_t cpuid_extended_max = 0x80000000u;
constexpr uint32_t cpuid_encryption_leaf = 0x8000001fu;
// Keeps the report within one line buffer.
constexpr size_t cmdline_shown_max = 128;

template <typename T>
T load(const uint8_t* at) {
  T value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

uint64_t read_cr0() {
  uint64_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

uint16_t read_idt_limit() {
  struct [[gnu::packed]] {
    uint16_t limit;
    uint64_t base;
  } pointer;
  asm volatile("sidt %0" : "=m"(pointer));
  return pointer.limit;
}

uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

// All relocation sites must have moved by one common delta.
struct delta_check {
  uint64_t kernel_run_start;
  bool have_delta;
  uint64_t delta;
  bool consistent;
};

uint64_t run_address(const int32_t& target_offset) {
  return reinterpret_cast<uintptr_t>(&target_offset) + static_cast<int64_t>(target_offset);
}

uint64_t expected_link_value(const delta_check& check, uint64_t target_run_address) {
  return link_start + (target_run_address - check.kernel_run_start);
}

void check_sites(delta_check& check, const site64_record* begin, const site64_record* end) {
  for (const site64_record* site = begin; site < end; ++site) {
    uint64_t delta = site->field - expected_link_value(check, run_address(site->target_offset));
    if (!check.have_delta) {
      check.have_delta = true;
      check.delta = delta;
    } else if (delta != check.delta) {
      check.consistent = false;
    }
  }
}

// 32-bit fields carry the delta modulo 2^32; the 64-bit sites, checked first,
// give the full value.
void check_sites(delta_check& check, const site32_record* begin, const site32_record* end) {
  for (const site32_record* site = begin; site < end; ++site) {
    uint32_t delta = site->field - static_cast<uint32_t>(expected_link_value(check, run_address(site->target_offset)));
    if (!check.have_delta || delta != static_cast<uint32_t>(check.delta)) check.consistent = false;
  }
}

bool random_data_intact() {
  if (static_cast<uint64_t>(random_data_end - random_data) != random_data_bytes) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(random_data);
  uint64_t state = random_data_seed;
  for (uint64_t i = 0; i < random_data_bytes; i += 8) {
    state = xorshift64_next(state);
    if (load<uint64_t>(bytes + i) != state) return false;
  }
  return true;
}

void append_field(line_buffer& line, const char* name, uint64_t value) {
  append_char(line, ' ');
  append_text(line, name);
  append_char(line, '=');
  append_hex(line, value);
}

// What the loader left in the block that the tests look at.
void append_block_fields(line_buffer& line, const uint8_t* block, bool block_valid) {
  if (!block_valid) return;
  append_field(line, "block", reinterpret_cast<uintptr_t>(block));
  append_field(line, "marker", block[block_dirty_marker]);
  append_field(line, "acpi", load<uint64_t>(block + block_acpi_root_pointer));
  append_field(line, "edid", load<uint64_t>(block + block_edid));
  append_field(line, "kbd", block[block_keyboard_flags]);
  append_field(line, "load_flags", block[block_load_mode_flags]);
  append_field(line, "caps", load<uint16_t>(block + block_capability_flags));
}

uint32_t cpuid_eax(uint32_t leaf) {
  uint32_t eax, ebx, ecx, edx;
  asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(0));
  return eax;
}

// "test-kernel-sev: cc_blob= ext_max= sev_eax=": the block's blob pointer, which
// the image clears when it finds no blob, and what the processor says of memory
// encryption (sev_eax: EAX of leaf 0x8000001f, 0 when the extended range ends
// below it), so that a case knows the image saw that leaf.
void report_sev(const uint8_t* block) {
  uint32_t ext_max = cpuid_eax(cpuid_extended_max);
  report_line("test-kernel-sev:")
      .number("cc_blob", load<uint32_t>(block + block_cc_blob_pointer))
      .number("ext_max", ext_max)
      .number("sev_eax", ext_max >= cpuid_encryption_leaf ? cpuid_eax(cpuid_encryption_leaf) : 0)
      .send();
}

void append_cmdline(line_buffer& line, const uint8_t* block, bool block_valid) {
  uint64_t address = 0;
  if (block_valid)
    address = load<uint32_t>(block + block_cmdline_address) |
              uint64_t(load<uint32_t>(block + block_cmdline_address_high)) << 32;
  append_text(line, " cmdline=");
  if (address == 0) {
    append_text(line, "(none)");
    return;
  }
  const char* text = reinterpret_cast<const char*>(address);
  append_char(line, '"');
  size_t shown = 0;
  for (; text[shown] && shown < cmdline_shown_max; ++shown)
    append_char(line, text[shown] >= 0x20 && text[shown] < 0x7f ? text[shown] : '.');
  append_char(line, '"');
  if (text[shown]) append_text(line, "...");
}
}  // namespace

}  // namespace test_kernel

using namespace test_kernel;

extern "C" void kernel_main(const uint8_t* block, uint64_t rflags) {
  const char* failure = nullptr;
  auto require = [&failure](bool holds, const char* reason) {
    if (!holds && !failure) failure = reason;
  };

  uint64_t physical_start = reinterpret_cast<uintptr_t>(_kernel_start);
  require(read_cr0() & cr0_paging, "paging is off");
  // A UEFI boot hands over with the interrupt flag as the firmware left it (it
  // is reported), and its block need not carry a copy of the image header.
  bool efi = block && uefi_block(block);
  require(efi || !(rflags & rflags_interrupts), "interrupts are enabled");
  bool block_valid = block && (efi || load<uint32_t>(block + block_header_magic) == 0x53726448);  // "HdrS"
  require(block_valid, "boot_params block has no HdrS");
  require(physical_start % huge_page == 0 && physical_start >= physical_floor, "physical base");

  delta_check check{physical_start, false, 0, true};
  check_sites(check, start_site64, start_site64_end);
  check_sites(check, rodata_sites64, rodata_sites64_end);
  check_sites(check, data_sites64, data_sites64_end);
  check_sites(check, rodata_sites32, rodata_sites32_end);
  check_sites(check, data_sites32, data_sites32_end);
  check_sites(check, end_site32, end_site32_end);
  require(check.consistent, "relocation sites disagree");
  require(check.delta % huge_page == 0, "relocation delta not 2 MiB-aligned");
  require(random_data_intact(), "random data corrupt");

  line_buffer line{};
  append_text(line, "test-kernel: ");
  if (failure) {
    append_text(line, "FAIL ");
    append_text(line, failure);
  } else {
    append_text(line, "pass");
  }
  append_text(line, " phys=");
  append_hex(line, physical_start);
  append_text(line, " delta=");
  append_hex(line, check.delta);
  append_text(line, " cr4=");
  append_hex(line, read_cr4());
  append_field(line, "idt_limit", read_idt_limit());
  append_block_fields(line, block, block_valid);
  append_cmdline(line, block, block_valid);

  serial_init();
  serial_write_line(line);
  if (block_valid) report_paging(block);
  if (block_valid) report_sev(block);
  if (block_valid) report_block(block);
  if (efi) report_efi(block, rflags, physical_start);
  if (efi) report_efi_data(block);
  if (block_valid) report_inputs(block);
  exit_qemu(!failure);
}

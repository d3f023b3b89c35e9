// Declarations shared by the test kernel's sources. Everything is hidden so that
// position-independent code reaches every symbol RIP-relatively, without a GOT.
#pragma once
#pragma GCC visibility push(hidden)

#include <stddef.h>
#include <stdint.h>

namespace test_kernel {

// Link-time virtual address of the kernel's first byte (physical 0x1000000).
inline constexpr uint64_t link_start = 0xffffffff81000000ull;
inline constexpr uint64_t huge_page = 0x200000;
inline constexpr uint64_t physical_floor = 0x1000000;

// Relocation-site records laid out by relocation_sites.S.
struct site64_record {
  uint64_t field;
  int32_t target_offset;  // target - &target_offset
  uint32_t zero;
};
static_assert(sizeof(site64_record) == 16);

struct site32_record {
  int32_t target_offset;  // target - &target_offset
  uint32_t field;
};
static_assert(sizeof(site32_record) == 8);

// A line of at most line_capacity - 1 characters, built up piece by piece.
inline constexpr size_t line_capacity = 320;
struct line_buffer {
  char text[line_capacity];
  size_t length;
};
void append_text(line_buffer& line, const char* text);
void append_char(line_buffer& line, char c);
void append_hex(line_buffer& line, uint64_t value);
// Exactly `digits` lower-case hexadecimal digits, without "0x".
void append_hex_digits(line_buffer& line, uint64_t value, unsigned digits);
void append_decimal(line_buffer& line, uint64_t value);

// "PREFIX name=0x... name=0x..." sent as one line.
struct report_line {
  line_buffer line{};
  explicit report_line(const char* prefix) { append_text(line, prefix); }
  report_line& number(const char* name, uint64_t value) {
    append_char(line, ' ');
    append_text(line, name);
    append_char(line, '=');
    append_hex(line, value);
    return *this;
  }
  void send();
};
// "PREFIX-INDEX:"
report_line indexed(const char* prefix, uint64_t index);

// COM1, polled.
void serial_init();
void serial_write_line(const line_buffer& line);

[[noreturn]] void exit_qemu(bool pass);

// The second line: "test-kernel-inputs: rsdp_sig=... initrd=... initrd_size=...
// initrd_sum=... cmdline_at=... cmdline_len=...".
void report_inputs(const uint8_t* block);

// Lines "test-kernel-AREA[-N]: name=0x... ..." describing the block's contents.
void report_block(const uint8_t* block);

// Whether the block was filled in by a UEFI boot ("EL64" or "EL32" in its UEFI
// information), which need not carry a copy of the image header.
bool uefi_block(const uint8_t* block);

// The UEFI lines: "test-kernel-efi:" (the block's UEFI fields and the interrupt
// flag), "test-kernel-setup-data-N:", "test-kernel-efi-table-N:" and
// "test-kernel-efi-memmap:" (the published firmware map against the block's).
void report_efi(const uint8_t* block, uint64_t rflags, uint64_t physical_start);

// "test-kernel-efi-screen:", "-pci-rom-N:", "-device-properties:", "-pci-bridge-N:"
// and "-pci-bridges:": the UEFI framebuffer, device records and PCI bridges.
void report_efi_devices(const uint8_t* block);

// "test-kernel-efi-cpu:", "-efi-initrd:", "-efi-seed:", "-efi-event-N:" and
// "-efi-event-log:": the entry state and the tables the stub published.
void report_efi_data(const uint8_t* block);

// The kernel's own identity map of the first 4 GiB (the loader's mappings above
// kept), for data that may lie outside what the loader mapped; returns the
// loader's tables for leave_low_identity_map.
uint64_t enter_low_identity_map();
void leave_low_identity_map(uint64_t loader_tables);

// "test-kernel-paging: la57=... lowmem=... setup_data=...": the paging depth and
// what the loader's tables let the kernel find of the test loader's data.
void report_paging(const uint8_t* block);

}  // namespace test_kernel

extern "C" {
extern const char _kernel_start[];
extern const char random_data[], random_data_end[];
extern const test_kernel::site64_record start_site64[], start_site64_end[];
extern const test_kernel::site64_record rodata_sites64[], rodata_sites64_end[];
extern const test_kernel::site32_record rodata_sites32[], rodata_sites32_end[];
extern const test_kernel::site64_record data_sites64[], data_sites64_end[];
extern const test_kernel::site32_record data_sites32[], data_sites32_end[];
extern const test_kernel::site32_record end_site32[], end_site32_end[];
[[noreturn]] void kernel_main(const uint8_t* block, uint64_t rflags);
}

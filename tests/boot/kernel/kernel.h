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
inline constexpr size_t line_capacity = 256;
struct line_buffer {
  char text[line_capacity];
  size_t length;
};
void append_text(line_buffer& line, const char* text);
void append_char(line_buffer& line, char c);
void append_hex(line_buffer& line, uint64_t value);

// COM1, polled.
void serial_init();
void serial_write_line(const line_buffer& line);

[[noreturn]] void exit_qemu(bool pass);

// The second line: "test-kernel-inputs: rsdp_sig=... initrd=... initrd_size=...
// initrd_sum=... cmdline_at=... cmdline_len=...".
void report_inputs(const uint8_t* block);

// Lines "test-kernel-AREA[-N]: name=0x... ..." describing the block's contents.
void report_block(const uint8_t* block);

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

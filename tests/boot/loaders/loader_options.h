// The loader's own options: the words of the multiboot command line after the
// program name, up to "--"; the rest of the line is the kernel command line.
//   road=head32|head64   which entry of the image to start (default head32)
//   load=ADDR            where the protected-mode part goes (default 0x100000)
//   dirty=0|1            start from the image's first sector, as careless loaders do
//   nocmdline            cmdline_address = 0
//   initrd=ADDR          module 1 is the initrd: copied to ADDR and named in the block
//   extra_ram=BASE+SIZE  one more usable range in the memory map (as firmware reports
//                        memory present in hot-plug slots at boot)
//   paging=4|5           head64: the paging depth the image is entered at (5 needs LA57)
//   cmdline_at=ADDR      the kernel command line there instead of behind the block
//   setup_data_at=ADDR   two test setup_data records at ADDR and ADDR + 0x200100
//   efi_systab=ADDR      "EL64" in the block with this system-table pointer, no root pointer
//   fake_efi=VERSION     "EL64" with a system table of the loader's own whose configuration
//                        tables are the ACPI root pointer and an unaccepted-memory table
//                        of that version, and the memory map as UEFI descriptors
//                        (fake_uefi.h); no root pointer in the block
//   fake_efi=none        "EL64" and the UEFI memory map, but no system table (pointer 0);
//                        the block keeps its root pointer
//   unaccepted=FIRST+COUNT  fake_efi=VERSION: units FIRST .. FIRST+COUNT-1 of the table
//                        marked not yet accepted (at most four runs)
//   cc_blob=ADDR         the block's cc_blob_pointer (0x13c) set to ADDR, which an image
//                        must clear when it finds no confidential-computing blob
//   cc_blob_record=ADDR  a setup_data record of type 7 whose data is the u32 ADDR (0
//                        allowed); given again, one more record (at most two)
//   tables_at=ADDR       head64: the loader's top-level table (with 5 levels, then
//                        the PML4) in the 8 KiB at ADDR
//   lowmem_pattern       fill 0x80000-0x9f000 with a pattern; its checksum is logged
// load, cmdline_at, setup_data_at and efi_systab take 64-bit addresses; the
// head32 road needs everything it places below 4 GiB.
// The setup_data chain, from the block's head: the cc_blob_record records in the
// order given (in the loader's own memory, which the map marks reserved), then
// setup_data_at's two records.
#pragma once

#include <stdint.h>

namespace test_loader {

enum class road { head32, head64 };

inline constexpr uint32_t max_cc_blob_records = 2;
inline constexpr uint32_t max_unaccepted_runs = 4;

enum class fake_efi_kind { off, tables, no_system_table };

struct loader_options {
  road chosen_road = road::head32;
  uint64_t load_address = 0x100000;
  bool dirty_block = false;
  bool no_cmdline = false;
  uint64_t initrd_address = 0;  // 0: no initrd
  uint64_t extra_ram_base = 0;
  uint64_t extra_ram_size = 0;  // 0: none
  uint32_t paging_levels = 4;
  uint64_t cmdline_at = 0;      // 0: behind the block
  uint64_t setup_data_at = 0;   // 0: no test records
  uint64_t efi_systab = 0;      // 0: not a UEFI hand-over
  uint32_t cc_blob = 0;         // 0: cc_blob_pointer left 0
  uint32_t cc_blob_records = 0;
  uint32_t cc_blob_record_address[max_cc_blob_records] = {};
  uint64_t tables_at = 0;       // 0: in the loader's own memory
  fake_efi_kind fake_efi = fake_efi_kind::off;
  uint32_t unaccepted_version = 0;
  uint32_t unaccepted_runs = 0;
  uint32_t unaccepted_first[max_unaccepted_runs] = {};
  uint32_t unaccepted_count[max_unaccepted_runs] = {};
  bool low_memory_pattern = false;
  const char* kernel_cmdline = "";  // NUL-terminated, inside the multiboot command line
};

// Fills `options`; returns nullptr, or a message naming what was wrong. `error_word`
// points at the offending word (`error_word_length` bytes) when there is one.
const char* parse_loader_options(const char* multiboot_cmdline, loader_options& options,
                                 const char*& error_word, uint32_t& error_word_length);

const char* road_name(road chosen);

}  // namespace test_loader

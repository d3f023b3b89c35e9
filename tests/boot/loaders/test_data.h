// The data some boot cases ask the loader to plant (options cmdline_at,
// setup_data_at, efi_systab, fake_efi, unaccepted, cc_blob, cc_blob_record, tables_at,
// lowmem_pattern): places chosen by the
// case, above 4 GiB too, where the copy waits for long mode.
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "long_mode_entry.h"
#include "loader_options.h"
#include "multiboot.h"

namespace test_loader {

struct taken_range {
  uint64_t start;
  uint64_t end;
};

// Returns nullptr, or why the data cannot be placed: every place must be usable
// RAM below `limit`, clear of the `taken` ranges. low_memory_sum is the
// checksum of the low-memory pattern (0 without one).
const char* plant_test_data(handoff_area& area, const loader_options& options, const multiboot_info& info,
                            const taken_range* taken, uint32_t taken_count, uint64_t limit,
                            copy_list& copies, uint32_t& low_memory_sum);

}  // namespace test_loader

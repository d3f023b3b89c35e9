// Stands in until memory acceptance is built: no table is needed, no range is recorded.
#include "sev/unaccepted_table.h"

namespace boot {

efi::efi_status prepare_unaccepted_table(uint32_t, const efi::boot_memory_map*) { return efi::EFI_SUCCESS; }

void note_unaccepted_range(uint64_t, uint64_t) {}

}  // namespace boot

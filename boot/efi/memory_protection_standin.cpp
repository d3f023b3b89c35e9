// Stands in until memory protection and the paging-depth switch are built:
// answers as firmware that maps everything executable and a processor that
// stays at its paging depth.
#include "efi/memory_protection.h"

namespace boot::efi {

efi_status unprotect_exec_range(uint64_t, uint64_t) { return EFI_SUCCESS; }

efi_status efi_setup_5level_paging() { return EFI_SUCCESS; }

void switch_paging_depth() {}

}  // namespace boot::efi

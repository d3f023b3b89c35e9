// The initrd under UEFI: from the initrd media device path or from the files
// named by "initrd=" options, published for the kernel proper.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// The configuration table the kernel proper finds the initrd by.
struct initrd_table_record {
  uint64_t base;
  uint64_t size;
};

// Loads the initrd below SOFT_LIMIT when it fits there, else below HARD_LIMIT.
// *RECORD (when RECORD is not null) receives the installed record, only when an
// initrd was installed. Any status but EFI_SUCCESS fails the boot.
efi_status acquire_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                          initrd_table_record** record);

}  // namespace boot::efi

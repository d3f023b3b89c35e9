// Stands in until initrd loading is built: answers as a boot without an initrd.
#include "efi/initrd.h"

namespace boot::efi {

efi_status acquire_initrd(uint64_t, uint64_t, uint64_t, initrd_table_record**) { return EFI_SUCCESS; }

}  // namespace boot::efi

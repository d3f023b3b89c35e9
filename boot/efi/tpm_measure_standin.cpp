// Stands in until the initrd loading and measurement step is built: answers as a
// machine without a measuring protocol does.
#include "efi/tpm_measure.h"

namespace boot::efi {

efi_status tpm_measure_tagged_data(uint64_t, uint64_t, uint32_t) { return EFI_UNSUPPORTED; }

}  // namespace boot::efi

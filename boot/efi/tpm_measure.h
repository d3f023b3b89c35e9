// Measurement of boot data into TPM PCR 9 as tagged events.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// Which tagged event a measurement is logged as.
inline constexpr uint32_t tagged_event_initrd = 0;
inline constexpr uint32_t tagged_event_load_options = 1;

// Measures SIZE bytes at ADDRESS; EFI_UNSUPPORTED when the firmware offers no
// measuring protocol.
efi_status tpm_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event_index);

}  // namespace boot::efi

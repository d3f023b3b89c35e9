// Stands in until the seed, Secure Boot and event-log steps are built: leaves the
// Secure Boot mode undetermined and publishes nothing, as on firmware without an
// RNG protocol or a TPM.
#include "efi/firmware_data.h"

namespace boot::efi {

uint8_t probe_secure_boot() { return 0; }

efi_status publish_random_seed() { return EFI_NOT_FOUND; }

void publish_tpm_event_log() {}

}  // namespace boot::efi

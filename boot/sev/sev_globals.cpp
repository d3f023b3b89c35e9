// The SEV guest state. Detection runs in the image as loaded, before the head
// code moves the loader, so everything it writes lives in initialised data,
// which the copy carries.
#include <stdint.h>

#include "boot/sections.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"

namespace boot {

extern "C" {
// The 32-bit head stores 1 in the low half when it found an encryption bit;
// detection later writes the whole status register.
SURVIVES_COPY uint64_t guest_encryption_status = 0;
SURVIVES_COPY uint64_t sme_me_mask = 0;
SURVIVES_COPY uint8_t validate_needs_touch = 0;
SURVIVES_COPY uint8_t snp_vmpl = 0;
SURVIVES_COPY uint64_t svsm_caa_address = 0;
SURVIVES_COPY uint64_t cbit_probe_word = 0;
SURVIVES_COPY uint64_t cc_blob_address = 0;
// Set only after the move, by snp_active.
uint8_t snp_active_cache = 0;
}

}  // namespace boot

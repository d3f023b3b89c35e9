// Stand-in for SEV detection until SEV guest support lands: the platform is
// taken as unencrypted.
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/sections.h"
#include "sev/sev.h"

namespace boot {

// The 32-bit head code sets it to 1 when the platform reports an encryption bit.
extern "C" {
SURVIVES_COPY uint64_t guest_encryption_status = 0;
}

extern "C" void sev_detect_and_init(boot_params*) {}

}  // namespace boot

// Stands in until SEV detection is built: answers as a processor without SEV.
#include "sev/sev_status.h"

namespace boot {

uint64_t sev_read_status_msr() { return 0; }

uint64_t snp_unsupported_status_bits(uint64_t) { return 0; }

}  // namespace boot

// Stand-in until the firmware-table look-up lands: only a root pointer the boot
// loader already put into the block is known.
#include "boot/boot_params.h"
#include "decompressor/firmware_tables.h"

namespace boot {

uint64_t acpi_find_rsdp() { return boot_params_pointer->acpi_root_pointer; }

}  // namespace boot

// Firmware tables the decompressor looks up.
#pragma once

#include <stdint.h>

namespace boot {

// Physical address of the ACPI root pointer, 0 if none was found.
uint64_t acpi_find_rsdp();

}  // namespace boot

// The firmware's configuration tables, read through stub_system_table.
#pragma once

#include <stdint.h>

#include "boot/efi_guid.h"

namespace boot::efi {

// The table registered under GUID, or 0.
uint64_t lookup_config_table(efi_guid guid);

}  // namespace boot::efi

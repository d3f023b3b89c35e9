/*
 * Finds a firmware configuration table by a linear GUID scan and returns the first match's
 * address.
 */
#include "efi/config_tables.h"

#include "decompressor/memory.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/stub_globals.h"

namespace boot::efi {

uint64_t lookup_config_table(efi_guid guid) {
  uint64_t count = EFI_WORD(stub_system_table, efi_system_table, table_count);
  uint64_t entries = EFI_WORD(stub_system_table, efi_system_table, configuration_table);
  bool wide = firmware_native();
  // Entry 2 starts at byte 48 with 64-bit entries but at byte 40 with 32-bit ones.
  uint64_t stride = wide ? sizeof(efi_configuration_entry_64) : sizeof(efi_configuration_entry_32);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t entry = entries + i * stride;
    // The GUID leads both layouts, so one comparison serves either width.
    if (memcmp(reinterpret_cast<const void*>(entry), &guid, sizeof guid) != 0) continue;
    // A 32-bit table address is zero-extended.
    return wide ? reinterpret_cast<const efi_configuration_entry_64*>(entry)->table
                : reinterpret_cast<const efi_configuration_entry_32*>(entry)->table;
  }
  return 0;
}

}  // namespace boot::efi

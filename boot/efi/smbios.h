// SMBIOS structures, found through the firmware's SMBIOS protocol or the
// SMBIOS 2.x entry point among the configuration tables.
#pragma once

#include <stdint.h>

namespace boot::efi {

// The first structure of TYPE the SMBIOS protocol offers, or 0 (no protocol,
// none of that type).
uint64_t smbios_protocol_record(uint8_t type);
// The first structure of TYPE in the table of the SMBIOS 2.x entry point, or 0
// (no table, a damaged entry point, none of that type before the table's end).
uint64_t smbios_table_record(uint8_t type);
// The text that the string-number byte at NUMBER (inside STRUCTURE's formatted
// area) names; numbers 0 and 1 both give the first text. Null when the set
// holds no such text or STRUCTURE is 0.
const char* smbios_record_text(uint64_t structure, const uint8_t* number);

// The SMBIOS type-1 product name is one of the machines that need the set-OS
// announcement.
bool apple_model_matches();

}  // namespace boot::efi

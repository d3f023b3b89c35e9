// Telling the firmware that the OS accepts memory itself, so that it may leave
// memory unaccepted in the map instead of accepting all of it at the exit from
// boot services.
#pragma once

#include "boot/efi_guid.h"

namespace boot::efi {

// The firmware's memory-acceptance protocol: its first function takes the
// protocol itself and returns a status.
inline constexpr efi_guid MEMORY_ACCEPTANCE_PROTOCOL_GUID = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

// Calls the protocol when the firmware has it; a failure is only logged.
void allow_unaccepted_memory();

}  // namespace boot::efi

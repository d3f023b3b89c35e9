// The least of a 64-bit UEFI firmware a fuzz target needs: AllocatePool and
// FreePool on the host heap (exact-size blocks, so ASan sees any overrun),
// OutputString into a transcript, and a loaded-image record. A fault of the
// code under test aborts.
#pragma once

#include <cstdint>
#include <string>

#include "efi/efi_types.h"

namespace fuzz_firmware {

// Points stub_system_table at the tables and clears the loaded-image record and
// the transcript; aborts when a pool block of the last input was never freed.
void reset();

// ConOut's transcript, each unit below 0x80 as its byte, any other as '?'.
const std::string& console_text();
void clear_console();

// The image's EFI_LOADED_IMAGE_PROTOCOL record.
boot::efi::efi_loaded_image_64& loaded_image();

[[noreturn]] void fault(const char* what);

// Makes the next AllocatePool fail with EFI_OUT_OF_RESOURCES.
void fail_next_allocation();

}  // namespace fuzz_firmware

// State of the stub's boot flow that several of its parts read.
#pragma once

#include <stdint.h>

namespace boot::efi {

// The system table the stub was entered with; every firmware call finds the
// boot-services and runtime-services tables through it.
extern uint64_t stub_system_table;
// The image's EFI_LOADED_IMAGE_PROTOCOL record on the PE/COFF roads; 0 on the
// hand-over roads.
extern uint64_t stub_loaded_image;

}  // namespace boot::efi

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
// The DXE services table (its signature checked) and the memory-attribute
// protocol, each 0 when the firmware has none; memory protection uses them.
extern uint64_t dxe_services_table;
extern uint64_t memory_attribute_protocol;

}  // namespace boot::efi

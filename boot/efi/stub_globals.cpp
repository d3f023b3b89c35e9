#include "efi/stub_globals.h"

#include "efi/firmware_call.h"

// Native until the mixed-mode start-up says otherwise; initialised data, since
// the 32-bit entries run before anything could set it.
extern "C" {
uint8_t firmware_is_64bit = 1;
}

namespace boot::efi {

uint64_t stub_system_table;
uint64_t stub_loaded_image;
uint64_t dxe_services_table;
uint64_t memory_attribute_protocol;

}  // namespace boot::efi

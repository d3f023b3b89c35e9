// The image's load options: the UTF-16 text the firmware started the image
// with, turned into the kernel's UTF-8 command line.
#pragma once

#include <stdint.h>

namespace boot::efi {

// Once-flags of the two firmware-bug warnings of strip_load_option_wrapper.
extern uint8_t load_option_bug_warned;
extern uint8_t optional_data_warned;

// The command line built from the load options holds at most this many bytes.
inline constexpr int32_t command_line_limit = 2047;

// LoadOptions and LoadOptionsSize of an EFI_LOADED_IMAGE_PROTOCOL record, read
// in the firmware's width.
void read_load_options(uint64_t loaded_image, uint64_t* options, uint32_t* size);

// Some firmware passes a whole EFI_LOAD_OPTION record as the load options. When
// *OPTIONS/*SIZE is one, both are rewritten to its OptionalData (0 and 0 when it
// has none) and the first such call warns; anything else is left alone.
void strip_load_option_wrapper(uint64_t* options, uint32_t* size);

// Measures the load options, unwraps them and converts them to a NUL-terminated
// UTF-8 command line in a new pool block, cut at the last unquoted space when
// longer than command_line_limit. NULL when the pool allocation fails.
char* load_options_to_cmdline(uint64_t loaded_image);

}  // namespace boot::efi

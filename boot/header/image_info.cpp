// The image information record that boot loaders may read; its part offset goes
// into the header's info_record_offset.
#include "boot/boot_params.h"

extern "C" [[gnu::used, gnu::section(".rodata.image_info")]] const boot::image_info_record image_info = {
    {'Z', 'i', 'N', 'f'},
    sizeof(boot::image_info_record),
    sizeof(boot::image_info_record),
    // Bit 31: indirect records are understood; low bits: highest plain record type.
    0x80000000u | 10u,
};

// The initrd under UEFI: from the initrd media device path or from the files
// named by "initrd=" options, published for the kernel proper.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// The vendor media device path a LoadFile2 initrd source sits on, and the GUID
// of the configuration table below.
inline constexpr efi_guid ZEMRI_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The configuration table the kernel proper finds the initrd by.
struct initrd_table_record {
  uint64_t base;
  uint64_t size;
};

// Loads the initrd below SOFT_LIMIT when it fits there, else below HARD_LIMIT.
// *RECORD (when RECORD is not null) receives the installed record, only when an
// initrd was installed. Any status but EFI_SUCCESS fails the boot.
efi_status acquire_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                          initrd_table_record** record);

// Reads every file named by an OPTION ("initrd=", OPTION_BYTES 14) in the
// image's load options into one page allocation, one file after the other.
// EFI_NOT_READY when no bytes were read (no option, or only empty files); on any
// failure nothing is left allocated and *BASE, *SIZE are not written.
efi_status read_files_named_by_option(uint64_t loaded_image, const char16_t* option, uint64_t option_bytes,
                                      uint64_t soft_limit, uint64_t hard_limit, uint64_t* base, uint64_t* size);

// The firmware's EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, found at the first file
// that needs it and kept for the rest of the run (0 until then).
extern uint64_t text_to_path_protocol;

// The initrd file reader reads in pieces of this many bytes unless "nochunk".
inline constexpr uint64_t initrd_read_piece = 0x100000;

}  // namespace boot::efi

// The few command-line options the stub acts on itself, read once early in the
// boot flow into stub-wide flags. The command line is never changed.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

namespace boot::efi {

// Zero-initialised data: on the head road the scan never runs and every flag
// stays 0.
extern uint8_t stub_nokaslr;          // "nokaslr": no random placement
extern uint8_t stub_noinitrd;         // "noinitrd": no initrd is loaded
extern uint8_t stub_no5lvl;           // "no5lvl": stay at (or go back to) 4-level paging
extern int32_t stub_mem_encrypt;      // "mem_encrypt": 1 on, -1 off, 0 no request
extern uint8_t stub_nochunk;          // "efi=nochunk": read initrd files in one piece
extern uint8_t stub_nosoftreserve;    // "efi=nosoftreserve": soft-reserved memory is ordinary memory
extern uint8_t stub_disable_pci_dma;  // "efi=disable_early_pci_dma": stop bus mastering before exit

// The scan looks at no more than this many bytes of the command line.
inline constexpr uint64_t stub_option_scan_limit = 2047;

// Sets the flags above (and the log threshold and the framebuffer request) from
// TEXT, a NUL-terminated command line or NULL. Returns the status of a failed
// AllocatePool for the working copy, in which case nothing changed.
efi_status scan_stub_options(const char* text);

}  // namespace boot::efi

// The entry stubs exist only in the image; the host tests need their addresses.
#include "paging/boot_idt.h"

extern "C" {
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void early_vc_entry_stub() {}
void vc_entry_stub() {}
}

// Sixteen bytes per vector, as in the image.
extern "C" [[gnu::aligned(16)]] void unexpected_exception_stubs() {}

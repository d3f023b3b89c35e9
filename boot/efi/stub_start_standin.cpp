// Stand-in for the stub's boot flow until it is built: records the system table,
// says that the stub was reached, and exits to the firmware.
#include <stdint.h>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/stub_globals.h"

extern "C" [[noreturn]] void stub_start(uint64_t image_handle, uint64_t system_table, uint64_t block) {
  using namespace boot::efi;
  stub_system_table = system_table;
  (void)block;
  efi_output_string(u"EFI stub: stand-in boot flow\r\n");
  efi_exit(image_handle, EFI_UNSUPPORTED);
  for (;;) asm volatile("hlt");
}

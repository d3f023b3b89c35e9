// Stand-in for the stub's boot flow until it is built: it reads the command
// line the way the boot flow will (the load options on the PE/COFF roads, the
// boot loader's block on the hand-over roads), scans the stub's options, proves
// the firmware-call path with a burst of calls, says what it found and exits to
// the firmware with EFI_UNSUPPORTED.
#include <stdint.h>

#include "arch/cpu.h"
#include "boot/boot_params.h"
#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/load_options.h"
#include "efi/stub_console.h"
#include "efi/stub_globals.h"
#include "efi/stub_options.h"

namespace boot::efi {

namespace {

// Pool allocations and stalls through the firmware-call path: on 32-bit firmware
// each one leaves and re-enters long mode while the firmware's timer runs.
uint32_t exercise_firmware_calls() {
  constexpr int pool_rounds = 450, stalls = 100;
  uint32_t calls = 0;
  for (int i = 0; i < pool_rounds; ++i) {
    uint64_t block = 0;
    efi_status status = efi_allocate_pool(EfiLoaderData, 64 + i, &block);
    ++calls;
    if (efi_failed(status)) {
      stub_log(STUB_LOG_ERROR "ERROR: Stand-in boot flow: AllocatePool failed: 0x%llx\n", status);
      return calls;
    }
    status = efi_free_pool(block);
    ++calls;
    if (efi_failed(status)) {
      stub_log(STUB_LOG_ERROR "ERROR: Stand-in boot flow: FreePool failed: 0x%llx\n", status);
      return calls;
    }
  }
  for (int i = 0; i < stalls; ++i) {
    efi_stall(1000);
    ++calls;
  }
  return calls;
}

}  // namespace

}  // namespace boot::efi

extern "C" [[noreturn]] void stub_start(uint64_t image_handle, uint64_t system_table, uint64_t block_address) {
  using namespace boot::efi;
  stub_system_table = system_table;
  // A table that is not a system table cannot be trusted for the Exit call.
  if (reinterpret_cast<const efi_table_header*>(system_table)->signature != EFI_SYSTEM_TABLE_SIGNATURE)
    arch::halt_forever();

  const char* command_line;
  if (block_address == 0) {
    efi_status status = efi_handle_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_loaded_image);
    if (efi_failed(status)) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
      exit_to_firmware(image_handle, status);
    }
    command_line = load_options_to_cmdline(stub_loaded_image);
    if (!command_line) exit_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
  } else {
    auto& block = *reinterpret_cast<const boot::boot_params*>(block_address);
    command_line = reinterpret_cast<const char*>(boot::command_line_pointer(block));
  }
  efi_status status = scan_stub_options(command_line);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to parse options\n");
    exit_to_firmware(image_handle, status);
  }

  stub_log(STUB_LOG_WARNING "WARNING: Stand-in boot flow: %d-bit firmware, %s\n", firmware_native() ? 64 : 32,
           block_address ? "block from the boot loader" : "no block");
  stub_log(STUB_LOG_WARNING "WARNING: Stand-in boot flow: command line \"%s\"\n", command_line);
  uint32_t calls = exercise_firmware_calls();
  stub_log(STUB_LOG_DEBUG "DEBUG: Stand-in boot flow: %u firmware calls made\n", calls);
  stub_log(STUB_LOG_ERROR "ERROR: Stand-in boot flow: exiting with status 0x%llx\n", EFI_UNSUPPORTED);
  exit_to_firmware(image_handle, EFI_UNSUPPORTED);
}

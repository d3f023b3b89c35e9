// The stub's boot flow: from the firmware's entry to the jump into the kernel
// proper. It builds the boot parameter block when no boot loader passed one,
// places and unpacks the kernel itself, gathers firmware data, leaves boot
// services and jumps. Until the exit from boot services every failure goes back
// to the firmware through Exit; after it no firmware call is made.
#include "efi/stub_start.h"

#include "arch/kernel_entry.h"
#include "boot/boot_params.h"
#include "decompressor/memory.h"
#include "decompressor/output_size.h"
#include "decompressor/payload.h"
#include "decompressor/unpack_kernel.h"
#include "efi/boot_services.h"
#include "efi/config_tables.h"
#include "efi/exit_boot.h"
#include "efi/firmware_call.h"
#include "efi/firmware_data.h"
#include "efi/firmware_memory.h"
#include "efi/firmware_quirks.h"
#include "efi/framebuffer.h"
#include "efi/initrd.h"
#include "efi/load_options.h"
#include "efi/memory_acceptance.h"
#include "efi/memory_protection.h"
#include "efi/stub_console.h"
#include "efi/stub_globals.h"
#include "efi/stub_options.h"
#include "efi/stub_placement.h"
#include "sev/sev_status.h"

namespace boot::efi {

namespace {

constexpr uint64_t no_ceiling = ~uint64_t(0);
constexpr uint64_t kernel_alignment = 0x200000;
// The kernel is never placed below its link-time physical start.
constexpr uint64_t kernel_lowest_address = kernel_load_address;
constexpr char dxe_services_signature[8] = {'D', 'X', 'E', '_', 'S', 'E', 'R', 'V'};
constexpr char16_t apple_vendor[] = u"Apple";

bool is_system_table(uint64_t table) {
  return table != 0 && reinterpret_cast<const efi_table_header*>(table)->signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

// The failure of a step once the block exists: its own message (if any), the
// flow's, then Exit.
[[noreturn]] void fail_boot(uint64_t image_handle, efi_status status, const char* message) {
  if (message != nullptr) stub_log(message);
  stub_log(STUB_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
  exit_to_firmware(image_handle, status);
}

// The PE/COFF roads: a block of our own, its command line from the load options.
boot_params* build_block(uint64_t image_handle) {
  efi_status status = efi_handle_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_loaded_image);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    exit_to_firmware(image_handle, status);
  }

  uint64_t address = 0;
  status = alloc_pages_under(sizeof(boot_params), &address, no_ceiling);
  if (efi_failed(status)) exit_to_firmware(image_handle, status);
  auto* block = reinterpret_cast<boot_params*>(address);
  memset(block, 0, sizeof *block);
  block->header_copy.root_readonly = root_mounted_readonly;
  block->header_copy.requested_video_mode = video_mode_normal;
  block->header_copy.loader_kind = loader_kind_uefi_stub;
  block->header_copy.initrd_ceiling = default_initrd_ceiling;

  char* command_line = load_options_to_cmdline(stub_loaded_image);
  if (command_line == nullptr) {
    release_pages(sizeof(boot_params), address);
    exit_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
  }
  block->header_copy.cmdline_address = low_word(address_of(command_line));
  block->cmdline_address_high = high_word(address_of(command_line));
  return block;
}

void find_memory_protection_services() {
  dxe_services_table = lookup_config_table(DXE_SERVICES_TABLE_GUID);
  if (dxe_services_table != 0 &&
      memcmp(reinterpret_cast<const void*>(dxe_services_table), dxe_services_signature,
             sizeof dxe_services_signature) != 0) {
    stub_log(STUB_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe_services_table = 0;
  }
  // Absent on most firmware: the memory attributes are then set another way.
  if (efi_failed(efi_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_protocol)))
    memory_attribute_protocol = 0;
}

// Compared unit by unit up to the terminating zero, so that a shorter vendor
// text is not read past its end.
bool apple_firmware() {
  uint64_t vendor = EFI_WORD(stub_system_table, efi_system_table, firmware_vendor);
  if (vendor == 0) return false;
  const auto* text = reinterpret_cast<const char16_t*>(vendor);
  for (size_t i = 0; i < sizeof apple_vendor / sizeof apple_vendor[0]; ++i)
    if (text[i] != apple_vendor[i]) return false;
  return true;
}

void record_initrd(boot_params* block, const initrd_table_record* initrd) {
  if (initrd == nullptr || initrd->size == 0) return;
  block->header_copy.initrd_address = low_word(initrd->base);
  block->initrd_address_high = high_word(initrd->base);
  block->header_copy.initrd_length = low_word(initrd->size);
  block->initrd_length_high = high_word(initrd->size);
}

// Firmware data for the kernel proper; none of it fails the boot.
void gather_firmware_data(boot_params* block) {
  // A boot loader's own finding stands.
  if (block->secure_boot_mode == 0) block->secure_boot_mode = probe_secure_boot();
  publish_random_seed();
  publish_tpm_event_log();

  memset(&block->screen, 0, sizeof block->screen);
  memset(block->edid_block, 0, sizeof block->edid_block);
  configure_framebuffer(&block->screen, block->edid_block);

  preserve_pci_roms(block);
  if (apple_firmware()) {
    collect_apple_device_properties(block);
    if (firmware_native()) announce_os_to_apple_firmware();
  }
  allow_unaccepted_memory();
}

[[noreturn]] void efi_stub_entry(uint64_t image_handle, boot_params* block) {
  uint64_t unsupported = snp_unsupported_status_bits(sev_read_status_msr());
  if (unsupported != 0) {
    stub_log(STUB_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
    exit_to_firmware(image_handle, EFI_UNSUPPORTED);
  }

  find_memory_protection_services();
  efi_status status = efi_setup_5level_paging();
  if (efi_failed(status))
    fail_boot(image_handle, status, STUB_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

  const char* command_line = reinterpret_cast<const char*>(command_line_pointer(*block));
  scan_kaslr_disabling_options(command_line);
  status = scan_stub_options(command_line);
  if (efi_failed(status)) fail_boot(image_handle, status, STUB_LOG_ERROR "ERROR: Failed to parse options\n");
  if (stub_mem_encrypt > 0) block->header_copy.capability_flags |= capability_encryption_requested;

  // The random source hashes the block: it must be known before any draw.
  boot_params_pointer = block;
  uint64_t allocation_size = output_size();
  kernel_placement placement{0, kernel_load_address};
  if (!stub_nokaslr) placement = choose_kernel_placement(block);

  uint64_t kernel_base = 0;
  uint64_t highest = firmware_native() ? no_ceiling : 0xffffffffull;
  status = alloc_random_slot(allocation_size, kernel_alignment, &kernel_base, low_word(placement.seed),
                             EfiLoaderCode, kernel_lowest_address, highest);
  if (efi_failed(status)) fail_boot(image_handle, status, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");

  int64_t entry_offset = unpack_kernel(kernel_base, placement.virtual_base, report_decompress_failure);
  if (entry_offset < 0) {
    release_pages(allocation_size, kernel_base);
    fail_boot(image_handle, EFI_LOAD_ERROR, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
  }

  status = unprotect_exec_range(kernel_base, kernel_text_size);
  if (!efi_failed(status)) status = unprotect_exec_range(kernel_base + kernel_inittext_offset, kernel_inittext_size);
  if (efi_failed(status)) fail_boot(image_handle, status, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");

  initrd_table_record* initrd = nullptr;
  status = acquire_initrd(stub_loaded_image, block->header_copy.initrd_ceiling, no_ceiling, &initrd);
  if (status != EFI_SUCCESS) fail_boot(image_handle, status, nullptr);
  record_initrd(block, initrd);

  gather_firmware_data(block);

  // On success the firmware is gone: from here on nothing may call it.
  status = exit_boot(image_handle, block);
  if (status != EFI_SUCCESS) fail_boot(image_handle, status, STUB_LOG_ERROR "ERROR: exit_boot() failed!\n");

  sev_detect_and_init(block);
  switch_paging_depth();
  arch::jump_to_kernel(kernel_base + uint64_t(entry_offset), address_of(block));
}

}  // namespace

}  // namespace boot::efi

extern "C" boot::efi::efi_status stub_start(uint64_t image_handle, uint64_t system_table, uint64_t block_address) {
  using namespace boot::efi;
  stub_system_table = system_table;
  if (!is_system_table(system_table)) return EFI_INVALID_PARAMETER;

  auto* block = reinterpret_cast<boot::boot_params*>(block_address);
  if (block == nullptr) block = build_block(image_handle);
  efi_stub_entry(image_handle, block);
}

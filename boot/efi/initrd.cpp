// The initrd under UEFI: from a LoadFile2 protocol on the initrd media device
// path, else from the files named by "initrd=" options; measured into PCR 9 and
// published as a configuration table.
#include "efi/initrd.h"

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/firmware_memory.h"
#include "efi/stub_console.h"
#include "efi/stub_options.h"
#include "efi/tpm_measure.h"

namespace boot::efi {

namespace {

// A complete device path: the vendor media node, then the end node.
struct initrd_media_path {
  efi_device_path_node vendor;
  efi_guid guid;
  efi_device_path_node end;
};
// The firmware walks the path by the node lengths, so there must be no padding: 4 (header) + 16
// (GUID) = 20 for the vendor node, plus 4 for the end node.
static_assert(sizeof(initrd_media_path) == 24);

constexpr initrd_media_path initrd_device_path = {
    {EFI_MEDIA_DEVICE_PATH, EFI_MEDIA_VENDOR_DP, {20, 0}},
    ZEMRI_EFI_INITRD_MEDIA_GUID,
    {EFI_END_DEVICE_PATH, EFI_END_ENTIRE_DEVICE_PATH, {4, 0}},
};

// SIZE holds the buffer's capacity on entry and the file's size on return. On the 32-bit road the
// firmware sees only the low half of *SIZE, so the upper half is cleared first to keep the 64-bit
// value valid afterwards.
efi_status load_file(uint64_t protocol, uint64_t path, uint64_t* size, uint64_t buffer) {
  uint64_t function = protocol_slot(protocol, uint32_t(load_file_slot::load_file));
  if (firmware_native()) return native_call(function, protocol, path, uint64_t(0), address_of(size), buffer);
  *size &= 0xffffffffu;
  return thunk_call(function, low_word(protocol), low_word(path), 0u, low_word(address_of(size)), low_word(buffer));
}

// EFI_NOT_FOUND when no LoadFile2 source exists; any other failure ends the load.
efi_status load_from_media_path(uint64_t hard_limit, uint64_t* base, uint64_t* size) {
  // LocateDevicePath moves this pointer to the part of the path it did not match, here the end
  // node, and that remainder is what LoadFile is given.
  uint64_t path = address_of(&initrd_device_path);
  uint64_t handle = 0;
  efi_status status = efi_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (efi_failed(status)) return status;
  uint64_t protocol = 0;
  status = efi_handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
  if (efi_failed(status)) return status;

  uint64_t bytes = 0;
  // A null buffer of size 0 only asks for the size, so "too small" is the one good answer. Other
  // results become EFI_LOAD_ERROR; passing on an EFI_NOT_FOUND from here would make
  // load_and_publish fall back to the files.
  if (load_file(protocol, path, &bytes, 0) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  uint64_t pages = 0;
  status = alloc_pages_under(bytes, &pages, hard_limit);
  if (efi_failed(status)) return status;
  // The second call may overwrite its size argument, so it gets a copy; the pages must be released
  // with the size they were allocated with.
  uint64_t filled = bytes;
  if (efi_failed(load_file(protocol, path, &filled, pages))) {
    release_pages(bytes, pages);
    return EFI_LOAD_ERROR;
  }
  stub_log(STUB_LOG_INFO "Loaded initrd from ZEMRI_EFI_INITRD_MEDIA_GUID device path\n");
  *base = pages;
  *size = bytes;
  return EFI_SUCCESS;
}

// Takes over the pages at BASE: a failure releases them, so the caller has nothing to clean up.
// Measuring is best effort, and its failure does not stop the initrd from being published.
efi_status publish_initrd(uint64_t base, uint64_t size, initrd_table_record** record_out) {
  if (size != 0 && tpm_measure_tagged_data(base, size, tagged_event_initrd) == EFI_SUCCESS)
    stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
  uint64_t block = 0;
  efi_status status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table_record), &block);
  if (efi_failed(status)) {
    release_pages(size, base);
    return status;
  }
  auto* record = reinterpret_cast<initrd_table_record*>(block);
  record->base = base;
  record->size = size;
  // The firmware keeps the pointer, not a copy, so the record has to stay allocated once this
  // succeeds.
  status = efi_install_configuration_table(ZEMRI_EFI_INITRD_MEDIA_GUID, block);
  if (efi_failed(status)) {
    efi_free_pool(block);
    release_pages(size, base);
    return status;
  }
  if (record_out) *record_out = record;
  return EFI_SUCCESS;
}

// Only EFI_NOT_FOUND from the media path leads on to the files; a source that exists but fails
// ends the load. SOFT_LIMIT matters for the files alone.
efi_status load_and_publish(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                            initrd_table_record** record) {
  uint64_t base = 0, size = 0;
  efi_status status = load_from_media_path(hard_limit, &base, &size);
  if (status == EFI_NOT_FOUND) {
    // Only the PE/COFF roads have load options to name files in.
    if (loaded_image == 0) return EFI_SUCCESS;
    // 14 is the length in bytes of the seven UTF-16 units of "initrd=", without the terminator.
    status = read_files_named_by_option(loaded_image, u"initrd=", 14, soft_limit, hard_limit, &base, &size);
    // EFI_NOT_READY means no bytes were read: the boot goes on without an initrd and no table is
    // installed.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (efi_failed(status)) return status;
    stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
  } else if (efi_failed(status)) {
    return status;
  }
  return publish_initrd(base, size, record);
}

}  // namespace

// Success does not imply an initrd: *RECORD is left unwritten when there is none, so a caller must
// preset it to tell the cases apart.
efi_status acquire_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                          initrd_table_record** record) {
  if (stub_noinitrd) return EFI_SUCCESS;
  efi_status status = load_and_publish(loaded_image, soft_limit, hard_limit, record);
  if (efi_failed(status)) stub_log(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace boot::efi

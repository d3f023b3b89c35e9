// Apple firmware's device properties (a blob the kernel proper parses), handed
// on as a setup_data record.
#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/firmware_quirks.h"
#include "efi/setup_chain.h"
#include "efi/stub_console.h"

namespace boot::efi {

namespace {

// get_all_properties(This, BUFFER or 0, SIZE in/out).
efi_status get_all_properties(uint64_t protocol, uint64_t buffer, uint32_t* size) {
  uint64_t function = EFI_WORD(protocol, apple_device_properties, get_all_properties);
  if (firmware_native()) return native_call(function, protocol, buffer, address_of(size));
  return thunk_call(function, low_word(protocol), low_word(buffer), low_word(address_of(size)));
}

}  // namespace

void collect_apple_device_properties(boot_params* block) {
  uint64_t protocol = 0;
  if (efi_locate_protocol(APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || protocol == 0) return;
  if (EFI_WORD(protocol, apple_device_properties, version) != APPLE_DEVICE_PROPERTIES_VERSION) {
    stub_log(STUB_LOG_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }

  // The first call only asks the size; its status tells nothing more.
  uint32_t size = 0;
  get_all_properties(protocol, 0, &size);
  if (size == 0) return;

  uint64_t buffer;
  efi_status status;
  do {
    buffer = 0;
    if (efi_allocate_pool(EfiLoaderData, uint64_t(size) + sizeof(setup_data), &buffer) != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    status = get_all_properties(protocol, buffer + sizeof(setup_data), &size);
    // The blob grew since the size was asked: try again with the new size.
    if (status == EFI_BUFFER_TOO_SMALL) efi_free_pool(buffer);
  } while (status == EFI_BUFFER_TOO_SMALL);

  // A failed call leaves the buffer undefined: the kernel must not see it.
  if (status != EFI_SUCCESS) {
    efi_free_pool(buffer);
    return;
  }
  auto* node = reinterpret_cast<setup_data*>(buffer);
  node->next = 0;
  node->type = device_properties_record;
  node->length = size;
  link_setup_data(block, setup_data_tail(block), node);
}

}  // namespace boot::efi

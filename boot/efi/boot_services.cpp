#include "efi/boot_services.h"

#include <stddef.h>

#include "efi/firmware_call.h"
#include "efi/stub_globals.h"

namespace boot::efi {

namespace {

uint64_t boot_service_function(boot_service service) {
  return service_slot(boot_services_table(), static_cast<uint32_t>(service));
}

}  // namespace

uint64_t boot_services_table() { return EFI_WORD(stub_system_table, efi_system_table, boot_services); }
uint64_t runtime_services_table() { return EFI_WORD(stub_system_table, efi_system_table, runtime_services); }
uint64_t console_out_protocol() { return EFI_WORD(stub_system_table, efi_system_table, con_out); }

efi_status efi_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages, uint64_t* address) {
  uint64_t function = boot_service_function(boot_service::allocate_pages);
  if (firmware_native()) return native_call(function, allocate_type, memory_type, pages, address_of(address));
  return thunk_call(function, allocate_type, memory_type, low_word(pages), low_word(address_of(address)));
}

efi_status efi_free_pages(uint64_t address, uint64_t pages) {
  uint64_t function = boot_service_function(boot_service::free_pages);
  if (firmware_native()) return native_call(function, address, pages);
  return thunk_call(function, low_word(address), high_word(address), low_word(pages));
}

efi_status efi_get_memory_map(uint64_t* map_size, uint64_t map, uint64_t* map_key, uint64_t* descriptor_size,
                              uint32_t* descriptor_version) {
  uint64_t function = boot_service_function(boot_service::get_memory_map);
  if (firmware_native())
    return native_call(function, address_of(map_size), map, address_of(map_key), address_of(descriptor_size),
                       address_of(descriptor_version));
  // The size goes in as well as out: keep its low half, clear the rest.
  *map_size &= 0xffffffffu;
  *map_key = 0;
  *descriptor_size = 0;
  return thunk_call(function, low_word(address_of(map_size)), low_word(map), low_word(address_of(map_key)),
                    low_word(address_of(descriptor_size)), low_word(address_of(descriptor_version)));
}

efi_status efi_exit_boot_services(uint64_t handle, uint64_t map_key) {
  uint64_t function = boot_service_function(boot_service::exit_boot_services);
  if (firmware_native()) return native_call(function, handle, map_key);
  return thunk_call(function, low_word(handle), low_word(map_key));
}

efi_status efi_allocate_pool(uint32_t memory_type, uint64_t size, uint64_t* buffer) {
  uint64_t function = boot_service_function(boot_service::allocate_pool);
  if (firmware_native()) return native_call(function, memory_type, size, address_of(buffer));
  *buffer = 0;
  return thunk_call(function, memory_type, low_word(size), low_word(address_of(buffer)));
}

efi_status efi_free_pool(uint64_t buffer) {
  uint64_t function = boot_service_function(boot_service::free_pool);
  if (firmware_native()) return native_call(function, buffer);
  return thunk_call(function, low_word(buffer));
}

efi_status efi_handle_protocol(uint64_t handle, const efi_guid& protocol, uint64_t* interface) {
  uint64_t function = boot_service_function(boot_service::handle_protocol);
  if (firmware_native()) return native_call(function, handle, address_of(&protocol), address_of(interface));
  *interface = 0;
  return thunk_call(function, low_word(handle), low_word(address_of(&protocol)), low_word(address_of(interface)));
}

efi_status efi_locate_protocol(const efi_guid& protocol, uint64_t* interface) {
  uint64_t function = boot_service_function(boot_service::locate_protocol);
  if (firmware_native()) return native_call(function, address_of(&protocol), uint64_t(0), address_of(interface));
  *interface = 0;
  return thunk_call(function, low_word(address_of(&protocol)), 0u, low_word(address_of(interface)));
}

efi_status efi_install_configuration_table(const efi_guid& guid, uint64_t table) {
  uint64_t function = boot_service_function(boot_service::install_configuration_table);
  if (firmware_native()) return native_call(function, address_of(&guid), table);
  return thunk_call(function, low_word(address_of(&guid)), low_word(table));
}

efi_status efi_stall(uint64_t microseconds) {
  uint64_t function = boot_service_function(boot_service::stall);
  if (firmware_native()) return native_call(function, microseconds);
  return thunk_call(function, low_word(microseconds));
}

efi_status efi_exit(uint64_t handle, efi_status status) {
  uint64_t function = boot_service_function(boot_service::exit);
  if (firmware_native()) return native_call(function, handle, status, uint64_t(0), uint64_t(0));
  return thunk_call(function, low_word(handle), narrow_status(status), 0u, 0u);
}

efi_status efi_output_string(const char16_t* text) {
  uint64_t protocol = console_out_protocol();
  uint64_t function = protocol_slot(protocol, static_cast<uint32_t>(text_output_slot::output_string));
  if (firmware_native()) return native_call(function, protocol, address_of(text));
  return thunk_call(function, low_word(protocol), low_word(address_of(text)));
}

}  // namespace boot::efi

/*
 * Calls UEFI firmware from a 64-bit stub, whether the firmware itself is 64-bit or 32-bit. A
 * wrapper looks up the function's address in a table or protocol reached from stub_system_table,
 * then firmware_native() chooses between native_call with full-width arguments and thunk_call with
 * 32-bit words. On the thunk road pointers are cut to their low halves, so the variables, strings
 * and GUIDs passed must lie below 4 GiB. stub_system_table has to be set before the first call,
 * and boot services may be used only until efi_exit_boot_services succeeds.
 */
#include "efi/boot_services.h"

#include <stddef.h>

#include "efi/firmware_call.h"
#include "efi/stub_globals.h"

namespace boot::efi {

namespace {

// The enumerator's value serves as the slot number, so the enum must follow the order of the
// firmware's table. The table is looked up again at each call; nothing is cached here.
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
  // *address is not cleared as other out-parameters are: it carries the requested address or
  // ceiling in, and 32-bit firmware writes all 64 bits of it.
  return thunk_call(function, allocate_type, memory_type, low_word(pages), low_word(address_of(address)));
}

efi_status efi_free_pages(uint64_t address, uint64_t pages) {
  uint64_t function = boot_service_function(boot_service::free_pages);
  if (firmware_native()) return native_call(function, address, pages);
  // The address is a 64-bit value even for 32-bit firmware, so it takes two argument words, low
  // half first: 0x123456000 goes as 0x23456000 and 0x1. The page count has pointer width and takes
  // one.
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
  // descriptor_version needs no clearing beforehand, being 32 bits wide in both firmware widths.
  return thunk_call(function, low_word(address_of(map_size)), low_word(map), low_word(address_of(map_key)),
                    low_word(address_of(descriptor_size)), low_word(address_of(descriptor_version)));
}

// map_key must come from the latest efi_get_memory_map. An allocation or release in between
// changes the map, and the firmware then refuses the stale key; fetch the map again before
// retrying.
efi_status efi_exit_boot_services(uint64_t handle, uint64_t map_key) {
  uint64_t function = boot_service_function(boot_service::exit_boot_services);
  if (firmware_native()) return native_call(function, handle, map_key);
  return thunk_call(function, low_word(handle), low_word(map_key));
}

// The result is zeroed first only on the 32-bit road. A caller that wants 0 after a failure on
// either road sets *buffer itself, as it does for the other out-parameters here.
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
  // The middle argument is the null registration, one 32-bit word here and a full 64-bit zero in
  // the native call.
  return thunk_call(function, low_word(address_of(&protocol)), 0u, low_word(address_of(interface)));
}

// The firmware advances *path past the part it matched, so a caller that still needs the start of
// the device path keeps its own copy.
efi_status efi_locate_device_path(const efi_guid& protocol, uint64_t* path, uint64_t* device) {
  uint64_t function = boot_service_function(boot_service::locate_device_path);
  if (firmware_native()) return native_call(function, address_of(&protocol), address_of(path), address_of(device));
  // The path goes in as well as out: keep its low half.
  *path &= 0xffffffffu;
  *device = 0;
  return thunk_call(function, low_word(address_of(&protocol)), low_word(address_of(path)),
                    low_word(address_of(device)));
}

// The firmware records the table's address, not its contents, so the memory must stay valid for as
// long as the entry is installed.
efi_status efi_install_configuration_table(const efi_guid& guid, uint64_t table) {
  uint64_t function = boot_service_function(boot_service::install_configuration_table);
  if (firmware_native()) return native_call(function, address_of(&guid), table);
  return thunk_call(function, low_word(address_of(&guid)), low_word(table));
}

efi_status efi_stall(uint64_t microseconds) {
  uint64_t function = boot_service_function(boot_service::stall);
  if (firmware_native()) return native_call(function, microseconds);
  // One word holds at most 4294967295 microseconds, about 71 minutes, which bounds a single stall
  // on 32-bit firmware.
  return thunk_call(function, low_word(microseconds));
}

// On success the handle array belongs to the caller, who releases it with efi_free_pool.
efi_status efi_locate_handle_buffer(uint32_t search_type, const efi_guid& protocol, uint64_t* count,
                                    uint64_t* buffer) {
  uint64_t function = boot_service_function(boot_service::locate_handle_buffer);
  if (firmware_native())
    return native_call(function, search_type, address_of(&protocol), uint64_t(0), address_of(count),
                       address_of(buffer));
  *count = 0;
  *buffer = 0;
  return thunk_call(function, search_type, low_word(address_of(&protocol)), 0u, low_word(address_of(count)),
                    low_word(address_of(buffer)));
}

// The two zeros are the notify function and its context. The event is for polling or
// efi_wait_for_event, and is given back through efi_close_event.
efi_status efi_create_event(uint32_t type, uint64_t notify_tpl, uint64_t* event) {
  uint64_t function = boot_service_function(boot_service::create_event);
  if (firmware_native()) return native_call(function, type, notify_tpl, uint64_t(0), uint64_t(0), address_of(event));
  *event = 0;
  return thunk_call(function, type, low_word(notify_tpl), 0u, 0u, low_word(address_of(event)));
}

efi_status efi_set_timer(uint64_t event, uint32_t type, uint64_t trigger_time) {
  uint64_t function = boot_service_function(boot_service::set_timer);
  if (firmware_native()) return native_call(function, event, type, trigger_time);
  // The time counts units of 100 ns and is 64 bits wide in both firmware widths, hence two words.
  // Ten minutes is 6000000000, or 0x165a0bc00, passed as 0x65a0bc00 and 0x1.
  return thunk_call(function, low_word(event), type, low_word(trigger_time), high_word(trigger_time));
}

efi_status efi_wait_for_event(uint64_t count, const uint64_t* events, uint64_t* index) {
  uint64_t function = boot_service_function(boot_service::wait_for_event);
  if (firmware_native()) return native_call(function, count, address_of(events), address_of(index));
  // 32-bit firmware reads an array of 32-bit event handles.
  uint32_t narrow[4] = {};
  // This must precede the copy, since narrow has four slots. A count of 5 returns here without
  // reaching the firmware and leaves *index untouched; the native road has no such limit, as it
  // passes the caller's array directly.
  if (count > 4) return EFI_INVALID_PARAMETER;
  for (uint64_t i = 0; i < count; ++i) narrow[i] = low_word(events[i]);
  *index = 0;
  return thunk_call(function, low_word(count), low_word(address_of(narrow)), low_word(address_of(index)));
}

efi_status efi_close_event(uint64_t event) {
  uint64_t function = boot_service_function(boot_service::close_event);
  if (firmware_native()) return native_call(function, event);
  return thunk_call(function, low_word(event));
}

uint64_t console_in_protocol() { return EFI_WORD(stub_system_table, efi_system_table, con_in); }

// Reads through the ConIn record, so check that console_in_protocol() is not 0 first. The result
// is an event to hand to efi_wait_for_event.
uint64_t console_in_wait_for_key() {
  return protocol_slot(console_in_protocol(), static_cast<uint32_t>(text_input_slot::wait_for_key));
}

// Does not wait: with no key pending the firmware answers with an error status. The protocol goes
// in as the first argument because its methods expect their own record there.
efi_status efi_read_key_stroke(efi_input_key* key) {
  uint64_t protocol = console_in_protocol();
  uint64_t function = protocol_slot(protocol, static_cast<uint32_t>(text_input_slot::read_key_stroke));
  if (firmware_native()) return native_call(function, protocol, address_of(key));
  return thunk_call(function, low_word(protocol), low_word(address_of(key)));
}

efi_status efi_exit(uint64_t handle, efi_status status) {
  uint64_t function = boot_service_function(boot_service::exit);
  if (firmware_native()) return native_call(function, handle, status, uint64_t(0), uint64_t(0));
  // low_word would not do for the status: a 64-bit error is marked in bit 63, so
  // 0x8000000000000002 would shrink to 2 and no longer read as an error. The zeros are the exit
  // data's size and pointer.
  return thunk_call(function, low_word(handle), narrow_status(status), 0u, 0u);
}

efi_status efi_output_string(const char16_t* text) {
  uint64_t protocol = console_out_protocol();
  uint64_t function = protocol_slot(protocol, static_cast<uint32_t>(text_output_slot::output_string));
  if (firmware_native()) return native_call(function, protocol, address_of(text));
  return thunk_call(function, low_word(protocol), low_word(address_of(text)));
}

// *size must hold the capacity of data on entry. When that is too small, the firmware reports
// EFI_BUFFER_TOO_SMALL and stores the size needed, so a first call with size 0 and data 0 measures
// the variable.
efi_status get_firmware_variable(const char16_t* name, const efi_guid& vendor, uint32_t* attributes, uint64_t* size,
                                 uint64_t data) {
  uint64_t function = service_slot(runtime_services_table(), static_cast<uint32_t>(runtime_service::get_variable));
  if (firmware_native())
    return native_call(function, address_of(name), address_of(&vendor), address_of(attributes), address_of(size),
                       data);
  // The size goes in as well as out, and 32-bit firmware writes only its low half.
  *size &= 0xffffffffu;
  return thunk_call(function, low_word(address_of(name)), low_word(address_of(&vendor)),
                    low_word(address_of(attributes)), low_word(address_of(size)), low_word(data));
}

// The size is passed by value here, so unlike in get_firmware_variable nothing has to be cleared
// before the 32-bit call.
efi_status efi_set_variable(const char16_t* name, const efi_guid& vendor, uint32_t attributes, uint64_t size,
                            uint64_t data) {
  uint64_t function = service_slot(runtime_services_table(), static_cast<uint32_t>(runtime_service::set_variable));
  if (firmware_native()) return native_call(function, address_of(name), address_of(&vendor), attributes, size, data);
  return thunk_call(function, low_word(address_of(name)), low_word(address_of(&vendor)), attributes, low_word(size),
                    low_word(data));
}

efi_status efi_disconnect_controller(uint64_t handle) {
  uint64_t function = boot_service_function(boot_service::disconnect_controller);
  if (firmware_native()) return native_call(function, handle, uint64_t(0), uint64_t(0));
  return thunk_call(function, low_word(handle), 0u, 0u);
}

}  // namespace boot::efi

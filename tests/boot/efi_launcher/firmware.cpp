/*
 * Turns entries of the firmware's 32-bit tables into callable function pointers and prints text
 * through one of them. Both functions locate a slot by its byte offset and fetch it with
 * read_slot.
 */
#include "firmware.h"

namespace launcher {

using boot::efi::boot_service;
using boot::efi::efi_system_table_32;
using boot::efi::protocol_slot_offset;
using boot::efi::service_slot_offset;
using boot::efi::text_output_slot;

namespace {

// The signature is deduced from the destination pointer, so a slot paired with the wrong field
// still compiles and fails only when called.
template <typename Function>
void read_slot(Function*& function, uint32_t table, uint32_t offset) {
  function = reinterpret_cast<Function*>(*reinterpret_cast<const uint32_t*>(table + offset));
}

}  // namespace

boot_services find_boot_services(const efi_system_table_32& system_table) {
  uint32_t table = system_table.boot_services;
  auto slot = [](boot_service service) { return service_slot_offset(uint32_t(service), false); };
  boot_services services;
  read_slot(services.allocate_pages, table, slot(boot_service::allocate_pages));
  read_slot(services.free_pages, table, slot(boot_service::free_pages));
  read_slot(services.allocate_pool, table, slot(boot_service::allocate_pool));
  read_slot(services.free_pool, table, slot(boot_service::free_pool));
  read_slot(services.handle_protocol, table, slot(boot_service::handle_protocol));
  return services;
}

void console_write(const efi_system_table_32& system_table, const char* text) {
  using output_string = efi_status32(uint32_t protocol, const char16_t* text);
  output_string* output;
  read_slot(output, system_table.con_out, protocol_slot_offset(uint32_t(text_output_slot::output_string), false));
  char16_t chunk[64];
  while (*text) {
    // One place stays free for the terminator: 100 characters go out as 63, then 37. Empty text
    // makes no call. The unsigned cast keeps byte 0xe9 at 0x00e9 instead of sign-extending it.
    uint32_t length = 0;
    while (*text && length < 63) chunk[length++] = static_cast<unsigned char>(*text++);
    chunk[length] = 0;
    output(system_table.con_out, chunk);
  }
}

}  // namespace launcher

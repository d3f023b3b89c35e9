/*
 * Finds an SMBIOS structure by type, either by asking the firmware's protocol or by walking the
 * raw table behind a checked entry point, and reads texts out of it. Both searches return the
 * structure's address or 0, and the text lookup accepts that 0, so a result can be passed on
 * untested.
 */
#include "efi/smbios.h"

#include "decompressor/memory.h"
#include "efi/boot_services.h"
#include "efi/config_tables.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"

namespace boot::efi {

namespace {

// The sum wraps at 8 bits: a region with a valid checksum byte adds up to a multiple of 256, which
// gives 0 here.
uint8_t byte_sum(const uint8_t* bytes, uint32_t count) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

}  // namespace

uint64_t smbios_protocol_record(uint8_t type) {
  uint64_t protocol = 0;
  if (efi_locate_protocol(EFI_SMBIOS_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || protocol == 0) return 0;
  uint64_t function = protocol_slot(protocol, static_cast<uint32_t>(smbios_protocol_slot::get_next));
  // This handle asks the protocol to start before the first structure; the type passed by address
  // then limits the search.
  uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
  uint64_t record = 0;
  efi_status status;
  if (firmware_native()) {
    status = native_call(function, protocol, address_of(&handle), address_of(&type), address_of(&record), uint64_t(0));
  } else {
    // 32-bit firmware takes 32-bit pointers and fills only the low half of record, which is why
    // record must start as 0.
    status = thunk_call(function, low_word(protocol), low_word(address_of(&handle)), low_word(address_of(&type)),
                        low_word(address_of(&record)), 0u);
  }
  return status == EFI_SUCCESS ? record : 0;
}

uint64_t smbios_table_record(uint8_t type) {
  uint64_t address = lookup_config_table(SMBIOS_TABLE_GUID);
  if (address == 0) return 0;
  const auto* entry = reinterpret_cast<const smbios_entry_point*>(address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(address);
  if (memcmp(entry->anchor, "_SM_", 4) != 0 || memcmp(entry->intermediate_anchor, "_DMI_", 5) != 0) return 0;
  // Both parts of the entry point carry a checksum: the whole, then bytes 16..30.
  if (byte_sum(bytes, entry->length) != 0) return 0;
  if (byte_sum(bytes + offsetof(smbios_entry_point, intermediate_anchor), 15) != 0) return 0;

  uint64_t position = entry->table_address;
  uint64_t end = position + entry->table_length;
  while (position + sizeof(smbios_structure_header) < end) {
    const auto* header = reinterpret_cast<const smbios_structure_header*>(position);
    if (header->type == type) return position;
    if (header->type == SMBIOS_TYPE_END_OF_TABLE) return 0;
    // Over the formatted area, then the string set up to its double zero.
    position += header->length;
    while (position + 1 < end &&
           (*reinterpret_cast<const uint8_t*>(position) != 0 || *reinterpret_cast<const uint8_t*>(position + 1) != 0))
      ++position;
    // Example: a formatted area of 27 bytes followed by "Ab" and two zeros stops the scan at
    // offset 29, and the next structure starts at 31. Without any strings the two zeros follow the
    // area directly.
    position += 2;
  }
  return 0;
}

const char* smbios_record_text(uint64_t structure, const uint8_t* number) {
  if (structure == 0) return nullptr;
  const auto* header = reinterpret_cast<const smbios_structure_header*>(structure);
  const char* text = reinterpret_cast<const char*>(structure + header->length);
  // An empty text is the end of the set: a number beyond it names nothing.
  for (uint32_t n = 1; n < *number; ++n) {
    // Number 3 steps over two texts; meeting the closing zero earlier means that the set is too
    // short.
    if (*text == 0) return nullptr;
    text += strlen(text) + 1;
  }
  return *text ? text : nullptr;
}

}  // namespace boot::efi

// Making code executable in the firmware's page tables: through the
// memory-attribute protocol where the firmware offers it, else through the DXE
// services' memory-space attributes; plus the section protection of an image.
#include "efi/memory_protection.h"

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/stub_console.h"
#include "efi/stub_globals.h"

namespace boot::efi {

namespace {

// Low 12 bits of an address: clearing them rounds down to a 4 KiB page, adding the mask first
// rounds up.
constexpr uint64_t page_offset_mask = 0xfff;

uint64_t attribute_slot(uint64_t protocol, memory_attribute_slot slot) {
  return protocol_slot(protocol, uint32_t(slot));
}

// Set or ClearMemoryAttributes: the range and the mask are UINT64s, two words
// each through the thunk.
efi_status change_memory_attributes(uint64_t protocol, memory_attribute_slot slot, uint64_t base, uint64_t length,
                                    uint64_t attributes) {
  uint64_t function = attribute_slot(protocol, slot);
  if (firmware_native()) return native_call(function, protocol, base, length, attributes);
  return thunk_call(function, low_word(protocol), low_word(base), high_word(base), low_word(length),
                    high_word(length), low_word(attributes), high_word(attributes));
}

// The result is a UINT64 in both widths, but through the thunk its address is a single word, so
// the variable must lie below 4 GiB.
efi_status get_memory_attributes(uint64_t protocol, uint64_t base, uint64_t length, uint64_t* attributes) {
  uint64_t function = attribute_slot(protocol, memory_attribute_slot::get_memory_attributes);
  if (firmware_native()) return native_call(function, protocol, base, length, address_of(attributes));
  return thunk_call(function, low_word(protocol), low_word(base), high_word(base), low_word(length),
                    high_word(length), low_word(address_of(attributes)));
}

// Reads the services table without a null check; callers get here only after unprotect_exec_range
// has found dxe_services_table nonzero.
uint64_t dxe_slot(dxe_service service) { return service_slot(dxe_services_table, uint32_t(service)); }

// The descriptor's fields read here lie at the same offsets in both widths.
efi_status get_memory_space_descriptor(uint64_t address, efi_gcd_memory_space_descriptor_64* descriptor) {
  uint64_t function = dxe_slot(dxe_service::get_memory_space_descriptor);
  if (firmware_native()) return native_call(function, address, address_of(descriptor));
  return thunk_call(function, low_word(address), high_word(address), low_word(address_of(descriptor)));
}

efi_status set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
  uint64_t function = dxe_slot(dxe_service::set_memory_space_attributes);
  if (firmware_native()) return native_call(function, base, length, attributes);
  return thunk_call(function, low_word(base), high_word(base), low_word(length), high_word(length),
                    low_word(attributes), high_word(attributes));
}

// Picks only ordinary or more-reliable system memory that carries a read-only or no-execute bit;
// other types, and memory with neither bit, keep their attributes.
bool protectable_system_memory(const efi_gcd_memory_space_descriptor_64& descriptor) {
  bool system = descriptor.gcd_memory_type == EfiGcdMemoryTypeSystemMemory ||
                descriptor.gcd_memory_type == EfiGcdMemoryTypeMoreReliable;
  return system && (descriptor.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0;
}

// Walks the memory-space descriptors over [start, start + size) and turns the
// protected system-memory parts into plain write-back; a refusal only warns.
void unprotect_through_dxe(uint64_t start, uint64_t size, uint64_t rounded_start, uint64_t rounded_end) {
  uint64_t end = start + size;
  // Steps a whole descriptor at a time. The unrounded end decides when to stop, while the rounded
  // bounds decide what is changed.
  for (uint64_t address = start; address < end;) {
    efi_gcd_memory_space_descriptor_64 descriptor{};
    if (efi_failed(get_memory_space_descriptor(address, &descriptor))) return;
    uint64_t next = descriptor.base_address + descriptor.length;
    // A descriptor that does not reach past the address would never end the walk.
    if (next <= address) return;
    if (protectable_system_memory(descriptor)) {
      // Clips the descriptor to the page-rounded request. For start 0x1ff800 and size 0x1000, a
      // descriptor [0x100000,0x200000) yields [0x1ff000,0x200000), and the next one, starting at
      // 0x200000, yields the rest up to 0x201000.
      uint64_t range_start = descriptor.base_address > rounded_start ? descriptor.base_address : rounded_start;
      uint64_t range_end = next < rounded_end ? next : rounded_end;
      // The mask holds neither the read-only nor the no-execute bit, so both are dropped; unlike
      // the protocol path, this leaves the range writable.
      efi_status status = set_memory_space_attributes(range_start, range_end - range_start, EFI_MEMORY_WB);
      if (efi_failed(status)) {
        stub_log(STUB_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", range_start,
                 range_end, status);
        // Descriptors already changed stay changed, and the rest of the range is not tried.
        return;
      }
    }
    address = next;
  }
}

}  // namespace

efi_status unprotect_exec_range(uint64_t start, uint64_t size) {
  // Attributes apply to whole pages, so the range grows outward: start 0x1234 with size 0x100
  // becomes [0x1000,0x2000), and neighbours on those pages are affected too.
  uint64_t rounded_start = start & ~page_offset_mask;
  uint64_t rounded_end = (start + size + page_offset_mask) & ~page_offset_mask;
  if (memory_attribute_protocol != 0) {
    uint64_t length = rounded_end - rounded_start;
    // Read-only is set before no-execute is cleared, so this order never turns a writable range
    // executable. If the second call fails, the range stays read-only.
    efi_status status = change_memory_attributes(memory_attribute_protocol, memory_attribute_slot::set_memory_attributes,
                                                 rounded_start, length, EFI_MEMORY_RO);
    if (efi_failed(status)) {
      stub_log(STUB_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = change_memory_attributes(memory_attribute_protocol, memory_attribute_slot::clear_memory_attributes,
                                      rounded_start, length, EFI_MEMORY_XP);
    if (efi_failed(status)) {
      stub_log(STUB_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  // With neither interface present nothing is changed, and the result is still success.
  if (dxe_services_table != 0) unprotect_through_dxe(start, size, rounded_start, rounded_end);
  return EFI_SUCCESS;
}

// Nothing is rounded here, while the protocol works on whole pages: base, size and code_size must
// be page-aligned, with code_size no larger than size.
void protect_image_sections(uint64_t base, uint64_t size, uint64_t code_size) {
  if (!firmware_native()) return;
  uint64_t protocol = 0;
  if (efi_failed(efi_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol)) || protocol == 0) return;
  uint64_t attributes = 0;
  // Must come before any change: the protocol reports attributes only for a region where they are
  // uniform, and making the code read-only would split the image in two. The value read here
  // describes code and data alike.
  efi_status status = get_memory_attributes(protocol, base, size, &attributes);
  if (efi_failed(status)) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  if (efi_failed(change_memory_attributes(protocol, memory_attribute_slot::set_memory_attributes, base, code_size,
                                          EFI_MEMORY_RO))) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // The whole image was non-executable, so only the code needs opening and the data already has
  // the wanted state.
  if (attributes & EFI_MEMORY_XP) {
    if (efi_failed(change_memory_attributes(protocol, memory_attribute_slot::clear_memory_attributes, base,
                                            code_size, EFI_MEMORY_XP)))
      stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region executable\n");
    return;
  }
  // The image was executable throughout, so the data part loses that. With size 0x800000 and
  // code_size 0x500000, it is the 0x300000 bytes from base + 0x500000.
  if (efi_failed(change_memory_attributes(protocol, memory_attribute_slot::set_memory_attributes, base + code_size,
                                          size - code_size, EFI_MEMORY_XP)))
    stub_log(STUB_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
}

}  // namespace boot::efi

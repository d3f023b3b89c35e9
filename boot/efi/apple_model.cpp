#include "decompressor/memory.h"
#include "efi/efi_types.h"
#include "efi/smbios.h"

namespace boot::efi {

namespace {

// The machines whose firmware needs the set-OS announcement (SMBIOS type-1
// product names), each in a slot of 14 characters and a zero.
constexpr char apple_models[][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

}  // namespace

bool apple_model_matches() {
  uint64_t structure = smbios_protocol_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
  if (structure == 0) structure = smbios_table_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
  if (structure == 0) return false;
  // A formatted area too short to hold the product-name number has none.
  if (reinterpret_cast<const smbios_structure_header*>(structure)->length <= SMBIOS_SYSTEM_PRODUCT_NAME) return false;
  const char* product =
      smbios_record_text(structure, reinterpret_cast<const uint8_t*>(structure + SMBIOS_SYSTEM_PRODUCT_NAME));
  if (!product) return false;
  for (const char* model : apple_models)
    if (strcmp(product, model) == 0) return true;
  return false;
}

}  // namespace boot::efi

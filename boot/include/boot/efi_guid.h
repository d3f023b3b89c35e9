// The UEFI GUID in its in-memory layout, shared by every stage that reads
// firmware tables.
#pragma once

#include <stdint.h>

namespace boot {

struct efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

}  // namespace boot

/*
 * Zeroes everything in the block outside the listed areas by assembling the kept bytes in scratch,
 * which must hold sizeof(boot_params) bytes.
 */
#include "boot/boot_params.h"

#include "decompressor/memory.h"

namespace boot {

void sanitize_boot_params(boot_params* block, uint8_t* scratch) {
  auto* bytes = reinterpret_cast<uint8_t*>(block);
  memset(scratch, 0, sizeof(boot_params));
  for (const keep_area& area : boot_params_keep_list)
    memcpy(scratch + area.offset, bytes + area.offset, area.length);
  memcpy(bytes, scratch, sizeof(boot_params));
}

}  // namespace boot

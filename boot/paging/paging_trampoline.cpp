#include "paging/paging_trampoline.h"

#include "decompressor/memory.h"

namespace boot {

void copy_paging_trampoline(uint8_t* destination) {
  memcpy(destination, paging_switch_trampoline, trampoline_template_size);
  uint16_t patch_at;
  memcpy(&patch_at, paging_switch_trampoline + trampoline_patch_offset_field, sizeof patch_at);
  uint32_t target;
  memcpy(&target, destination + patch_at, sizeof target);
  target += uint32_t(reinterpret_cast<uintptr_t>(destination));
  memcpy(destination + patch_at, &target, sizeof target);
}

}  // namespace boot

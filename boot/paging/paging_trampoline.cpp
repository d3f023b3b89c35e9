/*
 * Makes runnable copies of the trampoline template: the bytes are copied first, then the far-jump
 * target inside the copy is rebased to the copy's own address.
 */
#include "paging/paging_trampoline.h"

#include "decompressor/memory.h"

namespace boot {

namespace {

constexpr size_t trampoline_page_size = 0x1000;
constexpr uint8_t nop_byte = 0x90;

// The patch-offset word is read from the template: a copy need not hold it.
void patch_far_jump(uint8_t* destination) {
  uint16_t patch_at;
  memcpy(&patch_at, paging_switch_trampoline + trampoline_patch_offset_field, sizeof patch_at);
  uint32_t target;
  memcpy(&target, destination + patch_at, sizeof target);
  // The stored target counts from the template's start: in a copy at 0x9d000, a stored 0x1d would
  // become 0x9d01d.
  target += uint32_t(reinterpret_cast<uintptr_t>(destination));
  memcpy(destination + patch_at, &target, sizeof target);
}

}  // namespace

void copy_paging_trampoline(uint8_t* destination) {
  memcpy(destination, paging_switch_trampoline, trampoline_template_size);
  patch_far_jump(destination);
}

void copy_paging_trampoline_page(uint8_t* page) {
  memcpy(page, paging_switch_trampoline, trampoline_code_size);
  memset(page + trampoline_code_size, nop_byte, trampoline_page_size - trampoline_code_size);
  patch_far_jump(page);
}

}  // namespace boot

// Bump heap. Allocations carry no header and are not cleared; the whole heap is
// reclaimed when the live count returns to 0.
#include "decompressor/heap.h"

namespace boot {

alignas(8) uint8_t heap_area[heap_size];
uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next;
int32_t heap_live_count;

void* heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t p = heap_next != 0 ? heap_next : heap_start;
  p = (p + 7) & ~uintptr_t(7);
  // The refused space stays consumed: later requests fail too until the heap
  // is reclaimed.
  heap_next = p + uintptr_t(size);
  if (heap_end != 0 && heap_next >= heap_end) return nullptr;
  ++heap_live_count;
  return reinterpret_cast<void*>(p);
}

void heap_release(void*) {
  if (--heap_live_count == 0) heap_next = heap_start;
}

}  // namespace boot

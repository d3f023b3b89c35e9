// The loader's bump heap: 8-byte aligned, no per-allocation release; the whole
// heap is reclaimed when the last live allocation is released.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

inline constexpr size_t heap_size = 0x30000;

extern uint8_t heap_area[heap_size];  // in the loader's zero-initialised data
extern uintptr_t heap_start;
extern uintptr_t heap_end;  // 0 = unbounded
extern uintptr_t heap_next;  // 0 = nothing allocated yet
extern int32_t heap_live_count;

void* heap_alloc(int32_t size);
void heap_release(void* address);

}  // namespace boot

// The setup heap: a bump area of the setup segment from setup_heap_cursor up to
// setup_heap_limit (both setup offsets). Both start at 0x5a00, an empty heap,
// until the main flow sets the limit for a boot loader that declares its heap.
// Users check the room left themselves; nothing is freed.
#pragma once

#include <stdint.h>

namespace boot::setup {

extern uint32_t setup_heap_cursor;
extern uint32_t setup_heap_limit;

// limit - cursor, signed: negative when the cursor has passed the limit.
int32_t setup_heap_free();

// Rounds the cursor up to an even offset and returns it, advancing the cursor
// by size bytes.
uint32_t setup_heap_alloc(uint32_t size);

}  // namespace boot::setup

// The boot-time random source: the build's identification text and the whole
// boot parameter block, mixed with RDRAND, the time-stamp counter or the 8254
// timer, folded through one multiplication.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

// 135 characters and the terminating zero, 8-byte aligned; hashed as 17 words.
inline constexpr size_t build_text_size = 136;
extern const char build_text[build_text_size];

// A fresh number on every call; `purpose` ("Physical", "Virtual", "EFI") only
// names the use.
uint64_t boot_random(const char* purpose);

}  // namespace boot
